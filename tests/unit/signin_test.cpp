// Pure parts of the sign-in server: token, header and secret rules, the
// hand-over address and the embedded callback page.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kelto/build_settings.hpp"
#include "kelto/signin/page.hpp"
#include "kelto/signin/server.hpp"

namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
namespace signin = kelto::signin;

// The expected text shows the alphabet order, 62 entries in all: bytes 0 to 25 map to 'A' to 'Z',
// 26 to 51 to 'a' to 'z' and 52 to 61 to '0' to '9'. Larger bytes wrap round.
TEST(SigninToken, MapsEachByteModuloTheAlphabet) {
  const std::array<std::uint8_t, 24> bytes{0,   25,  26,  51,  52,  61,  62,  113, 247, 248, 255, 124,
                                           186, 187, 200, 1,   2,   3,   60,  122, 123, 254, 9,   10};
  // 61 -> "9", 62 -> "A", 113 -> "z", 247 -> "9", 248 -> "A", 255 -> "H".
  EXPECT_EQ(signin::token_from_bytes(bytes), "AZaz09Az9AHAABOBCD889GJK");
}

// Two draws from the system source are expected to differ. A token has one character per input
// byte, 24 here, all taken from token_alphabet.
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
  // The 17 characters of scheme, loopback host and colon, five port digits, seven for "/cb?st="
  // and the 24-character token add up to 53.
  EXPECT_EQ(signin::callback_url(53124, token).size(), 53u);
  EXPECT_EQ(signin::callback_url(1024, token), "http://127.0.0.1:1024/cb?st=AbCdEfGhIjKlMnOpQrStUv09");
}

// Held connections: the configured bound, leaving the rest of the app 256 of
// the descriptors the process may open (or half of a lower limit), and never
// none.
TEST(SigninConnectionBound, LeavesTheAppItsShareOfTheDescriptorLimit) {
  struct row {
    std::size_t max_connections;
    std::uint64_t descriptor_limit;
    std::size_t held;
  };
  // The largest u64 is what these rows pass for a process with no descriptor limit.
  constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
  // Every row fits one rule: take the larger of the limit less 256 and half the limit rounded up,
  // cap it at the configured bound, and raise it to at least one. So 1279 holds 1023, 511 holds
  // 256 rather than 255, and a zero limit or a zero bound still holds one.
  for (const auto& r : {row{1024, 1024, 768}, row{1024, 1279, 1023}, row{1024, 20000, 1024}, row{1024, unlimited, 1024},
                        row{1024, 512, 256}, row{1024, 511, 256}, row{1024, 200, 100}, row{4, 1024, 4},
                        row{1024, 3, 2}, row{1024, 1, 1}, row{1024, 0, 1}, row{0, 1024, 1}}) {
    EXPECT_EQ(signin::held_connection_bound(r.max_connections, r.descriptor_limit), r.held)
        << r.max_connections << " within " << r.descriptor_limit;
  }
}

struct length_case {
  const char* name;
  std::string line;
  std::optional<std::uint64_t> declared;  // nullopt: not a content-length line
};

// GoogleTest calls PrintTo to show a parameter, so a failure names the row instead of dumping its
// byte strings.
void PrintTo(const length_case& row, std::ostream* os) { *os << row.name; }

class SigninContentLength : public testing::TestWithParam<length_case> {};

TEST_P(SigninContentLength, DeclaresTheBodyLength) {
  EXPECT_EQ(signin::content_length_of(GetParam().line), GetParam().declared);
}

// nullopt means the line is not a Content-Length header: the name must match without regard to
// case and be followed directly by the colon. A recognised header with an unusable value gives 0,
// not nullopt. Unusable means anything beyond one optional '+' and ASCII digits, a value above the
// largest u64, or no value at all. Surrounding white space, Unicode spaces included, is trimmed,
// and the line ending is optional.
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
  // Words are split at runs of Unicode White_Space, and leading white space is skipped. Anything
  // after the second word is ignored, and a missing word comes back empty.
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

