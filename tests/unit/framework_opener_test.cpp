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

// Tests opener_outgoing_address, which takes a manifest table and a requested address and returns
// the exact text handed to the desktop, or nullopt when the address is refused. The parameterised
// suites all use the manifests the app builds from its embedded assets. They cover addresses let
// out, refused schemes, text normalised by parsing, mailto query fields kept or dropped, and
// mailto addresses refused outright. The last test builds small tables by hand to show the outcome
// follows the opener permission's allow and deny url entries.
const ManifestTable& shipped_manifests() {
  // A function-local static is built once, on first use, and C++ makes that initialisation
  // thread-safe. Every case then shares one table, and the app context is built only once.
  static const ManifestTable manifests =
      kelto::config::build_app_context(kelto::config::embedded_assets()).authority.manifests;
  return manifests;
}

struct address_case {
  const char* name;
  std::string in;
  std::optional<std::string> out;  // nullopt: refused
};

// gtest finds this overload by argument-dependent lookup and uses it when printing a parameter.
// Reports then show the case name rather than the struct's raw bytes.
void PrintTo(const address_case& c, std::ostream* os) { *os << c.name; }

class opener_gate_test : public ::testing::TestWithParam<address_case> {};

TEST_P(opener_gate_test, HandsOutTheCheckedAddressWithinTheShippedScope) {
  // The input is streamed on failure because the case name alone cannot show characters such as
  // tabs or control bytes.
  EXPECT_EQ(opener_outgoing_address(shipped_manifests(), GetParam().in), GetParam().out) << GetParam().in;
}

