// Pure parts of the sign-in server: token, header and secret rules, the
// hand-over address and the embedded callback page.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "kelto/build_settings.hpp"
#include "kelto/signin/page.hpp"
#include "kelto/signin/server.hpp"

namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
namespace signin = kelto::signin;

TEST(SigninToken, MapsEachByteModuloTheAlphabet) {
  const std::array<std::uint8_t, 24> bytes{0,   25,  26,  51,  52,  61,  62,  113, 247, 248, 255, 124,
                                           186, 187, 200, 1,   2,   3,   60,  122, 123, 254, 9,   10};
  // 61 -> "9", 62 -> "A", 113 -> "z", 247 -> "9", 248 -> "A", 255 -> "H".
  EXPECT_EQ(signin::token_from_bytes(bytes), "AZaz09Az9AHAABOBCD889GJK");
}

TEST(SigninToken, SystemSourceGivesAlphabetOnlyTokensThatDiffer) {
  std::array<std::uint8_t, 24> a{}, b{};
  ASSERT_TRUE(signin::system_random_bytes(a));
  ASSERT_TRUE(signin::system_random_bytes(b));
  const auto ta = signin::token_from_bytes(a), tb = signin::token_from_bytes(b);
  EXPECT_EQ(ta.size(), 24u);
  EXPECT_EQ(ta.find_first_not_of(signin::token_alphabet), std::string::npos);
  EXPECT_NE(ta, tb);
}

TEST(SigninCallbackUrl, PortInDecimalThenTheToken) {
  const std::string token = "AbCdEfGhIjKlMnOpQrStUv09";
  EXPECT_EQ(signin::callback_url(53124, token), "http://127.0.0.1:53124/cb?st=AbCdEfGhIjKlMnOpQrStUv09");
  EXPECT_EQ(signin::callback_url(53124, token).size(), 53u);
  EXPECT_EQ(signin::callback_url(1024, token), "http://127.0.0.1:1024/cb?st=AbCdEfGhIjKlMnOpQrStUv09");
}

struct length_case {
  const char* name;
  std::string line;
  std::optional<std::uint64_t> declared;  // nullopt: not a content-length line
};

void PrintTo(const length_case& row, std::ostream* os) { *os << row.name; }

class SigninContentLength : public testing::TestWithParam<length_case> {};