// The body is trimmed of surrounding white space, Unicode white space included. What remains must
// be non-empty and hold only ASCII letters, digits, '-', '_' and '.'. Ill-formed UTF-8 gives
// nullopt. A lone 0xA0 byte is ill-formed rather than a no-break space, so it is not trimmed
// either.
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
  // Each maximal ill-formed part becomes one U+FFFD, three in all: the truncated prefix before
  // 'b', the lone 0xFF and the truncated three bytes at the end.
  EXPECT_EQ(signin::decode_utf8_lossy("a\xE2\x80" "b\xFF\xF0\x9F\x98"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(SigninHandOver, MillisecondsSinceTheEpochAndZeroBeforeIt) {
  using clock = std::chrono::system_clock;
  const clock::time_point epoch{};
  EXPECT_EQ(signin::unix_millis(epoch), 0u);
  // Parts below a millisecond are truncated rather than rounded, and any time before the epoch
  // clamps to zero.
  EXPECT_EQ(signin::unix_millis(epoch + 1500ms + std::chrono::duration_cast<clock::duration>(999999ns)), 1500u);
  EXPECT_EQ(signin::unix_millis(epoch - std::chrono::duration_cast<clock::duration>(1ns)), 0u);
  EXPECT_EQ(signin::unix_millis(epoch - 86400s), 0u);
}

TEST(SigninHandOver, AddressIsTheBuilderOriginWithSigninQueryAndSecretFragment) {
  using clock = std::chrono::system_clock;
  const clock::time_point at = clock::time_point{} + 1700000000123ms;

  // The origin's scheme, host, port and path are kept, and an empty path becomes "/". Any old
  // query and fragment are replaced by signin=<milliseconds> and s=<secret>.
  auto bare = signin::hand_over_address("https://builder.invalid", "abc-DEF_1.2", at);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->href(), "https://builder.invalid/?signin=1700000000123#s=abc-DEF_1.2");

  auto with_path = signin::hand_over_address("https://builder.invalid:8443/app?old=1#old", "s3", at);
  ASSERT_TRUE(with_path);
  EXPECT_EQ(with_path->href(), "https://builder.invalid:8443/app?signin=1700000000123#s=s3");

  auto before_epoch = signin::hand_over_address("https://builder.invalid", "x", clock::time_point{} - 5s);
  ASSERT_TRUE(before_epoch);
  EXPECT_EQ(before_epoch->href(), "https://builder.invalid/?signin=0#s=x");

  // Text without a scheme, and empty text, cannot be parsed as an address, so no hand-over address
  // is made.
  EXPECT_FALSE(signin::hand_over_address("builder.invalid", "x", at));
  EXPECT_FALSE(signin::hand_over_address("", "x", at));
}

TEST(SigninCallbackPage, CarriesTheProductSiteAddressAndTheTexts) {
  const std::string_view page = kelto::CALLBACK_PAGE;
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  EXPECT_TRUE(signin::is_valid_utf8(page));
  // The product site address must appear in quotes followed by "/app-signed-in", and no "__KELTO"
  // build placeholder may be left.
  EXPECT_NE(page.find("\"" + std::string(kelto::settings::product_site) + "/app-signed-in\""), std::string::npos);
  EXPECT_EQ(page.find("__KELTO"), std::string::npos);  // no build placeholder left
  for (const char* text : {"<title>Kelto</title>", "id=\"h\">Signing you in\xE2\x80\xA6<", "id=\"p\">One moment.<",
                           "\"That didn't work\"", "\"Please go back to the Kelto app and try again.\""})
    EXPECT_NE(page.find(text), std::string::npos) << text;
}


// The reader gets a request in whatever pieces the network delivers; where
// the pieces end must never change the answer or the hand-over.
struct reader_case {
  const char* name;
  std::string request;
  const char* answer;      // the status line's text, or "" for no answer
  std::string hand_over;   // the secret handed over, or ""
};
void PrintTo(const reader_case& row, std::ostream* os) { *os << row.name; }

class SigninReaderPieces : public testing::TestWithParam<reader_case> {};

// It has the same 24-character length as the tokens made from 24 random bytes.
constexpr std::string_view reader_token = "abcdefghijklmnopqrstuvwx";

// Feeds `request` cut at `cuts` (ascending offsets), then the end of the
// stream; gives the answer's first line ("" for none) and the secrets.
std::pair<std::string, std::string> read_in_pieces(const std::string& request, const std::vector<std::size_t>& cuts) {
  std::string secret;
  signin::request_options options;
  options.builder_origin = "https://builder.invalid";
  // The callback appends whatever follows "#s=" in each handed-over address. Two hand-overs would
  // therefore show as one longer secret, and none as an empty string.
  options.hand_over = [&](const kelto::url::url& address) {
    secret += address.href().substr(address.href().find("#s=") + 3);
  };
  signin::request_reader reader(reader_token, options);
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    // Each piece runs from the previous cut to this one, so the cuts must ascend and stay within
    // the request.
    reader.take(std::string_view(request).substr(at, cut - at));
    at = cut;
  }
  reader.take(std::string_view(request).substr(at));
  // The end of the stream is sent only if the reader has not yet finished. After that, every
  // request must leave the reader finished.
  if (!reader.finished()) reader.take_end_of_stream();
  EXPECT_TRUE(reader.finished());
  const auto& answer = reader.answer();
  // Only the status line, up to the first CRLF, is compared, or "" when the reader gave no answer.
  return {answer ? answer->substr(0, answer->find("\r\n")) : "", secret};
}

