// URL Pattern: canonicalization of component values (https://urlpattern.spec.whatwg.org/#canon),
// through the URL parser with a state override.

#include <string>

#include "internal.hpp"
#include "kelto/ascii.hpp"

#include "pattern_internal.hpp"

namespace kelto::url::pattern_detail {

namespace {

// Provides a special (https) record with a host and one empty path segment, used as context for
// state-override parses that need a host.
url dummy_url() {
  url u;
  u.scheme = "https";
  u.host = "dummy.invalid";
  u.path = {""};
  return u;
}

}  // namespace

result<std::string> canonicalize_protocol(std::string_view value) {
  // As in every canonicalizer here, empty input yields "" without any parsing.
  if (value.empty()) return std::string();
  // The parser checks the scheme and lowercases it, so "HTTPS" gives "https"; text that cannot
  // form a scheme makes the parse fail.
  auto parsed = parse_url(std::string(value) + "://dummy.invalid/");
  if (!parsed) return type_error("invalid protocol '" + std::string(value) + "'");
  return parsed->scheme;
}

result<std::string> canonicalize_username(std::string_view value) {
  if (value.empty()) return std::string();
  return detail::percent_encode(value, detail::encode_set::userinfo);
}

result<std::string> canonicalize_password(std::string_view value) { return canonicalize_username(value); }

result<std::string> canonicalize_hostname(std::string_view value) {
  if (value.empty()) return std::string();
  // The hostname state stops quietly at a ':' (the port's start); in a
  // hostname pattern that text would be lost, so it is an error.
  int brackets = 0;
  // Colons are allowed only inside brackets, so "[::1]" passes while "a:b" is rejected.
  for (char c : value) {
    if (c == '[') ++brackets;
    if (c == ']') --brackets;
    if (c == ':' && brackets <= 0) return type_error("invalid hostname '" + std::string(value) + "'");
  }
  url u = dummy_url();
  if (!detail::parse_with_override(value, u, detail::state::hostname))
    return type_error("invalid hostname '" + std::string(value) + "'");
  return u.host.value_or("");
}

result<std::string> canonicalize_ipv6_hostname(std::string_view value) {
  std::string out;
  // Only hex digits, brackets and colons are accepted, and they are lowercased (for example
  // "[::ABCD]" becomes "[::abcd]"); the address structure itself is not validated.
  for (char c : value) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '[' && c != ']' && c != ':') return type_error("invalid IPv6 hostname '" + std::string(value) + "'");
    out.push_back(kelto::ascii_lower(c));
  }
  return out;
}

result<std::string> canonicalize_port_for(std::string_view value, std::optional<std::string_view> protocol) {
  if (value.empty()) return std::string();
  // A non-special dummy, so that no port counts as a default one unless the
  // protocol says so.
  url u = dummy_url();
  u.scheme = protocol ? std::string(*protocol) : "fake";
  if (!detail::parse_with_override(value, u, detail::state::port))
    return type_error("invalid port '" + std::string(value) + "'");
  // A port that comes back absent, including a default port the override dropped, gives "".
  return u.port ? std::to_string(*u.port) : std::string();
}

result<std::string> canonicalize_port(std::string_view value) { return canonicalize_port_for(value, std::nullopt); }

result<std::string> canonicalize_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  const bool leading_slash = value.front() == '/';
  // Relative text gets "/-" prepended so the path-start state parses it as a path, and the two
  // characters are cut off afterwards. For example, "a b" becomes "/-a%20b" and then "a%20b". A
  // leading ".." joins the "-.." segment instead of being resolved.
  std::string modified = leading_slash ? std::string(value) : "/-" + std::string(value);
  url u = dummy_url();
  // The path is cleared so that the serialized result contains only the parsed segments.
  u.path.clear();
  if (!detail::parse_with_override(modified, u, detail::state::path_start))
    return type_error("invalid pathname '" + std::string(value) + "'");
  std::string out = u.pathname();
  if (!leading_slash) out.erase(0, 2);
  return out;
}

result<std::string> canonicalize_opaque_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  // This is a bare record marked opaque, so the opaque-path state encodes the text in place.
  url u;
  u.has_opaque_path = true;
  if (!detail::parse_with_override(value, u, detail::state::opaque_path))
    return type_error("invalid pathname '" + std::string(value) + "'");
  return u.pathname();
}

result<std::string> canonicalize_search(std::string_view value) {
  if (value.empty()) return std::string();
  url u;
  // An empty query is set first so that the query state has a string to append to.
  u.query = std::string();
  if (!detail::parse_with_override(value, u, detail::state::query))
    return type_error("invalid search '" + std::string(value) + "'");
  return u.query.value_or("");
}

result<std::string> canonicalize_hash(std::string_view value) {
  if (value.empty()) return std::string();
  url u;
  // An empty fragment is set first so that the fragment state has a string to append to.
  u.fragment = std::string();
  if (!detail::parse_with_override(value, u, detail::state::fragment))
    return type_error("invalid hash '" + std::string(value) + "'");
  return u.fragment.value_or("");
}

}  // namespace kelto::url::pattern_detail
