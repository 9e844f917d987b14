// The opener's gate: which addresses may leave the app for the desktop, and
// in what form.

#include <optional>
#include <string>
#include <string_view>

#include "framework/plugins.hpp"
#include "kelto/ascii.hpp"
#include "kelto/glob.hpp"
#include "kelto/url/url.hpp"

namespace fw {

namespace {

// Where the permission manifest keeps the opener's url scope.
constexpr std::string_view opener_manifest_key = "opener";
constexpr std::string_view default_urls_permission = "allow-default-urls";

// The header fields of RFC 6068 that make up a mail draft. Any other field
// (attach, attachment, file, ...) is one that some mail programs act on
// beyond the draft: attaching a local file to it, for one.
constexpr std::string_view draft_fields[] = {"to", "cc", "bcc", "subject", "body", "in-reply-to"};

// Whether one scope entry ({"url": <glob>}) matches the serialised address.
bool entry_matches(const nlohmann::json& entry, std::string_view address) {
  if (!entry.is_object()) return false;
  const auto url = entry.find("url");
  if (url == entry.end() || !url->is_string()) return false;
  return kelto::glob_match(url->get_ref<const std::string&>(), address);
}

bool any_entry_matches(const std::optional<std::vector<nlohmann::json>>& entries, std::string_view address) {
  if (!entries) return false;
  for (const auto& entry : *entries)
    if (entry_matches(entry, address)) return true;
  return false;
}

bool in_scope(const ManifestTable& manifests, std::string_view address) {
  const auto manifest = manifests.find(std::string(opener_manifest_key));
  if (manifest == manifests.end()) return false;
  const auto permission = manifest->second.permissions.find(std::string(default_urls_permission));
  if (permission == manifest->second.permissions.end()) return false;
  return any_entry_matches(permission->second.scope_allow, address) &&
         !any_entry_matches(permission->second.scope_deny, address);
}

bool is_draft_field(std::string_view name) {
  // The name as the mail program reads it: percent-decoded.
  const std::string decoded = kelto::url::percent_decode(name);
  for (auto field : draft_fields)
    if (kelto::equal_ignoring_ascii_case(decoded, field)) return true;
  return false;
}

// The mailto: address with only the draft's header fields, in their order.
// A ';' inside a kept field goes out escaped: RFC 6068 separates fields with
// '&' only, but a mail program that also splits at ';' would otherwise read
// a field of its own there. A fragment means nothing to a mail draft.
void keep_draft_fields(kelto::url::url& address) {
  address.fragment.reset();
  if (!address.query) return;
  std::string kept;
  std::string_view rest = *address.query;
  while (true) {
    const auto end = rest.find('&');
    const std::string_view field = rest.substr(0, end);
    if (is_draft_field(field.substr(0, field.find('=')))) {
      if (!kept.empty()) kept.push_back('&');
      for (char c : field) {
        if (c == ';') kept.append("%3B");
        else kept.push_back(c);
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (kept.empty()) address.query.reset();
  else address.query = std::move(kept);
}

}  // namespace

std::optional<std::string> opener_outgoing_address(const ManifestTable& manifests, std::string_view address) {
  auto parsed = kelto::url::parse_url(address);
  if (!parsed) return std::nullopt;
  if (!in_scope(manifests, parsed->href())) return std::nullopt;
  if (parsed->scheme == "mailto") keep_draft_fields(*parsed);
  return parsed->href();
}

}  // namespace fw