TEST_P(SigninReaderPieces, SameAnswerWhereverThePiecesEnd) {
  const auto& row = GetParam();
  const std::string expected = *row.answer ? "HTTP/1.1 "s + row.answer : "";
  const auto whole = read_in_pieces(row.request, {});
  EXPECT_EQ(whole.first, expected);
  EXPECT_EQ(whole.second, row.hand_over);
  // Feeding byte by byte means n-1 cuts for an n-byte request. An empty request gets only the
  // whole-stream read.
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < row.request.size(); ++i) every.push_back(i);
  EXPECT_EQ(read_in_pieces(row.request, every), whole) << "byte by byte";
  // One more run is made for each single cut position, and each must match the whole-request
  // result.
  for (std::size_t cut = 1; cut < row.request.size(); ++cut)
    EXPECT_EQ(read_in_pieces(row.request, {cut}), whole) << "cut at " << cut;
}

// Notable rows: a bare LF does not end the headers, yet the page is still served once the stream
// ends. A header line with ill-formed UTF-8 ends the headers, and the bytes after it are read as
// the body, so "abc" is handed over. A body shorter than its Content-Length gets 400, and
// ill-formed UTF-8 in the request line gets no answer. A token that differs in the case of one
// letter, and a stream closed at once, both get 404.
INSTANTIATE_TEST_SUITE_P(
    Table, SigninReaderPieces,
    testing::Values(
        reader_case{"page", "GET /cb?st=abcdefghijklmnopqrstuvwx HTTP/1.1\r\nHost: x\r\n\r\n", "200 OK"},
        reader_case{"hand_over", "POST /token?st=abcdefghijklmnopqrstuvwx HTTP/1.1\r\nContent-Length: 5\r\n\r\nab.cd",
                    "200 OK", "ab.cd"},
        reader_case{"body_cut_short", "POST /token?st=abcdefghijklmnopqrstuvwx\r\nContent-Length: 9\r\n\r\nab",
                    "400 Bad Request"},
        reader_case{"bare_lf_does_not_end_headers", "GET /cb?st=abcdefghijklmnopqrstuvwx HTTP/1.1\nA: b\n\n",
                    "200 OK"},
        reader_case{"invalid_header_line_starts_the_body",
                    "POST /token?st=abcdefghijklmnopqrstuvwx HTTP/1.1\r\nContent-Length: 3\r\nX: \xC3\r\nabc",
                    "200 OK", "abc"},
        reader_case{"request_line_split_utf8", "GET /cb?\xC3\xA9?st=abcdefghijklmnopqrstuvwx\r\n\r\n", "200 OK"},
        reader_case{"request_line_invalid_utf8", "GET /cb?\xC3?st=abcdefghijklmnopqrstuvwx\r\n\r\n", ""},
        reader_case{"wrong_token", "GET /cb?st=abcdefghijklmnopqrstuvwX\r\n\r\n", "404 Not Found"},
        reader_case{"closed_at_once", "", "404 Not Found"},
        reader_case{"line_cut_by_the_end", "GET /cb?st=abcdefghijklmnopqrstuvwx", "200 OK"}),
    [](const auto& row) { return std::string(row.param.name); });

