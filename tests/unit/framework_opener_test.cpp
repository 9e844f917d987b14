// The opener's gate: which addresses the opener hands to the desktop, and
// the text that leaves for each.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "framework/plugins.hpp"
#include "kelto/app_context.hpp"

namespace fw {
namespace {

const ManifestTable& shipped_manifests() {
  static const ManifestTable manifests =
      kelto::config::build_app_context(kelto::config::embedded_assets()).authority.manifests;
  return manifests;
}

struct address_case {
  const char* name;
  std::string in;
  std::optional<std::string> out;  // nullopt: refused
};

void PrintTo(const address_case& c, std::ostream* os) { *os << c.name; }

class opener_gate_test : public ::testing::TestWithParam<address_case> {};

TEST_P(opener_gate_test, HandsOutTheParsedAddressWithinTheShippedScope) {
  EXPECT_EQ(opener_outgoing_address(shipped_manifests(), GetParam().in), GetParam().out) << GetParam().in;
}

INSTANTIATE_TEST_SUITE_P(
    web_mail_and_phone, opener_gate_test,
    ::testing::Values(
        address_case{"https", "https://outside.invalid/path?q=1#f", "https://outside.invalid/path?q=1#f"},
        address_case{"http_loopback_port", "http://127.0.0.1:4711/cb?st=abc", "http://127.0.0.1:4711/cb?st=abc"},
        // The menu hands the compiled-in origin over as written.
        address_case{"origin_without_path", "https://build.kelto.ai", "https://build.kelto.ai/"},
        address_case{"upper_case_scheme_and_host", "HTTPS://Outside.INVALID", "https://outside.invalid/"},
        address_case{"tel", "tel:+15550100", "tel:+15550100"},
        address_case{"mailto", "mailto:someone@outside.invalid?subject=Hello", "mailto:someone@outside.invalid?subject=Hello"},
        address_case{"mailto_with_space", "mailto:Some One <someone@outside.invalid>",
                     "mailto:Some One <someone@outside.invalid>"},
        // The parser skips these characters, the desktop's launcher would
        // not; it is handed what the parser read.
        address_case{"leading_space", " https://outside.invalid/", "https://outside.invalid/"},
        address_case{"leading_control", std::string("\x01https://outside.invalid/"), "https://outside.invalid/"},
        address_case{"tab_inside_scheme", "ht\ttps://outside.invalid/", "https://outside.invalid/"},
        address_case{"newline_before_colon", "https\n://outside.invalid/", "https://outside.invalid/"},
        address_case{"shell_syntax_stays_text", "https://outside.invalid/a;b$(x)`id`'\"",
                     "https://outside.invalid/a;b$(x)%60id%60'%22"},
        // Only mail addresses lose query fields.
        address_case{"web_query_untouched", "https://outside.invalid/?attach=/etc/passwd",
                     "https://outside.invalid/?attach=/etc/passwd"}),
    [](const auto& row) { return std::string(row.param.name); });

INSTANTIATE_TEST_SUITE_P(
    other_schemes, opener_gate_test,
    ::testing::Values(
        // What a frame of another origin asked the app to start.
        address_case{"custom_scheme", "x-custom:payload", std::nullopt},
        address_case{"custom_scheme_with_google_path", "x-custom://h/go/google", std::nullopt},
        address_case{"ssh", "ssh://host/", std::nullopt},
        address_case{"local_file", "file:///etc/hostname", std::nullopt},
        address_case{"ftp", "ftp://outside.invalid/f", std::nullopt},
        address_case{"javascript", "javascript:alert(1)", std::nullopt},
        address_case{"data", "data:text/html,<b>x</b>", std::nullopt},
        address_case{"about", "about:blank", std::nullopt},
        address_case{"scheme_with_suffix", "https2://outside.invalid/", std::nullopt},
        address_case{"scheme_with_prefix", "x-https://outside.invalid/", std::nullopt},
        address_case{"mailto_lookalike", "mailtox:someone@outside.invalid", std::nullopt},
        address_case{"empty", "", std::nullopt},
        address_case{"relative_path", "/pricing", std::nullopt},
        address_case{"host_without_scheme", "outside.invalid/x", std::nullopt},
        address_case{"web_scheme_without_host", "https:", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

// A mail draft, and nothing a mail program would do beyond it.
INSTANTIATE_TEST_SUITE_P(
    mail_draft_fields, opener_gate_test,
    ::testing::Values(
        address_case{"attach_dropped", "mailto:x@example.com?attach=/home/u/.ssh/id_rsa", "mailto:x@example.com"},
        address_case{"other_fields_dropped_draft_fields_kept_in_order",
                     "mailto:x@example.com?subject=Hi&attach=/etc/passwd&attachment=a&file=f&body=Text",
                     "mailto:x@example.com?subject=Hi&body=Text"},
        address_case{"all_draft_fields_in_any_case",
                     "mailto:x@example.com?To=a@b.invalid&CC=c@d.invalid&bcc=e@f.invalid&Subject=S&BODY=B"
                     "&In-Reply-To=%3Cid@h.invalid%3E",
                     "mailto:x@example.com?To=a@b.invalid&CC=c@d.invalid&bcc=e@f.invalid&Subject=S&BODY=B"
                     "&In-Reply-To=%3Cid@h.invalid%3E"},
        address_case{"upper_case_attach_dropped", "mailto:x@example.com?ATTACH=/etc/passwd&subject=s",
                     "mailto:x@example.com?subject=s"},
        // A mail program reads the name percent-decoded.
        address_case{"encoded_attach_dropped", "mailto:x@example.com?%61ttach=/etc/passwd&%73ubject=s",
                     "mailto:x@example.com?%73ubject=s"},
        address_case{"lookalike_names_dropped", "mailto:x@example.com?subject2=a&xbody=b&reply-to=c",
                     "mailto:x@example.com"},
        address_case{"name_without_value_kept", "mailto:x@example.com?subject", "mailto:x@example.com?subject"},
        address_case{"empty_fields_dropped", "mailto:x@example.com?&&subject=s&", "mailto:x@example.com?subject=s"},
        // Were ';' left bare, a program that also splits there would read
        // an attach field.
        address_case{"semicolon_inside_a_field_escaped", "mailto:x@example.com?subject=a;attach=/etc/passwd",
                     "mailto:x@example.com?subject=a%3Battach=/etc/passwd"},
        address_case{"fragment_dropped", "mailto:x@example.com?subject=s#attach=/etc/passwd",
                     "mailto:x@example.com?subject=s"},
        address_case{"upper_case_scheme", "MAILTO:x@example.com?attach=a&body=b", "mailto:x@example.com?body=b"},
        address_case{"no_address_only_fields", "mailto:?to=x@example.com&attach=a", "mailto:?to=x@example.com"}),
    [](const auto& row) { return std::string(row.param.name); });

// The permission manifest is the one place that says what may leave.
Permission default_urls(std::vector<nlohmann::json> allow, std::optional<std::vector<nlohmann::json>> deny = {}) {
  return Permission{"allow-default-urls", {}, {}, std::move(allow), std::move(deny)};
}

ManifestTable opener_manifest(Permission p) {
  ManifestTable t;
  t["opener"].permissions.emplace(p.identifier, p);
  return t;
}

TEST(OpenerGate, FollowsTheScopeOfTheManifestItIsGiven) {
  const nlohmann::json https = {{"url", "https://*"}};
  struct row {
    const char* name;
    ManifestTable manifests;
    std::string in;
    bool leaves;
  };
  const std::vector<row> rows{
      {"no_manifests", {}, "https://outside.invalid/", false},
      {"opener_manifest_without_scope", [] {
         ManifestTable t;
         t["opener"].permissions.emplace("allow-open-url", Permission{"allow-open-url", {"open_url"}, {}, {}, {}});
         return t;
       }(), "https://outside.invalid/", false},
      {"scope_of_https_only_https", opener_manifest(default_urls({https})), "https://outside.invalid/", true},
      {"scope_of_https_only_http", opener_manifest(default_urls({https})), "http://outside.invalid/", false},
      {"scope_of_https_only_mailto", opener_manifest(default_urls({https})), "mailto:x@outside.invalid", false},
      // The entry matches the whole serialised address.
      {"entry_with_host", opener_manifest(default_urls({{{"url", "https://outside.invalid/*"}}})),
       "HTTPS://OUTSIDE.invalid/a", true},
      {"entry_with_host_other_host", opener_manifest(default_urls({{{"url", "https://outside.invalid/*"}}})),
       "https://outside.invalid.example/a", false},
      {"denied_entry_wins", opener_manifest(default_urls({https}, std::vector<nlohmann::json>{
                                                                      {{"url", "https://blocked.invalid/*"}}})),
       "https://blocked.invalid/x", false},
      {"denied_entry_other_host", opener_manifest(default_urls({https}, std::vector<nlohmann::json>{
                                                                            {{"url", "https://blocked.invalid/*"}}})),
       "https://outside.invalid/x", true},
      {"entries_of_another_form_match_nothing",
       opener_manifest(default_urls({"https://*", {{"url", 1}}, {{"href", "https://*"}}})),
       "https://outside.invalid/", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(opener_outgoing_address(r.manifests, r.in).has_value(), r.leaves);
  }
}

}  // namespace
}  // namespace fw
