// Table tests of the address forms the app relies on (builder origin, page
// commands, window rules, sign-in hand-over), beside the WPT runners.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kelto/url/pattern.hpp"
#include "kelto/url/url.hpp"

namespace {

namespace url = kelto::url;

// Invariant after every parse or mutation: the serialisation parses back to
// the same record.
void expect_round_trip(const url::url& u) {
  // Re-parses the serialisation with no base, so an href that parsed only because of a base, or
  // that serialises to relative-looking text, fails this check.
  auto again = url::parse_url(u.href());
  ASSERT_TRUE(again) << u.href() << ": " << again.error().message;
  EXPECT_EQ(again->href(), u.href());
  // The host is compared on its own as well as through href, so the two records must agree on how
  // the text is split and not only on the text.
  EXPECT_EQ(url::url_parts(*again).host, url::url_parts(u).host);
}

// One ParseForms row: input text, then the expected href, origin and url_parts host, port and
// path.
struct parse_case {
  const char* name;
  std::string input;
  std::string href;
  std::string origin;
  std::string host;  // url_parts().host, "" when absent
  // nullopt both when no port was written and when the written port equals the scheme default,
  // which parsing drops: 443 on https becomes nullopt, while 443 on http is kept.
  std::optional<std::uint16_t> port;
  // Compared with url_parts().path; for opaque-path schemes such as mailto, tel and about this is
  // the text after the colon, with no leading slash.
  std::string path;
};

class ParseForms : public testing::TestWithParam<parse_case> {};

// Each row is checked three ways (serialisation, origin, and the url_parts split) and then against
// the round-trip invariant, so a parser change that keeps href but moves text between components
// still fails here.
TEST_P(ParseForms, SerialisesAndSplits) {
  const auto& c = GetParam();
  auto u = url::parse_url(c.input);
  // ASSERT rather than EXPECT, because every later line dereferences u.
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(u->href(), c.href);
  EXPECT_EQ(u->origin(), c.origin);
  auto p = url::url_parts(*u);
  // value_or("") lets rows write "" for hostless URLs (opaque paths, blob) instead of spelling
  // nullopt.
  EXPECT_EQ(p.host.value_or(""), c.host);
  EXPECT_EQ(p.port, c.port);
  EXPECT_EQ(p.path, c.path);
  expect_round_trip(*u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseForms,
    testing::Values(
        parse_case{"upper_case_scheme_and_host_lowered_root_added", "HTTPS://BUILD.KELTO.AI",
                   "https://build.kelto.ai/", "https://build.kelto.ai", "build.kelto.ai", std::nullopt, "/"},
        parse_case{"default_port_443_elided_on_https", "https://build.kelto.ai:443/x", "https://build.kelto.ai/x",
                   "https://build.kelto.ai", "build.kelto.ai", std::nullopt, "/x"},
        parse_case{"default_port_80_elided_on_http", "http://kelto.ai:80", "http://kelto.ai/", "http://kelto.ai",
                   "kelto.ai", std::nullopt, "/"},
        parse_case{"port_443_kept_on_http", "http://kelto.ai:443/", "http://kelto.ai:443/", "http://kelto.ai:443",
                   "kelto.ai", 443, "/"},
        parse_case{"default_ports_of_ws_wss_ftp", "wss://h:443/", "wss://h/", "wss://h", "h", std::nullopt, "/"},
        parse_case{"non_default_port_kept", "https://127.0.0.1:8443/cb?st=x", "https://127.0.0.1:8443/cb?st=x",
                   "https://127.0.0.1:8443", "127.0.0.1", 8443, "/cb"},
        parse_case{"loopback_callback_address", "http://127.0.0.1:53124/cb?st=Ab9", "http://127.0.0.1:53124/cb?st=Ab9",
                   "http://127.0.0.1:53124", "127.0.0.1", 53124, "/cb"},
        parse_case{"ipv4_numeric_forms", "http://0x7f.1/", "http://127.0.0.1/", "http://127.0.0.1", "127.0.0.1",
                   std::nullopt, "/"},
        parse_case{"ipv4_single_number", "http://2130706433/", "http://127.0.0.1/", "http://127.0.0.1", "127.0.0.1",
                   std::nullopt, "/"},
        parse_case{"ipv6_compressed", "https://[0:0::1]:8443/", "https://[::1]:8443/", "https://[::1]:8443", "[::1]",
                   8443, "/"},
        parse_case{"idn_host_to_punycode", "https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/",
                   "https://xn--bcher-kva.example", "xn--bcher-kva.example", std::nullopt, "/"},
        parse_case{"dot_segments_and_backslashes", "https://h/a/./b/../c\\d", "https://h/a/c/d", "https://h", "h",
                   std::nullopt, "/a/c/d"},
        parse_case{"mailto_opaque_path", "mailto:someone@kelto.ai", "mailto:someone@kelto.ai", "null", "",
                   std::nullopt, "someone@kelto.ai"},
        parse_case{"tel_opaque_path", "tel:+1-555", "tel:+1-555", "null", "", std::nullopt, "+1-555"},
        parse_case{"about_blank", "about:blank", "about:blank", "null", "", std::nullopt, "blank"},
        parse_case{"file_url_opaque_origin", "file:///C:/x", "file:///C:/x", "null", "", std::nullopt, "/C:/x"},
        parse_case{"opaque_host_kept_case", "sc://HoSt/p", "sc://HoSt/p", "null", "HoSt", std::nullopt, "/p"},
        parse_case{"blob_takes_inner_origin", "blob:https://kelto.ai:443/uuid", "blob:https://kelto.ai:443/uuid",
                   "https://kelto.ai", "", std::nullopt, "https://kelto.ai:443/uuid"},
        parse_case{"surrounding_spaces_and_tabs_removed", " \thttps://h/a\tb \n", "https://h/ab", "https://h", "h",
                   std::nullopt, "/ab"}),
    [](const auto& row) { return std::string(row.param.name); });

// One ParseFailures row: text that must not parse without a base, and the validation error name
// its message must contain.
struct failure_case {
  const char* name;
  std::string input;
  std::string reason;  // the validation error named in the message
};

class ParseFailures : public testing::TestWithParam<failure_case> {};

// Failure rows check the error's code and two substrings of its message, not the whole message, so
// extra wording in the message does not break them.
TEST_P(ParseFailures, FailsWithItsReason) {
  const auto& c = GetParam();
  auto u = url::parse_url(c.input);
  // The streamed href is evaluated only when the assertion fails, that is, only when u actually
  // holds a URL.
  ASSERT_FALSE(u) << u->href();
  // Every parse failure in this table is expected to carry the code "url".
  EXPECT_EQ(u.error().code, "url");
  EXPECT_NE(u.error().message.find("invalid URL: "), std::string::npos) << u.error().message;
  EXPECT_NE(u.error().message.find(c.reason), std::string::npos) << u.error().message;
}

// All relative or empty inputs share the missing-scheme error because no base is passed. 65536 is
// one past the largest 16-bit port, and 256 does not fit in one IPv4 byte.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseFailures,
    testing::Values(failure_case{"empty_text", "", "missing-scheme-non-relative-URL"},
                    failure_case{"relative_path", "/index.html", "missing-scheme-non-relative-URL"},
                    failure_case{"relative_host_only", "build.kelto.ai", "missing-scheme-non-relative-URL"},
                    failure_case{"only_spaces", "   ", "missing-scheme-non-relative-URL"},
                    failure_case{"special_without_host", "https://", "host-missing"},
                    failure_case{"port_out_of_range", "https://h:65536/", "port-out-of-range"},
                    failure_case{"port_not_a_number", "https://h:44x/", "port-invalid"},
                    failure_case{"ipv6_unclosed", "https://[::1/", "IPv6-unclosed"},
                    failure_case{"ipv4_out_of_range", "https://256.256.256.256/", "IPv4-out-of-range-part"},
                    failure_case{"forbidden_host_code_point", "https://a<b/", "domain-invalid-code-point"},
                    failure_case{"bad_idna", "https://a\xE2\x80\x8C" "b/", "domain-to-ASCII"}),
    [](const auto& row) { return std::string(row.param.name); });

// Hosts whose mapping changed after the IDNA data the system ICU carries:
// the patch table must map them as the newer data does, and leave alone what
// that data still disallows.
struct idna_case {
  // Used only as the generated test name.
  const char* name;
  std::string host;
  std::optional<std::string> ascii;  // nullopt: the URL fails to parse
};

// Rows pin the patched IDNA mapping: each host must map to the listed ASCII form or make the URL
// fail.
class IdnaHosts : public testing::TestWithParam<idna_case> {};

TEST_P(IdnaHosts, MapLikeTheNewerTable) {
  const auto& c = GetParam();
  // The host is placed in a special-scheme URL so it goes through the host parser and its
  // domain-to-ASCII step.
  auto u = url::parse_url("https://" + c.host + "/p");
  // Rows expecting failure check only that parsing fails; no error name is compared.
  if (!c.ascii) {
    // As above, the href is evaluated only when the check fails, that is, when a URL was produced.
    EXPECT_FALSE(u) << u->href();
    return;
  }
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(url::url_parts(*u).host.value_or(""), *c.ascii);
  // The standalone domain_to_ascii must agree with the URL's host, so both routes into the mapping
  // stay in step; "(failed)" makes a failure show up in the diff instead of comparing an empty
  // string.
  EXPECT_EQ(url::domain_to_ascii(c.host).value_or("(failed)"), *c.ascii);
}

// A label made only of ignored code points becomes empty and leaves a leading dot, whereas a host
// made only of them fails outright; ignored code points beside a patched letter must not stop that
// letter from being mapped.
INSTANTIATE_TEST_SUITE_P(
    Table, IdnaHosts,
    testing::Values(
        idna_case{"capital_sharp_s_keeps_sharp_s", "fa\xE1\xBA\x9E.de", "xn--fa-hia.de"},
        idna_case{"georgian_capital_maps_to_small", "\xE1\x82\xA0.ge", "xn--rkj.ge"},
        idna_case{"georgian_capital_at_range_end", "\xE1\x83\x85.ge", "xn--tlj.ge"},
        idna_case{"cyrillic_palochka_maps_to_small", "\xD3\x80.ru", "xn--s5a.ru"},
        idna_case{"cjk_compatibility_ideograph_corrected", "\xF0\xAF\xA1\xA8.cn", "xn--snl.cn"},
        idna_case{"hangul_filler_ignored", "a\xE3\x85\xA4" "b.example", "ab.example"},
        idna_case{"halfwidth_hangul_filler_ignored", "a\xEF\xBE\xA0" "b.example", "ab.example"},
        idna_case{"khmer_inherent_vowel_ignored", "a\xE1\x9E\xB5" "b.example", "ab.example"},
        idna_case{"musical_format_control_ignored", "a\xF0\x9D\x85\xB3" "b.example", "ab.example"},
        idna_case{"ignored_next_to_patched_letter", "\xE1\x85\x9F\xE1\x82\xA0.ge", "xn--rkj.ge"},
        idna_case{"label_of_ignored_code_points_only_is_empty", "\xE3\x85\xA4.example", ".example"},
        idna_case{"host_of_ignored_code_points_only_fails", "\xE3\x85\xA4\xEF\xBE\xA0", std::nullopt},
        idna_case{"mongolian_vowel_separator_ignored", "a\xE1\xA0\x8E" "b.example", "ab.example"},
        idna_case{"function_application_ignored", "a\xE2\x81\xA1" "b.example", "ab.example"},
        idna_case{"invisible_separator_ignored", "a\xE2\x81\xA3" "b.example", "ab.example"},
        idna_case{"inhibit_symmetric_swapping_ignored", "a\xE2\x81\xAA" "b.example", "ab.example"},
        idna_case{"nominal_digit_shapes_ignored", "a\xE2\x81\xAF" "b.example", "ab.example"},
        idna_case{"several_invisible_marks_in_one_label", "\xE2\x81\xA2" "a\xE1\xA0\x8E\xE2\x81\xAD" "b.example",
                  "ab.example"},
        idna_case{"newer_capital_maps_to_known_small_letter", "\xEA\x9F\x8B.example", "xn--3na.example"},
        idna_case{"newer_outlined_letter_maps_to_ascii", "\xF0\x9C\xB3\x96" "b.example", "ab.example"},
        idna_case{"newer_kana_digraph_maps_to_two_letters", "\xF0\x9B\x84\xA3.jp", "xn--28jzb.jp"},
        idna_case{"tag_character_still_disallowed", "a\xF3\xA0\x81\x89" "b.example", std::nullopt},
        idna_case{"bidi_override_still_disallowed", "a\xE2\x80\xAE" "b.example", std::nullopt},
        idna_case{"bidi_isolate_beside_ignored_marks_still_disallowed", "a\xE2\x81\xA6" "b.example",
                  std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

// == compares the whole record including the fragment, so the same URL with and without a fragment
// is unequal.
TEST(UrlEquality, FragmentMatters) {
  auto a = url::parse_url("about:blank#x");
  auto b = url::parse_url("about:blank");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(*a == *b);
  EXPECT_EQ(a->href(), "about:blank#x");
  // Passing true serialises without the fragment, which makes both texts equal.
  EXPECT_EQ(a->href(true), "about:blank");
  EXPECT_EQ(url::url_parts(*a).fragment, std::optional<std::string>("x"));
  // url_parts reports a missing fragment as nullopt rather than as an empty string.
  EXPECT_EQ(url::url_parts(*b).fragment, std::nullopt);
}

// The explicit default port and the upper-case scheme and host disappear at parse time, so the two
// records compare equal and share an origin.
TEST(UrlEquality, ExplicitDefaultPortIsTheSameUrl) {
  auto a = url::parse_url("https://build.kelto.ai:443");
  auto b = url::parse_url("HTTPS://BUILD.KELTO.AI/");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a == *b);
  EXPECT_EQ(a->origin(), b->origin());
}

TEST(UrlParse, RelativeAgainstBase) {
  auto base = url::parse_url("https://build.kelto.ai/app/page?x#y");
  ASSERT_TRUE(base);
  // Resolving ../help against /app/page drops the last segment "page", then ".." removes "app",
  // leaving /help; the base's query and fragment are replaced by the input's query and no
  // fragment.
  auto u = url::parse_url("../help?q=1", &*base);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), "https://build.kelto.ai/help?q=1");
  // A fragment-only input keeps the base's path and query and replaces only the fragment.
  auto frag = url::parse_url("#top", &*base);
  ASSERT_TRUE(frag);
  EXPECT_EQ(frag->href(), "https://build.kelto.ai/app/page?x#top");
}

// One setter row: starting href, which setter to call, the value and the expected href.
struct setter_case {
  const char* name;
  std::string href;
  bool query;  // true: set_url_query, false: set_url_fragment
  // nullopt removes the component, while an empty string sets it to empty, which serialises as a
  // bare "?".
  std::optional<std::string> value;
  std::string result;
};

class QueryFragmentSetters : public testing::TestWithParam<setter_case> {};

// After the mutation, href must match and must still round-trip, so a setter cannot leave text
// that parses differently.
TEST_P(QueryFragmentSetters, EncodeAndStore) {
  const auto& c = GetParam();
  auto u = url::parse_url(c.href);
  ASSERT_TRUE(u);
  if (c.query)
    url::set_url_query(*u, c.value);
  else
    url::set_url_fragment(*u, c.value);
  EXPECT_EQ(u->href(), c.result);
  expect_round_trip(*u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, QueryFragmentSetters,
    testing::Values(
        setter_case{"hand_over_query", "https://kelto.ai/desktop", true, "signin", "https://kelto.ai/desktop?signin"},
        setter_case{"hand_over_fragment", "https://kelto.ai/desktop?signin", false, "s",
                    "https://kelto.ai/desktop?signin#s"},
        setter_case{"query_replaced", "https://h/p?old#f", true, "a=b", "https://h/p?a=b#f"},
        setter_case{"query_removed", "https://h/p?old#f", true, std::nullopt, "https://h/p#f"},
        setter_case{"empty_query_kept", "https://h/p", true, "", "https://h/p?"},
        setter_case{"query_space_hash_quote_encoded", "https://h/", true, "a b#c'd", "https://h/?a%20b%23c%27d"},
        setter_case{"non_special_query_keeps_quote", "sc://h/", true, "'", "sc://h/?'"},
        setter_case{"leading_question_mark_not_stripped", "https://h/", true, "?x", "https://h/??x"},
        setter_case{"query_non_ascii_utf8", "https://h/", true, "\xC3\xA9", "https://h/?%C3%A9"},
        setter_case{"fragment_removed", "https://h/#f", false, std::nullopt, "https://h/"},
        setter_case{"fragment_space_backtick_encoded", "https://h/", false, "a b`c#d", "https://h/#a%20b%60c#d"},
        setter_case{"fragment_on_opaque_path", "about:blank", false, "x", "about:blank#x"}),
    [](const auto& row) { return std::string(row.param.name); });

// Origin patterns of the permission tables, with their three adjustments.
url::url_pattern origin_pattern(const std::string& text) {
  // Splits the pattern text into per-component init fields before the three adjustments below
  // rewrite some of them.
  auto init = url::parse_constructor_string(text);
  EXPECT_TRUE(init) << init.error().message;
  // A missing or empty search or hash becomes "*", so any query and any fragment match.
  if (!init->search || init->search->empty()) init->search = "*";
  if (!init->hash || init->hash->empty()) init->hash = "*";
  if (!init->pathname || init->pathname->empty() || *init->pathname == "/") init->pathname = "*";
  // Compiles the adjusted init; failure is reported through EXPECT so the caller's row still names
  // the pattern.
  auto p = url::url_pattern::create(*init);
  EXPECT_TRUE(p) << p.error().message;
  return *p;
}

// One OriginPatterns row: pattern text, page address and whether it must match.
struct origin_case {
  const char* name;
  std::string pattern;
  std::string address;
  bool matches;
};

class OriginPatterns : public testing::TestWithParam<origin_case> {};

TEST_P(OriginPatterns, MatchPageAddresses) {
  const auto& c = GetParam();
  auto p = origin_pattern(c.pattern);
  auto u = url::parse_url(c.address);
  ASSERT_TRUE(u) << u.error().message;
  // Each address is tested both as a parsed URL and as raw text; the upper-case row makes the text
  // overload normalise scheme and host just as parsing does.
  EXPECT_EQ(p.test(*u), c.matches);
  EXPECT_EQ(p.test(c.address), c.matches);
}

// Scheme, host and port must match exactly, so another port, http, a subdomain or a longer host
// all fail. An explicit :443 matches because parsing drops the default port. In the user-info row
// the real host is the part after '@'. about:blank fails on the protocol.
INSTANTIATE_TEST_SUITE_P(
    Table, OriginPatterns,
    testing::Values(origin_case{"builder_root", "https://build.kelto.ai/*", "https://build.kelto.ai/", true},
                    origin_case{"builder_path_query_fragment", "https://build.kelto.ai/*",
                                "https://build.kelto.ai/a/b?c=d#e", true},
                    origin_case{"builder_explicit_default_port", "https://build.kelto.ai/*",
                                "https://build.kelto.ai:443/x", true},
                    origin_case{"builder_upper_case", "https://build.kelto.ai/*", "HTTPS://BUILD.KELTO.AI/X", true},
                    origin_case{"builder_other_port", "https://build.kelto.ai/*", "https://build.kelto.ai:8443/",
                                false},
                    origin_case{"builder_http", "https://build.kelto.ai/*", "http://build.kelto.ai/", false},
                    origin_case{"builder_subdomain", "https://build.kelto.ai/*", "https://x.build.kelto.ai/", false},
                    origin_case{"builder_suffix_host", "https://build.kelto.ai/*", "https://build.kelto.ai.evil/",
                                false},
                    origin_case{"builder_userinfo_trick", "https://build.kelto.ai/*",
                                "https://build.kelto.ai@evil.example/", false},
                    origin_case{"staging", "https://staging.build.kelto.ai/*", "https://staging.build.kelto.ai/p",
                                true},
                    origin_case{"staging_is_not_builder", "https://build.kelto.ai/*",
                                "https://staging.build.kelto.ai/", false},
                    origin_case{"test_host_with_port", "https://127.0.0.1:8443/*", "https://127.0.0.1:8443/x?y",
                                true},
                    origin_case{"test_host_without_port", "https://127.0.0.1:8443/*", "https://127.0.0.1/x", false},
                    origin_case{"pattern_without_path", "https://build.kelto.ai", "https://build.kelto.ai/deep/x",
                                true},
                    origin_case{"about_blank_never", "https://build.kelto.ai/*", "about:blank", false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(OriginPatterns, CompiledComponents) {
  auto p = origin_pattern("https://build.kelto.ai/*");
  EXPECT_EQ(p.pattern_string(url::url_pattern::protocol), "https");
  EXPECT_EQ(p.pattern_string(url::url_pattern::hostname), "build.kelto.ai");
  EXPECT_EQ(p.pattern_string(url::url_pattern::port), "");
  EXPECT_EQ(p.pattern_string(url::url_pattern::pathname), "/*");
  EXPECT_EQ(p.pattern_string(url::url_pattern::search), "*");
  EXPECT_EQ(p.pattern_string(url::url_pattern::hash), "*");
}

TEST(UrlPattern, LongAddressesMatchWithoutRegex) {
  // The wildcard fast path has no length limit (no recursion).
  auto p = origin_pattern("https://build.kelto.ai/*");
  // One million characters after the slash, all of which the trailing * must consume in a single
  // match.
  std::string address = "https://build.kelto.ai/" + std::string(1'000'000, 'a');
  EXPECT_TRUE(p.test(address));
}

TEST(UrlPattern, RegexGroupsAndErrors) {
  // Hostname wildcard plus a named group whose regexp restricts the first path segment to digits.
  auto p = url::url_pattern::create("https://*.kelto.ai/:id(\\d+)");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_TRUE(p->test("https://a.kelto.ai/42"));
  // Fails because the whole segment must be digits; a leading letter is not skipped over.
  EXPECT_FALSE(p->test("https://a.kelto.ai/x42"));
  auto r = p->exec("https://a.kelto.ai/42");
  // The outer check is whether exec ran without error, the inner one whether the input matched.
  ASSERT_TRUE(r && *r);
  // Groups are ordered name/value pairs; the value is optional, because a group may match nothing.
  const auto& groups = (*r)->components[url::url_pattern::pathname].groups;
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].first, "id");
  EXPECT_EQ(groups[0].second, std::optional<std::string>("42"));
  EXPECT_FALSE(url::url_pattern::create("/relative/*"));                  // no base URL
  EXPECT_FALSE(url::url_pattern::create("https://h/(\\m)"));             // invalid escape
  EXPECT_FALSE(url::url_pattern::create("https://h/:a/:a"));             // duplicate name
  // The same relative pattern compiles once a base URL supplies the scheme and host it lacks.
  EXPECT_TRUE(url::url_pattern::create("/relative/*", "https://kelto.ai"));
}

// One RegexpGroups row: a pathname pattern, a pathname input and whether it must match.
struct regexp_case {
  const char* name;
  std::string pathname;  // pattern
  std::string input;
  bool matches;
};

class RegexpGroups : public testing::TestWithParam<regexp_case> {};

TEST_P(RegexpGroups, TranslateVFlagSyntax) {
  const auto& c = GetParam();
  url::url_pattern_init init;
  init.pathname = c.pathname;
  // Only pathname is set, so the other components keep whatever the default init gives them, and
  // the input likewise sets only a pathname.
  auto p = url::url_pattern::create(init);
  ASSERT_TRUE(p) << p.error().message;
  url::url_pattern_init in;
  in.pathname = c.input;
  EXPECT_EQ(p->test(in), c.matches);
}

// Covers class-set syntax (subtraction with --, intersection with &&, nested unions), the braced
// code-point escape and a named group inside a group. The non-ASCII literal in the pattern must
// match the percent-encoded form of the path.
INSTANTIATE_TEST_SUITE_P(
    Table, RegexpGroups,
    testing::Values(regexp_case{"negated_class", "/([^a-c]+)", "/xyz", true},
                    regexp_case{"negated_class_rejects", "/([^a-c]+)", "/xbz", false},
                    regexp_case{"subtraction", "/([\\d--[5]]+)", "/1234", true},
                    regexp_case{"subtraction_rejects", "/([\\d--[5]]+)", "/1254", false},
                    regexp_case{"intersection", "/([[a-z]&&[^x]]+)", "/abc", true},
                    regexp_case{"intersection_rejects", "/([[a-z]&&[^x]]+)", "/axc", false},
                    regexp_case{"nested_union", "/([[a-c][x-z]0]+)", "/az0", true},
                    regexp_case{"code_point_escape", "/(\\u{65}+)", "/eee", true},
                    regexp_case{"named_group_renamed", "/((?<v>\\d+))", "/12", true},
                    regexp_case{"non_ascii_literal", "/caf\xC3\xA9", "/caf%C3%A9", true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(UrlPattern, UnsupportedRegexpFeaturesFailToCompile) {
  // Each path uses a construct the translator rejects: lookbehind, property escape, named
  // backreference, the \q string escape, && and -- mixed in one class, and an unescaped '(' inside
  // a class. Each must fail to compile.
  for (const char* path : {"/((?<=a)b)", "/(\\p{L})", "/(\\k<x>)", "/([\\q{abc}])", "/([a&&b--c])", "/([(])"}) {
    // Tags any failure with the path that was being tried.
    SCOPED_TRACE(path);
    url::url_pattern_init init;
    init.pathname = path;
    EXPECT_FALSE(url::url_pattern::create(init));
  }
}

}  // namespace