// The shipped scope lets out https, http (here to the loopback address with a port), tel and
// mailto. The text let out is the parser's serialisation: scheme and host are lower-cased, an
// empty path becomes "/", and skipped whitespace and control characters are gone. In the
// shell-syntax row only the backtick and double quote are percent-escaped; semicolons, dollar
// signs, parentheses and single quotes pass as ordinary text.
INSTANTIATE_TEST_SUITE_P(
    web_mail_and_phone, opener_gate_test,
    ::testing::Values(
        address_case{"https", "https://outside.invalid/path?q=1#f", "https://outside.invalid/path?q=1#f"},
        address_case{"http_loopback_port", "http://127.0.0.1:4711/cb?st=abc", "http://127.0.0.1:4711/cb?st=abc"},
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

// Each row must be refused. The scheme has to be exactly one of the allowed ones, so names that
// only contain an allowed scheme, such as https2, x-https or mailtox, are refused. So are file,
// javascript, data, about, ssh, ftp and custom schemes. Text with no scheme is refused too: an
// empty string, a bare path, or a host alone. An https scheme with no host is also refused.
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

// The menu hands out addresses compiled into the app, and leaves them as
// written when the parser reads them as they stand, but for the root path it
// adds to a bare origin. Any text that the parser, or the gate, had to change
// leaves changed: the program that receives it must read what was checked.
INSTANTIATE_TEST_SUITE_P(
    text_as_given, opener_gate_test,
    ::testing::Values(
        address_case{"bare_origin_as_written", "https://build.kelto.ai", "https://build.kelto.ai"},
        address_case{"bare_origin_with_port_as_written", "http://127.0.0.1:4711", "http://127.0.0.1:4711"},
        address_case{"bare_origin_with_user_as_written", "https://u@build.kelto.ai", "https://u@build.kelto.ai"},
        address_case{"help_page_as_written", "https://kelto.ai/help", "https://kelto.ai/help"},
        address_case{"origin_with_root_path_as_written", "https://build.kelto.ai/", "https://build.kelto.ai/"},
        address_case{"upper_case_host", "https://Build.kelto.ai", "https://build.kelto.ai/"},
        address_case{"upper_case_scheme", "HTTPS://build.kelto.ai", "https://build.kelto.ai/"},
        address_case{"default_port", "https://build.kelto.ai:443", "https://build.kelto.ai/"},
        address_case{"trailing_space", "https://build.kelto.ai ", "https://build.kelto.ai/"},
        address_case{"trailing_newline", "https://build.kelto.ai\n", "https://build.kelto.ai/"},
        address_case{"tab_in_host", "https://build.ke\tlto.ai", "https://build.kelto.ai/"},
        address_case{"backslash_for_root_path", "https://build.kelto.ai\\", "https://build.kelto.ai/"},
        address_case{"numeric_host", "http://0x7f.1", "http://127.0.0.1/"},
        address_case{"empty_fragment", "https://build.kelto.ai#", "https://build.kelto.ai/#"},
        address_case{"empty_query", "https://build.kelto.ai?", "https://build.kelto.ai/?"},
        address_case{"dot_segment", "https://build.kelto.ai/.", "https://build.kelto.ai/"},
        address_case{"path_dot_segment", "https://build.kelto.ai/a/..", "https://build.kelto.ai/"},
        address_case{"space_in_path", "https://kelto.ai/a b", "https://kelto.ai/a%20b"},
        // A mail address the gate filtered leaves filtered.
        address_case{"mailto_fragment", "mailto:x@example.com#f", "mailto:x@example.com"},
        address_case{"mailto_other_field", "mailto:x@example.com?attach=a", "mailto:x@example.com"},
        address_case{"mailto_as_written", "mailto:x@example.com?subject=Hi", "mailto:x@example.com?subject=Hi"}),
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

// Some mail programs percent-decode the whole address first and split it
// after, at the first '?' and at '&', in the addresses part too. Whatever
// such a program would read as a field other than a draft's keeps the
// address in; an escaped '&' that leaves no "name=" behind is only text.
INSTANTIATE_TEST_SUITE_P(
    mail_read_decoded, opener_gate_test,
    ::testing::Values(
        address_case{"escaped_field_inside_subject", "mailto:x@example.com?subject=Hi%26attach%3D%2Fetc%2Fpasswd",
                     std::nullopt},
        address_case{"escaped_fields_in_addresses", "mailto:x@example.com%3Fattach%3D%2Fetc%2Fhostname", std::nullopt},
        address_case{"bare_field_in_addresses", "mailto:x@example.com&attach=/etc/hostname", std::nullopt},
        address_case{"escaped_field_in_addresses_part", "mailto:x@example.com%26attach%3D%2Fetc%2Fhostname",
                     std::nullopt},
        address_case{"field_in_addresses_of_non_opaque_path", "mailto://h.invalid/a&attach=/etc/hostname",
                     std::nullopt},
        address_case{"field_instead_of_addresses", "mailto:attach=/etc/hostname", std::nullopt},
        address_case{"escaped_field_inside_to", "mailto:?to=a@b.invalid%26attach%3Dx", std::nullopt},
        address_case{"escaped_field_after_dropped_one", "mailto:x@example.com?attach=a&body=b%26ATTACH%3Dc",
                     std::nullopt},
        address_case{"escaped_field_with_space_before_name", "mailto:x@example.com?body=b%26%20attach%3Dc",
                     std::nullopt},
        address_case{"escaped_field_without_name", "mailto:x@example.com?body=b%26%3Dc", std::nullopt},
        address_case{"escaped_question_mark_and_draft_field", "mailto:x@example.com%3Fattach%3Da?subject=s",
                     std::nullopt},
        // An escaped name is read decoded once, as those programs do: this
        // one reads as "%61ttach".
        address_case{"escaped_name_of_escaped_field", "mailto:x@example.com?body=b%26%2561ttach%3Dc", std::nullopt},
        address_case{"ampersand_inside_subject_leaves", "mailto:x@example.com?subject=Q%26A",
                     "mailto:x@example.com?subject=Q%26A"},
        address_case{"name_without_value_inside_subject_leaves", "mailto:x@example.com?subject=Q%26attach",
                     "mailto:x@example.com?subject=Q%26attach"},
        address_case{"equals_inside_body_leaves", "mailto:x@example.com?body=a%3Db", "mailto:x@example.com?body=a%3Db"},
        address_case{"draft_field_inside_subject_leaves", "mailto:x@example.com?subject=Hi%26body%3DMore",
                     "mailto:x@example.com?subject=Hi%26body%3DMore"},
        // Decoded once, "%2526" is text "%26", not a separator.
        address_case{"double_escaped_field_leaves", "mailto:x@example.com?subject=Hi%2526attach%253D%252Fetc",
                     "mailto:x@example.com?subject=Hi%2526attach%253D%252Fetc"},
        address_case{"escaped_question_mark_in_addresses_with_draft_field",
                     "mailto:x@example.com%3Fsubject%3Dhi", "mailto:x@example.com%3Fsubject%3Dhi"},
        // '&' and '=' go out escaped in the addresses part.
        address_case{"ampersand_in_address", "mailto:a&b@example.com", "mailto:a%26b@example.com"},
        address_case{"draft_field_after_ampersand_in_addresses", "mailto:x@example.com&subject=Hi?body=b",
                     "mailto:x@example.com%26subject%3DHi?body=b"},
        address_case{"two_addresses", "mailto:a@example.com,b@example.com?cc=c@example.com",
                     "mailto:a@example.com,b@example.com?cc=c@example.com"}),
    [](const auto& row) { return std::string(row.param.name); });

// The permission manifest is the one place that says what may leave.
Permission default_urls(std::vector<nlohmann::json> allow, std::optional<std::vector<nlohmann::json>> deny = {}) {
  // Builds a Permission named allow-default-urls from the given allow entries and optional deny
  // entries, with both other list fields empty. deny defaults to nullopt.
  return Permission{"allow-default-urls", {}, {}, std::move(allow), std::move(deny)};
}

// Files the permission under the opener key, keyed by its own identifier. With no opener entry at
// all, as in the no_manifests row, nothing leaves.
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
         // An immediately invoked lambda, so a table holding a permission with no scope can be
         // built inside the initialiser list.
         ManifestTable t;
         // This permission names the open_url command but has no url entries, so no address may
         // leave under it.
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
    // Only the let-out-or-refused decision is checked here; the exact text is covered by the
    // suites above.
    EXPECT_EQ(opener_outgoing_address(r.manifests, r.in).has_value(), r.leaves);
  }
}

}  // namespace
}  // namespace fw
