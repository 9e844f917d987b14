#include <gtest/gtest.h>

#include <string>

#include "kelto/brotli.hpp"
#include "kelto/glob.hpp"
#include "kelto/json_quote.hpp"
#include "kelto/semver.hpp"

namespace {

using namespace std::string_literals;

struct quote_case {
  const char* name;
  std::string in;
  std::string out;
};

class JsonQuote : public testing::TestWithParam<quote_case> {};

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
  EXPECT_EQ(*v, (kelto::semver{0, 1, 0, "", ""}));

  auto full = kelto::parse_semver("1.22.333-rc.1+build.5");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (kelto::semver{1, 22, 333, "rc.1", "build.5"}));
}

TEST(Semver, RejectsMalformedVersions) {
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "1.2.3-a..b",
                          "1.2.3-01", "-1.2.3", "1.2.3 ", "99999999999999999999.0.0"}) {
    SCOPED_TRACE(bad);
    auto v = kelto::parse_semver(bad);
    EXPECT_FALSE(v);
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

  auto truncated = kelto::brotli_decompress(stream.substr(0, 5));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message, "truncated stream");

  auto damaged = kelto::brotli_decompress("\xff\xff\xff\xff"s);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message.rfind("damaged stream", 0), 0u);

  auto trailing = kelto::brotli_decompress(stream + "x");
  ASSERT_FALSE(trailing);
}

struct glob_case {
  const char* pattern;
  const char* text;
  bool match;
};

TEST(Glob, MatchesWholeLabels) {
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

}  // namespace