// A failed receive or the end of the whole request's time ends each stage as
// an unreadable stream would, and a failure between headers and body gives
// the body its own chance.
TEST(SigninReader, FailedReceivesEndEachStage) {
  signin::request_options options;
  options.builder_origin = "https://builder.invalid";
  int hand_overs = 0;
  options.hand_over = [&](const kelto::url::url&) { ++hand_overs; };
  // Gives the status line, or "none" when the reader made no answer.
  auto status = [](const signin::request_reader& r) {
    return r.answer() ? r.answer()->substr(0, r.answer()->find("\r\n")) : "none";
  };

  signin::request_reader in_line(reader_token, options);
  in_line.take("GET /cb?st=");
  // A failed receive inside the request line leaves no answer at all.
  in_line.take_failed_receive();
  EXPECT_EQ(status(in_line), "none");

  signin::request_reader in_headers(reader_token, options);
  in_headers.take("GET /cb?st=abcdefghijklmnopqrstuvwx HTTP/1.1\r\nHost: x");
  // A failed receive in the headers of a valid page request still serves the page.
  in_headers.take_failed_receive();
  EXPECT_EQ(status(in_headers), "HTTP/1.1 200 OK");

  signin::request_reader body_after_failure(reader_token, options);
  body_after_failure.take("POST /token?st=abcdefghijklmnopqrstuvwx HTTP/1.1\r\nContent-Length: 2\r\n");
  // These headers lack their closing blank line. Even so, after the failed receive the reader
  // waits for the two body bytes and hands them over exactly once.
  body_after_failure.take_failed_receive();
  EXPECT_FALSE(body_after_failure.finished()) << "the body is still read";
  body_after_failure.take("ok");
  EXPECT_EQ(status(body_after_failure), "HTTP/1.1 200 OK");
  EXPECT_EQ(hand_overs, 1);

  signin::request_reader given_up(reader_token, options);
  // An 8000-byte header value makes the reader hold more than 8000 bytes. give_up then answers
  // 400, releases nearly all of it and hands nothing over.
  given_up.take("POST /token?st=abcdefghijklmnopqrstuvwx HTTP/1.1\r\nContent-Length: 2\r\nX: " +
                std::string(8000, 'y'));
  EXPECT_GT(given_up.held_bytes(), 8000u);
  given_up.give_up();
  EXPECT_EQ(status(given_up), "HTTP/1.1 400 Bad Request");
  EXPECT_LT(given_up.held_bytes(), 1024u) << "nothing of the request is kept";
  EXPECT_EQ(hand_overs, 1);
}

TEST(SigninReader, TokenMustEndTheTargetExactly) {
  const std::string token(reader_token);
  // The target must hold "?st=" followed by exactly the token at its very end. Each of these
  // fails: no '?', '&' in place of '?', an extra trailing character, or a changed last character.
  EXPECT_TRUE(signin::target_carries_token("/cb?st=" + token, token));
  EXPECT_TRUE(signin::target_carries_token("?st=" + token, token));
  EXPECT_FALSE(signin::target_carries_token("st=" + token, token));
  EXPECT_FALSE(signin::target_carries_token("/cb?st=" + token + "x", token));
  EXPECT_FALSE(signin::target_carries_token("/cb?st=" + token.substr(0, 23) + "X", token));
  EXPECT_FALSE(signin::target_carries_token("/cb&st=" + token, token));
}

}  // namespace
