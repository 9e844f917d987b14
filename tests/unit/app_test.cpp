/*
 * Table-driven unit tests for the app's plain rules: which addresses open_external hands to the
 * browser, how notification text is cut to a count of scalar values, which new windows stay in the
 * app, which navigations go to the identity provider, when the attention notice is due, how the
 * start script exposes the callback address, and the compiled-in settings. Each parameterised
 * suite names its rows through case_name, and parse turns a failed URL parse into a test failure
 * plus an empty url.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "configured_settings.hpp"
#include "kelto/app.hpp"
#include "kelto/page_script.hpp"

namespace {

using namespace std::chrono_literals;

// Names table rows after their `name` member.
struct case_name {
  // gtest accepts only letters, digits and underscores in parameter names, and they must be unique
  // within a suite, which is why every row name is written with underscores.
  template <class P>
  std::string operator()(const testing::TestParamInfo<P>& row) const {
    return row.param.name;
  }
};

kelto::url::url parse(std::string_view text) {
  auto u = kelto::url::parse_url(text);
  // A bad literal fails the row here, and an empty url is returned so the rule under test still
  // runs while the failure names the input.
  EXPECT_TRUE(u) << text;
  return u ? *u : kelto::url::url{};
}

// ---- open_external ----------------------------------------------------------

struct external_case {
  const char* name;
  std::string in;
  std::string out;  // the address handed to the browser, or the page's error
  // Expected outcome. It is compared before the text, so an unexpected success or error stops the
  // row and prints what was returned instead.
  bool ok;
};

class ExternalAddress : public testing::TestWithParam<external_case> {};

TEST_P(ExternalAddress, ParsesChecksSchemeAndNormalises) {
  const auto& c = GetParam();
  const auto got = kelto::external_address(c.in);
  ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().message);
  // One column holds either result: the normalised address on success, or the error message on
  // failure, e.g. "not allowed" for a refused scheme and "not an address" for text without a
  // scheme.
  EXPECT_EQ(got ? *got : got.error().message, c.out);
}

// Only http, https, mailto and tel pass. Scheme and host are lower-cased, an empty path becomes
// "/", and a default port such as :80 on http is dropped. The scheme must match whole, so https2
// is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ExternalAddress,
    testing::Values(
        external_case{"https", "https://outside.invalid/page?q=1#f", "https://outside.invalid/page?q=1#f", true},
        external_case{"upper_case_scheme_and_host_root_path_added", "HTTPS://Outside.INVALID",
                      "https://outside.invalid/", true},
        external_case{"http_default_port_dropped", "http://outside.invalid:80/a", "http://outside.invalid/a", true},
        external_case{"mailto", "mailto:someone@outside.invalid", "mailto:someone@outside.invalid", true},
        external_case{"tel", "tel:+4912345", "tel:+4912345", true},
        external_case{"upper_case_mailto", "MAILTO:x@outside.invalid", "mailto:x@outside.invalid", true},
        external_case{"file", "file:///etc/passwd", "not allowed", false},
        external_case{"ftp", "ftp://outside.invalid/f", "not allowed", false},
        external_case{"data", "data:text/plain,hi", "not allowed", false},
        external_case{"javascript", "javascript:alert(1)", "not allowed", false},
        external_case{"scheme_with_suffix", "https2://outside.invalid/", "not allowed", false},
        external_case{"relative_path", "/pricing", "not an address", false},
        external_case{"host_without_scheme", "outside.invalid/page", "not an address", false},
        external_case{"empty", "", "not an address", false}),
    case_name{});

// ---- notify's limits -----------------------------------------------------------

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// With the limit at 80, 81 ASCII letters keep 80 bytes, while 81 four-byte characters keep 320
// bytes, i.e. 80 scalars, where a count of UTF-16 units would have kept only 40 characters.
TEST(FirstScalars, CountsCodePointsNotBytesOrUtf16Units) {
  EXPECT_EQ(kelto::first_scalars(repeat("a", 81), 80), repeat("a", 80));
  EXPECT_EQ(kelto::first_scalars(repeat("a", 80), 80), repeat("a", 80));
  // U+1F600 is one scalar value, four UTF-8 bytes, two UTF-16 units.
  const std::string emoji = "\xF0\x9F\x98\x80";
  EXPECT_EQ(kelto::first_scalars(repeat(emoji, 80), 80), repeat(emoji, 80));
  EXPECT_EQ(kelto::first_scalars(repeat(emoji, 81), 80), repeat(emoji, 80));
  // A cut never splits a multi-byte character; nothing is trimmed or added.
  EXPECT_EQ(kelto::first_scalars("ab\xC3\xA9" "cd", 3), "ab\xC3\xA9");
  EXPECT_EQ(kelto::first_scalars("  x  ", 240), "  x  ");
  EXPECT_EQ(kelto::first_scalars("", 80), "");
  // A limit of zero yields empty text, whatever the input.
  EXPECT_EQ(kelto::first_scalars("abc", 0), "");
}

// ---- new-window rule -------------------------------------------------------------

struct popup_case {
  const char* name;
  std::string builder;
  std::string requested;
  bool in_app;
};

class OpensInApp : public testing::TestWithParam<popup_case> {};

TEST_P(OpensInApp, SameOriginOrExactlyAboutBlank) {
  const auto& c = GetParam();
  // Both addresses go through parse, so the rule sees normalised urls rather than raw text.
  EXPECT_EQ(kelto::opens_in_app(parse(c.requested), parse(c.builder)), c.in_app);
}

// An address stays in the app only when its scheme, host and effective port equal the builder's. A
// default port such as :443 on https or :80 on http counts as absent, and the host compares
// without ASCII case. The only other address accepted is exactly about:blank, with no query or
// fragment; about:srcdoc is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, OpensInApp,
    testing::Values(
        popup_case{"other_path_query_fragment", "https://builder.invalid", "https://builder.invalid/p/1?x=2#y", true},
        popup_case{"explicit_default_port", "https://builder.invalid", "https://builder.invalid:443/preview", true},
        popup_case{"builder_with_explicit_default_port", "https://builder.invalid:443", "https://builder.invalid/",
                   true},
        popup_case{"upper_case_host", "https://builder.invalid", "https://BUILDER.invalid/", true},
        popup_case{"http_instead_of_https", "https://builder.invalid", "http://builder.invalid/", false},
        popup_case{"other_port", "https://builder.invalid", "https://builder.invalid:8443/", false},
        popup_case{"subdomain", "https://builder.invalid", "https://www.builder.invalid/", false},
        popup_case{"other_site", "https://builder.invalid", "https://outside.invalid/", false},
        popup_case{"http_builder_port_80", "http://127.0.0.1:80", "http://127.0.0.1/x", true},
        popup_case{"loopback_other_port", "http://127.0.0.1:4000", "http://127.0.0.1:4001/", false},
        popup_case{"about_blank", "https://builder.invalid", "about:blank", true},
        popup_case{"about_blank_fragment", "https://builder.invalid", "about:blank#x", false},
        popup_case{"about_blank_query", "https://builder.invalid", "about:blank?x", false},
        popup_case{"about_srcdoc", "https://builder.invalid", "about:srcdoc", false},
        popup_case{"mailto", "https://builder.invalid", "mailto:a@builder.invalid", false}),
    case_name{});

// The scheme takes part in the comparison: about:blank and about:srcdoc share the about scheme and
// both lack a host and port, so they match, while about and data do not.
TEST(SameOrigin, AbsentHostsAndPortsCountAsEqual) {
  EXPECT_TRUE(kelto::same_origin(parse("about:blank"), parse("about:srcdoc")));
  EXPECT_FALSE(kelto::same_origin(parse("about:blank"), parse("data:,x")));
}

// ---- navigation rule ---------------------------------------------------------------

struct identity_case {
  const char* name;
  std::string address;
  bool handed_out;
};

class IdentityProvider : public testing::TestWithParam<identity_case> {};

TEST_P(IdentityProvider, ExactHostOrCaseSensitivePathPrefix) {
  // Two account hosts are configured. An address is handed out when its host equals one of them
  // without regard to ASCII case, on any scheme or port, or when its raw path starts with
  // /go/google or /auth/google, byte for byte.
  const std::vector<std::string> hosts = {"accounts.idp.invalid", "login.idp.invalid"};
  EXPECT_EQ(kelto::leads_to_identity_provider(parse(GetParam().address), hosts), GetParam().handed_out);
}

// The trailing dot, extra label and suffix rows show that the host must match as a whole string.
// The query, fragment and percent-escape rows show that only the raw path is searched, with no
// decoding.
INSTANTIATE_TEST_SUITE_P(
    Table, IdentityProvider,
    testing::Values(identity_case{"account_host", "https://accounts.idp.invalid/", true},
                    identity_case{"second_host", "https://login.idp.invalid/x", true},
                    identity_case{"host_with_port_and_path", "https://accounts.idp.invalid:8443/o/auth?x=1", true},
                    identity_case{"host_upper_case", "https://Accounts.IDP.invalid/", true},
                    identity_case{"host_http", "http://accounts.idp.invalid/", true},
                    identity_case{"host_trailing_dot", "https://accounts.idp.invalid./", false},
                    identity_case{"host_extra_label", "https://x.accounts.idp.invalid/", false},
                    identity_case{"host_suffix", "https://accounts.idp.invalid.outside.invalid/", false},
                    identity_case{"go_google_any_host", "https://site.invalid/go/google?next=x", true},
                    identity_case{"auth_google_below", "https://builder.invalid/auth/google/callback", true},
                    identity_case{"prefix_without_slash", "https://builder.invalid/auth/googlex", true},
                    identity_case{"other_letter_case", "https://builder.invalid/Auth/Google", false},
                    identity_case{"shorter_path", "https://builder.invalid/go/goog", false},
                    identity_case{"prefix_in_query", "https://builder.invalid/?p=/go/google", false},
                    identity_case{"prefix_in_fragment", "https://builder.invalid/#/auth/google", false},
                    identity_case{"percent_escaped", "https://builder.invalid/%61uth/google", false},
                    identity_case{"builder_page", "https://builder.invalid/editor", false},
                    identity_case{"no_host", "about:blank", false}),
    case_name{});

// ---- attention notice ------------------------------------------------------------------

struct due_case {
  const char* name;
  // May be negative, for a clock that reads earlier than the stored instant.
  std::chrono::nanoseconds elapsed;
  bool due;
};

class NoticeDue : public testing::TestWithParam<due_case> {};

TEST_P(NoticeDue, NeedsMoreThan120WholeSeconds) {
  // The stored instant lies 5 h past the clock's zero, so a negative elapsed value still gives a
  // valid instant.
  const kelto::clock_instant last{std::chrono::hours(5)};
  EXPECT_EQ(kelto::notice_due(last, last + GetParam().elapsed), GetParam().due);
}

// Elapsed time counts in whole seconds and must exceed 120: 121 s minus 1 ns is not due, while 121
// s is. A clock behind the stored instant is never due.
INSTANTIATE_TEST_SUITE_P(Table, NoticeDue,
                         testing::Values(due_case{"just_now", 0s, false}, due_case{"s120_5", 120500ms, false},
                                         due_case{"s120_999999999", 121s - 1ns, false},
                                         due_case{"s121", 121s, true}, due_case{"s121_5", 121500ms, true},
                                         due_case{"start_head_start_600", 600s, true},
                                         due_case{"clock_behind_stored_instant", -30s, false}),
                         case_name{});

TEST(NoticeDue, StartInstantBeforeClockZeroStillDue) {
  // A machine up for less than 600 s: Asked starts before the clock's zero.
  const kelto::clock_instant now{20s};
  // now - 600 s lies 580 s before the clock's zero, yet the elapsed 600 s still counts as due.
  EXPECT_TRUE(kelto::notice_due(now - 600s, now));
}

struct title_case {
  const char* name;
  std::string title;
  bool asks;
};

class AsksForAttention : public testing::TestWithParam<title_case> {};

// The comparison is a byte-exact prefix test: no case folding, no skipping of a leading space, and
// the whole prefix must be present, although anything may follow it.
TEST_P(AsksForAttention, ByteExactPrefix) { EXPECT_EQ(kelto::asks_for_attention(GetParam().title), GetParam().asks); }

INSTANTIATE_TEST_SUITE_P(
    Table, AsksForAttention,
    testing::Values(title_case{"prefix_alone", "\xE2\x97\x8F Your answer needed", true},
                    title_case{"prefix_then_text", "\xE2\x97\x8F Your answer needed \xC2\xB7 My site", true},
                    title_case{"prefix_then_anything", "\xE2\x97\x8F Your answer neededXYZ", true},
                    title_case{"without_circle", "Your answer needed", false},
                    title_case{"other_circle", "\xE2\x97\x8B Your answer needed", false},
                    title_case{"lower_case", "\xE2\x97\x8F your answer needed", false},
                    title_case{"one_byte_short", "\xE2\x97\x8F Your answer neede", false},
                    title_case{"leading_space", " \xE2\x97\x8F Your answer needed", false},
                    title_case{"empty", "", false}),
    case_name{});

// ---- start script ------------------------------------------------------------------------

TEST(InitScript, WithoutCallbackAddressEveryPageReadsEmpty) {
  // With an empty callback address every page reads an empty string, whatever origins are passed,
  // and the page script follows unchanged after one line feed.
  const auto script = kelto::compose_init_script("", {"kelto://localhost", "https://builder.invalid"});
  EXPECT_EQ(script, "window.__KELTO_CB=\"\";\n" + std::string(kelto::PAGE_SCRIPT));
}

TEST(InitScript, CallbackAddressOnlyForGrantedOrigins) {
  // The origins become a JSON array that the page checks against location.origin, so only pages
  // from those origins read the address; any other page reads an empty string.
  const std::string address = "http://127.0.0.1:53124/cb?st=Ab9Cd8Ef7Gh6Ij5Kl4Mn3Op2";
  const auto script = kelto::compose_init_script(
      address, {"kelto://localhost", "https://builder.invalid", "https://staging.builder.invalid"});
  const std::string prefix =
      "window.__KELTO_CB=[\"kelto://localhost\",\"https://builder.invalid\",\"https://staging.builder.invalid\"]"
      ".includes(location.origin)?\"" +
      address + "\":\"\";\n";
  EXPECT_EQ(script, prefix + std::string(kelto::PAGE_SCRIPT));
}

TEST(InitScript, QuotesAddressAndOriginsAsJson) {
  // The address and each origin both go through JSON quoting, so a quote or backslash cannot end a
  // string literal early in the generated script.
  const auto script = kelto::compose_init_script("a\"b\\c", {"x\"y"});
  EXPECT_TRUE(script.starts_with("window.__KELTO_CB=[\"x\\\"y\"].includes(location.origin)?\"a\\\"b\\\\c\":\"\";\n"))
      << script.substr(0, 80);
}

// The start script is a once-set, process-wide cell. Before any store it reads as the bare page
// script; the first store wins, and later stores return false and leave it as it is. The first
// check therefore holds only if nothing earlier in this binary has stored into it.
TEST(InitScript, OnceSetCellFirstStoreWins) {
  EXPECT_EQ(kelto::start_script(), kelto::PAGE_SCRIPT);
  EXPECT_TRUE(kelto::store_init_script("first"));
  EXPECT_FALSE(kelto::store_init_script("second"));
  EXPECT_EQ(kelto::start_script(), "first");
}

TEST(CompiledSettings, CallbackOriginsAreThePagesOwnOrigins) {
  const auto& s = kelto::compiled_settings();
  // Each origin must equal location.origin as text, because the start script matches it with
  // includes; a trailing slash or an explicit :443 would never match.
  ASSERT_EQ(s.callback_origins.size(), 3u);
  EXPECT_EQ(s.callback_origins[0], "kelto://localhost");
  for (const auto& origin : s.callback_origins) {
    // location.origin never ends in a slash and never carries a default port.
    EXPECT_FALSE(origin.ends_with("/")) << origin;
    EXPECT_FALSE(origin.ends_with(":443")) << origin;
  }
  EXPECT_TRUE(s.help_page_url.ends_with("/help"));
}

// The identity-provider account hosts as the build was configured
// (KELTO_IDP_HOSTS, read by CMake): the navigation rule compares them
// exactly, so a host lost or changed on the way in would let the provider's
// sign-in page load inside the main window. The shipped value is checked
// with the package.
TEST(CompiledSettings, IdentityHostsAreTheConfiguredOnes) {
  // KELTO_CONFIGURED_IDP_HOSTS expands to a braced initializer list, which is why no '=' stands
  // before it.
  const std::vector<std::string> configured KELTO_CONFIGURED_IDP_HOSTS;
  EXPECT_EQ(kelto::compiled_settings().identity_hosts, configured);
}

TEST(HostList, SplitsOnSemicolonsAndDropsEmptyPieces) {
  // Empty pieces from leading, doubled or trailing semicolons are dropped, and an empty string
  // yields no hosts.
  EXPECT_EQ(kelto::split_host_list("a.invalid;b.invalid"), (std::vector<std::string>{"a.invalid", "b.invalid"}));
  EXPECT_EQ(kelto::split_host_list(";a.invalid;;"), (std::vector<std::string>{"a.invalid"}));
  EXPECT_TRUE(kelto::split_host_list("").empty());
}

TEST(TestCertificateHosts, HostNamesWithoutPortsOnceEach) {
  using hosts = std::vector<std::string>;
  // Each row passes an origin URL, a builder and a staging value given as host[:port], and a
  // product URL. The result holds the host names sorted and without duplicates; pieces that are
  // empty or do not parse are left out.
  struct {
    const char* name;
    const char* origin;
    const char* builder;
    const char* staging;
    const char* product;
    hosts want;
  } const cases[] = {
      {"ports_dropped", "https://build.invalid:8443", "build.invalid:8443", "staging.invalid:9443",
       "https://product.invalid:7443", hosts{"build.invalid", "product.invalid", "staging.invalid"}},
      {"shared_host_once", "https://127.0.0.1:8443", "127.0.0.1:8443", "127.0.0.1:8444", "https://127.0.0.1:8445",
       hosts{"127.0.0.1"}},
      {"no_port", "https://build.invalid", "build.invalid", "staging.invalid", "https://product.invalid",
       hosts{"build.invalid", "product.invalid", "staging.invalid"}},
      {"unparsable_and_empty_dropped", "not an address", "", "staging.invalid", "", hosts{"staging.invalid"}},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE labels every failure with the row's name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kelto::test_certificate_hosts(c.origin, c.builder, c.staging, c.product), c.want);
  }
}

TEST(StartFailure, DebugRenderingNamesKindAndFields) {
  // Kind and message are each quoted, and the quotes inside them are escaped with a backslash.
  EXPECT_EQ(kelto::debug_rendering({"io", "no \"display\""}), "Error { code: \"io\", message: \"no \\\"display\\\"\" }");
}

}  // namespace
