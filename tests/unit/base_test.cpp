/*
 * Unit tests of the base library's small pure helpers: JSON string quoting, semantic version
 * parsing, Brotli decoding and its error reports, ASCII case folding, glob matching, and UTF-8
 * decoding, encoding and repair. Most are tables of literal inputs with the exact output expected,
 * so a change in behaviour shows up as one named row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kelto/ascii.hpp"
#include "kelto/brotli.hpp"
#include "kelto/glob.hpp"
#include "kelto/json_quote.hpp"
#include "kelto/semver.hpp"
#include "kelto/utf8.hpp"

namespace {

using namespace std::string_literals;

struct quote_case {
  const char* name;
  std::string in;
  std::string out;
};

class JsonQuote : public testing::TestWithParam<quote_case> {};

// Only the quote, the backslash and control bytes below 0x20 are escaped; 0x7F, non-ASCII bytes
// and '/' pass through, so a callback address comes out unchanged between quotes.
TEST_P(JsonQuote, EscapesExactlyTheJsonMinimum) { EXPECT_EQ(kelto::json_quote(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Table, JsonQuote,
    testing::Values(quote_case{"empty", "", "\"\""},
                    quote_case{"callback_address_unescaped", "http://127.0.0.1:53124/cb?st=Ab9",
                               "\"http://127.0.0.1:53124/cb?st=Ab9\""},
                    quote_case{"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                    quote_case{"short_forms", "\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
                    quote_case{"other_controls_lower_hex", "\x01\x1f"s + '\0', "\"\\u0001\\u001f\\u0000\""},
                    quote_case{"del_and_non_ascii_unchanged", "\x7f\xe2\x97\x8f/", "\"\x7f\xe2\x97\x8f/\""}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Semver, ParsesCorePreReleaseAndBuild) {
  auto v = kelto::parse_semver("0.1.0");
  ASSERT_TRUE(v);
  // The fields run major, minor, patch, pre-release, build; the '-' and '+' separators are not
  // kept.
  EXPECT_EQ(*v, (kelto::semver{0, 1, 0, "", ""}));

  auto full = kelto::parse_semver("1.22.333-rc.1+build.5");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (kelto::semver{1, 22, 333, "rc.1", "build.5"}));
}

TEST(Semver, RejectsMalformedVersions) {
  // Each string breaks one rule: too few or too many parts, a leading zero in a number or a
  // numeric pre-release identifier, a non-digit part, an empty identifier or an empty suffix after
  // '-' or '+', a sign, trailing space, or a 20-digit number that exceeds even a 64-bit integer.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "1.2.3-a..b",
                          "1.2.3-01", "-1.2.3", "1.2.3 ", "99999999999999999999.0.0"}) {
    SCOPED_TRACE(bad);
    auto v = kelto::parse_semver(bad);
    EXPECT_FALSE(v);
    // The error is read only on failure, so a string that is wrongly accepted fails once without
    // touching error().
    if (!v) {
      EXPECT_EQ(v.error().code, "semver");
    }
  }
}

TEST(Brotli, RoundTripsAndReportsDamage) {
  // "hello hello hello\n" compressed by the brotli tool.
  const std::string stream = "\x8f\x08\x80hello hello hello\n\x03"s;
  auto ok = kelto::brotli_decompress(stream);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, "hello hello hello\n");

  // The first five bytes end mid-stream, which must be reported as truncation and kept apart from
  // damage.
  auto truncated = kelto::brotli_decompress(stream.substr(0, 5));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message, "truncated stream");

  auto damaged = kelto::brotli_decompress("\xff\xff\xff\xff"s);
  ASSERT_FALSE(damaged);
  // rfind at position 0 checks that the message begins with "damaged stream" and allows detail
  // after it.
  EXPECT_EQ(damaged.error().message.rfind("damaged stream", 0), 0u);

  // Bytes after a complete stream are an error as well, though no message is fixed for them.
  auto trailing = kelto::brotli_decompress(stream + "x");
  ASSERT_FALSE(trailing);
}

struct glob_case {
  const char* pattern;
  const char* text;
  bool match;
};

// Only A-Z fold: the bytes next to them, and UTF-8, stay as they are.
TEST(Ascii, FoldsOnlyTheLettersAToZ) {
  std::string all;
  // All 256 byte values go in; only the 26 positions of 'A' to 'Z' change, so the neighbours '@',
  // '[', '`' and '{' and every byte above 0x7F stay as they are.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  std::string expected = all;
  for (char c = 'A'; c <= 'Z'; ++c) expected[static_cast<unsigned char>(c)] = static_cast<char>(c - 'A' + 'a');
  EXPECT_EQ(kelto::ascii_lower(all), expected);

  struct row {
    std::string a, b;
    bool equal;
  };
  // Comparison folds the same way: '@' and '`' differ by the same 0x20 as 'A' and 'a' but are not
  // letters, non-ASCII letters are compared as raw bytes, and texts of different length are
  // unequal.
  for (const auto& r : {row{"Content-Length:", "content-length:", true}, row{"MAILTO", "mailto", true},
                        row{"@[`{", "@[`{", true}, row{"@", "`", false}, row{"[", "{", false},
                        row{"\xC3\x84", "\xC3\xA4", false}, row{"to", "To ", false}, row{"", "", true}}) {
    SCOPED_TRACE(r.a + " | " + r.b);
    EXPECT_EQ(kelto::equal_ignoring_ascii_case(r.a, r.b), r.equal);
  }
}

TEST(Glob, MatchesWholeLabels) {
  // A pattern must match the whole text, and literal letters are case-sensitive. '*' takes any run
  // including an empty one, '?' exactly one byte, brackets a set or range that '!' negates, a
  // backslash escapes the next character, and a '[' with no closing bracket is taken literally.
  const glob_case cases[] = {
      {"main", "main", true},  {"main", "main2", false}, {"main", "Main", false}, {"main", "mai", false},
      {"pop*", "pop", true},   {"pop*", "pop1", true},   {"pop*", "popup", true}, {"pop*", "apop1", false},
      {"pop*", "Pop1", false}, {"p?p", "pop", true},     {"p?p", "pp", false},    {"[mp]ain", "pain", true},
      {"[!m]ain", "main", false}, {"*", "", true},       {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
      {"\\*", "*", true},      {"\\*", "a", false},      {"[a-c]x", "bx", true},  {"[", "[", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(kelto::glob_match(c.pattern, c.text), c.match);
  }
}

// One sequence at the start of the bytes: what it decodes to and how many
// bytes it takes. An ill-formed one takes its maximal subpart, so that it
// becomes exactly one U+FFFD.
struct utf8_case {
  const char* name;
  std::string bytes;
  char32_t code_point;
  std::size_t length;
  bool valid;
};

class Utf8Decode : public testing::TestWithParam<utf8_case> {};

TEST_P(Utf8Decode, OneSequence) {
  const auto& c = GetParam();
  const auto d = kelto::utf8::decode(c.bytes, 0);
  EXPECT_EQ(d.code_point, c.code_point);
  EXPECT_EQ(d.length, c.length);
  EXPECT_EQ(d.valid, c.valid);
  // Valid rows also round-trip: the bytes consumed pass is_valid, and append encodes the code
  // point back to exactly those bytes.
  if (c.valid) {
    EXPECT_TRUE(kelto::utf8::is_valid(std::string_view(c.bytes).substr(0, c.length)));
    std::string encoded;
    kelto::utf8::append(encoded, c.code_point);
    EXPECT_EQ(encoded, c.bytes.substr(0, c.length));
  } else {
    EXPECT_FALSE(kelto::utf8::is_valid(c.bytes));
  }
}

// The lowest and highest code point of each length, the edges of the surrogate block and the
// 0x10FFFF limit mark where valid input ends. Overlongs, surrogates and leads above F4 take length
// 1, since the second byte is already out of range. A correct prefix cut short takes its whole
// length, e.g. 3 for a four-byte form missing its last byte, while a new lead byte ends the
// subpart at 1.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Decode,
    testing::Values(utf8_case{"ascii", "A", U'A', 1, true},
                    utf8_case{"nul", "\0"s, 0, 1, true},
                    utf8_case{"two_bytes_lowest", "\xC2\x80", 0x80, 2, true},
                    utf8_case{"two_bytes_highest", "\xDF\xBF", 0x7FF, 2, true},
                    utf8_case{"three_bytes_lowest", "\xE0\xA0\x80", 0x800, 3, true},
                    utf8_case{"three_bytes_before_surrogates", "\xED\x9F\xBF", 0xD7FF, 3, true},
                    utf8_case{"three_bytes_after_surrogates", "\xEE\x80\x80", 0xE000, 3, true},
                    utf8_case{"three_bytes_highest", "\xEF\xBF\xBF", 0xFFFF, 3, true},
                    utf8_case{"four_bytes_lowest", "\xF0\x90\x80\x80", 0x10000, 4, true},
                    utf8_case{"four_bytes_highest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
                    utf8_case{"only_the_first_sequence", "\xC3\xA9x", 0xE9, 2, true},
                    utf8_case{"overlong_nul", "\xC0\x80", 0xFFFD, 1, false},
                    utf8_case{"overlong_two_bytes", "\xC1\xBF", 0xFFFD, 1, false},
                    utf8_case{"overlong_slash", "\xE0\x80\xAF", 0xFFFD, 1, false},
                    utf8_case{"overlong_four_bytes", "\xF0\x8F\xBF\xBF", 0xFFFD, 1, false},
                    utf8_case{"surrogate_lowest", "\xED\xA0\x80", 0xFFFD, 1, false},
                    utf8_case{"surrogate_highest", "\xED\xBF\xBF", 0xFFFD, 1, false},
                    utf8_case{"above_10ffff", "\xF4\x90\x80\x80", 0xFFFD, 1, false},
                    utf8_case{"lead_f5", "\xF5\x80\x80\x80", 0xFFFD, 1, false},
                    utf8_case{"lead_ff", "\xFF", 0xFFFD, 1, false},
                    utf8_case{"lone_continuation", "\x80", 0xFFFD, 1, false},
                    utf8_case{"truncated_two_bytes", "\xC3", 0xFFFD, 1, false},
                    utf8_case{"truncated_three_bytes", "\xE2\x82", 0xFFFD, 2, false},
                    utf8_case{"truncated_four_bytes", "\xF0\x9F\x98", 0xFFFD, 3, false},
                    utf8_case{"cut_by_ascii", "\xF0\x9F\x98" "a", 0xFFFD, 3, false},
                    utf8_case{"cut_by_a_new_lead", "\xE2\xC3\xA9", 0xFFFD, 1, false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Utf8Append, WritesNoIllFormedBytes) {
  std::string out;
  for (char32_t cp : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}})
    kelto::utf8::append(out, cp);
  // Surrogates, values past 0x10FFFF and the largest char32_t each become the three-byte
  // replacement sequence, so append never writes ill-formed UTF-8.
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8Repair, EachMaximalSubpartBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  // Unicode's own example of U+FFFD substitution.
  EXPECT_EQ(kelto::utf8::repair("a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d"),
            "a" + r + r + r + "b" + r + "c" + r + r + "d");
  // An overlong is not one subpart: after E0 the byte 80 is already out of range, so each of the
  // three bytes is replaced on its own; the surrogate in the next line is handled the same way.
  EXPECT_EQ(kelto::utf8::repair("\xE0\x80\xAF"), r + r + r);
  EXPECT_EQ(kelto::utf8::repair("\xED\xA0\x80x"), r + r + r + "x");
  EXPECT_EQ(kelto::utf8::repair("caf\xC3\xA9 \xF0\x9F\x98\x80"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(kelto::utf8::repair(""), "");
  // When the input is already valid no string is returned; otherwise the result is the repaired
  // text.
  EXPECT_EQ(kelto::utf8::repair_if_needed("caf\xC3\xA9"), std::nullopt);
  EXPECT_EQ(kelto::utf8::repair_if_needed("caf\xC3"), "caf" + r);
}

}  // namespace