TEST_P(SigninContentLength, DeclaresTheBodyLength) {
  EXPECT_EQ(signin::content_length_of(GetParam().line), GetParam().declared);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SigninContentLength,
    testing::Values(
        length_case{"plain", "Content-Length: 12\r\n", 12}, length_case{"plus_sign", "Content-Length: +12\r\n", 12},
        length_case{"no_space", "content-length:12\r\n", 12},
        length_case{"capitals_and_spaces", "CONTENT-LENGTH:   12   \r\n", 12},
        length_case{"unicode_white_space_trimmed", "Content-Length:\xC2\xA0\xE3\x80\x80" "12\xE2\x80\xA8\r\n", 12},
        length_case{"no_line_ending", "Content-Length: 7", 7},
        length_case{"largest_u64", "Content-Length: 18446744073709551615\r\n", 18446744073709551615ull},
        length_case{"over_64_bits", "Content-Length: 18446744073709551616\r\n", 0},
        length_case{"exponent", "Content-Length: 1e3\r\n", 0}, length_case{"negative", "Content-Length: -1\r\n", 0},
        length_case{"minus_zero", "Content-Length: -0\r\n", 0}, length_case{"hex", "Content-Length: 0x10\r\n", 0},
        length_case{"empty_value", "Content-Length:\r\n", 0}, length_case{"sign_alone", "Content-Length: +\r\n", 0},
        length_case{"two_signs", "Content-Length: ++12\r\n", 0},
        length_case{"inner_space", "Content-Length: 1 2\r\n", 0},
        length_case{"non_ascii_digits", "Content-Length: \xD9\xA1\xD9\xA2\r\n", 0},
        length_case{"space_before_colon", "Content-Length : 12\r\n", std::nullopt},
        length_case{"other_header", "X-Content-Length: 12\r\n", std::nullopt},
        length_case{"name_without_colon", "content-length\r\n", std::nullopt},
        length_case{"bare_name_14_bytes", "content-length", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(SigninRequestLine, MethodAndTargetAreTheFirstTwoWhiteSpaceSeparatedWords) {
  using pair = std::pair<std::string_view, std::string_view>;
  EXPECT_EQ(signin::method_and_target("GET /cb?st=x HTTP/1.1\r\n"), pair("GET", "/cb?st=x"));
  EXPECT_EQ(signin::method_and_target(" \tGET\t\t/cb?st=x  extra words\r\n"), pair("GET", "/cb?st=x"));
  EXPECT_EQ(signin::method_and_target("GET\xC2\xA0/a\xE3\x80\x80HTTP/1.1"), pair("GET", "/a"));
  EXPECT_EQ(signin::method_and_target("GET\r\n"), pair("GET", ""));
  EXPECT_EQ(signin::method_and_target(""), pair("", ""));
  // U+200B ZERO WIDTH SPACE is no White_Space: it stays inside the word.
  EXPECT_EQ(signin::method_and_target("GET /a\xE2\x80\x8B/b"), pair("GET", "/a\xE2\x80\x8B/b"));
}

struct secret_case {
  const char* name;
  std::string body;
  std::optional<std::string> secret;
};

void PrintTo(const secret_case& row, std::ostream* os) { *os << row.name; }

class SigninSecret : public testing::TestWithParam<secret_case> {};

TEST_P(SigninSecret, AcceptsOnlyTheAllowedCharacters) {
  EXPECT_EQ(signin::signin_secret(GetParam().body), GetParam().secret);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SigninSecret,
    testing::Values(secret_case{"all_allowed", "abcXYZ019-_.", "abcXYZ019-_."s},
                    secret_case{"white_space_and_line_breaks_around", " \r\n\tabc.DEF-12_z\r\n ", "abc.DEF-12_z"s},
                    secret_case{"unicode_white_space_around", "\xC2\xA0" "abc\xE2\x80\xA8\xE3\x80\x80", "abc"s},
                    secret_case{"empty", "", std::nullopt}, secret_case{"only_white_space", " \r\n\t ", std::nullopt},
                    secret_case{"inner_space", "ab c", std::nullopt}, secret_case{"plus", "ab+c", std::nullopt},
                    secret_case{"slash", "ab/c", std::nullopt}, secret_case{"equals", "ab=c", std::nullopt},
                    secret_case{"percent", "ab%41", std::nullopt},
                    secret_case{"non_ascii_letter", "ab\xC3\xA9", std::nullopt},
                    secret_case{"zero_width_space", "abc\xE2\x80\x8B", std::nullopt},
                    secret_case{"invalid_utf8", "abc\xFF", std::nullopt},
                    secret_case{"lone_nbsp_byte_is_invalid", "abc\xA0", std::nullopt},
                    secret_case{"nul_byte", "abc\0"s, std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(SigninUtf8, StrictValidationAndOneReplacementPerMaximalSubpart) {
  EXPECT_TRUE(signin::is_valid_utf8("a\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80"));
  EXPECT_FALSE(signin::is_valid_utf8("\xC0\x80"));          // overlong NUL
  EXPECT_FALSE(signin::is_valid_utf8("\xE0\x80\xAF"));      // overlong "/"
  EXPECT_FALSE(signin::is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(signin::is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(signin::is_valid_utf8("\xE2\x80"));          // truncated
  EXPECT_EQ(signin::decode_utf8_lossy("a\xE2\x80" "b\xFF\xF0\x9F\x98"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(SigninHandOver, MillisecondsSinceTheEpochAndZeroBeforeIt) {
  using clock = std::chrono::system_clock;
  const clock::time_point epoch{};
  EXPECT_EQ(signin::unix_millis(epoch), 0u);
  EXPECT_EQ(signin::unix_millis(epoch + 1500ms + std::chrono::duration_cast<clock::duration>(999999ns)), 1500u);
  EXPECT_EQ(signin::unix_millis(epoch - std::chrono::duration_cast<clock::duration>(1ns)), 0u);
  EXPECT_EQ(signin::unix_millis(epoch - 86400s), 0u);
}

TEST(SigninHandOver, AddressIsTheBuilderOriginWithSigninQueryAndSecretFragment) {
  using clock = std::chrono::system_clock;
  const clock::time_point at = clock::time_point{} + 1700000000123ms;

  auto bare = signin::hand_over_address("https://builder.invalid", "abc-DEF_1.2", at);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->href(), "https://builder.invalid/?signin=1700000000123#s=abc-DEF_1.2");

  auto with_path = signin::hand_over_address("https://builder.invalid:8443/app?old=1#old", "s3", at);
  ASSERT_TRUE(with_path);
  EXPECT_EQ(with_path->href(), "https://builder.invalid:8443/app?signin=1700000000123#s=s3");

  auto before_epoch = signin::hand_over_address("https://builder.invalid", "x", clock::time_point{} - 5s);
  ASSERT_TRUE(before_epoch);
  EXPECT_EQ(before_epoch->href(), "https://builder.invalid/?signin=0#s=x");

  EXPECT_FALSE(signin::hand_over_address("builder.invalid", "x", at));
  EXPECT_FALSE(signin::hand_over_address("", "x", at));
}

TEST(SigninCallbackPage, CarriesTheProductSiteAddressAndTheTexts) {
  const std::string_view page = kelto::CALLBACK_PAGE;
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  EXPECT_TRUE(signin::is_valid_utf8(page));
  EXPECT_NE(page.find("\"" + std::string(kelto::settings::product_site) + "/app-signed-in\""), std::string::npos);
  EXPECT_EQ(page.find("__KELTO"), std::string::npos);  // no build placeholder left
  for (const char* text : {"<title>Kelto</title>", "id=\"h\">Signing you in\xE2\x80\xA6<", "id=\"p\">One moment.<",
                           "\"That didn't work\"", "\"Please go back to the Kelto app and try again.\""})
    EXPECT_NE(page.find(text), std::string::npos) << text;
}

}  // namespace
