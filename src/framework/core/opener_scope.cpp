// The opener's gate: which addresses may leave the app for the desktop, and
// in what form.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

bool is_draft_field_name(std::string_view name) {
  for (auto field : draft_fields)
    if (kelto::equal_ignoring_ascii_case(name, field)) return true;
  return false;
}

// A field name as the mail program reads it: percent-decoded.
bool is_draft_field(std::string_view name) { return is_draft_field_name(kelto::url::percent_decode(name)); }

// The pieces of a mailto: address's part between the '&' that separate its
// header fields, empty ones included.
std::vector<std::string_view> fields_of(std::string_view part) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto end = part.find('&');
    pieces.push_back(part.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    part.remove_prefix(end + 1);
  }
}

// The mailto: address with only the draft's header fields, in their order.
// A ';' inside a kept field goes out escaped: RFC 6068 separates fields with
// '&' only, but a mail program that also splits at ';' would otherwise read
// a field of its own there. A fragment means nothing to a mail draft.
void keep_draft_fields(kelto::url::url& address) {
  address.fragment.reset();
  if (!address.query) return;
  std::string kept;
  for (const std::string_view field : fields_of(*address.query)) {
    if (!is_draft_field(field.substr(0, field.find('=')))) continue;
    if (!kept.empty()) kept.push_back('&');
    for (char c : field) {
      if (c == ';') kept.append("%3B");
      else kept.push_back(c);
    }
  }
  if (kept.empty()) address.query.reset();
  else address.query = std::move(kept);
}

// The serialised mailto: address with '&' and '=' escaped in its addresses
// part (up to the first '?', which starts the fields in a serialisation), as
// RFC 6068 wants them there: some mail programs read a bare '&' there as the
// start of a header field.
std::string escape_address_separators(std::string_view serialised) {
  const auto fields = serialised.find('?');
  std::string out;
  for (std::size_t i = 0; i < serialised.size(); ++i) {
    const char c = serialised[i];
    if (i < fields && c == '&') out.append("%26");
    else if (i < fields && c == '=') out.append("%3D");
    else out.push_back(c);
  }
  return out;
}

// Whether one part of a mailto: address, split at '&', holds a piece
// "name=value" whose name is not a draft field.
bool shows_other_field(std::string_view part) {
  for (const std::string_view piece : fields_of(part)) {
    const auto equals = piece.find('=');
    if (equals != std::string_view::npos && !is_draft_field_name(piece.substr(0, equals))) return true;
  }
  return false;
}

// Some widely used mail programs percent-decode the whole address first and
// split it after: at the first '?', then at '&', and some split the addresses
// part at '&' too. Read that way, an escaped "%26attach%3D..." inside a kept
// field, or an escaped "%3F" in the addresses part, makes a field of its own.
// Whether the outgoing address shows such a reader a field, with a value,
// that is not a draft field. The text is decoded once, as those programs do.
bool decoded_shows_other_field(std::string_view outgoing) {
  const std::string decoded = kelto::url::percent_decode(outgoing.substr(outgoing.find(':') + 1));
  const std::string_view text = decoded;
  const auto fields = text.find('?');
  if (shows_other_field(text.substr(0, fields))) return true;
  return fields != std::string_view::npos && shows_other_field(text.substr(fields + 1));
}

// The text to hand out for `given`, whose outgoing serialisation is
// `outgoing`: the caller's own text when it is that serialisation byte for
// byte, or, for a bare origin (`parsed`), that serialisation without the
// root path "/" that the parser adds ("https://build.kelto.ai" for
// "https://build.kelto.ai/"), so an address compiled into the app leaves as
// written. Any other text, one that the parser or this gate had to change,
// leaves as they made it.
std::string outgoing_text(std::string_view given, const kelto::url::url& parsed, std::string outgoing) {
  const bool bare_origin = parsed.is_special() && !parsed.has_opaque_path && parsed.pathname() == "/" &&
                           !parsed.query && !parsed.fragment;
  if (bare_origin && outgoing.size() == given.size() + 1 && outgoing.starts_with(given) && outgoing.back() == '/')
    return std::string(given);
  return outgoing;
}

}  // namespace

std::optional<std::string> opener_outgoing_address(const ManifestTable& manifests, std::string_view address) {
  auto parsed = kelto::url::parse_url(address);
  if (!parsed) return std::nullopt;
  if (!in_scope(manifests, parsed->href())) return std::nullopt;
  std::string outgoing;
  if (parsed->scheme == "mailto") {
    keep_draft_fields(*parsed);
    outgoing = escape_address_separators(parsed->href());
    if (decoded_shows_other_field(outgoing)) return std::nullopt;
  } else {
    outgoing = parsed->href();
  }
  return outgoing_text(address, *parsed, std::move(outgoing));
}

}  // namespace fw
