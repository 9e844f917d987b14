#pragma once
// WHATWG URL Standard (https://url.spec.whatwg.org/): the basic URL parser,
// the serializer, origins and the query/fragment setters.
//
// Input is UTF-8 (ill-formed sequences count as U+FFFD, as the standard's
// decoding does). No exceptions: failures come back as kelto::error with code
// "url" and a message "invalid URL: <what> (<validation error name>)", e.g.
// "invalid URL: missing scheme (missing-scheme-non-relative-URL)".
// Records are plain values; every function here is safe to call from any
// thread on distinct records, and on a shared record that nobody mutates.
// Domains go through ICU's UTS #46 (Unicode 15.0 data in ICU 72) with the
// later mapping table's changes applied first; ASCII domains are lowercased
// without UTS #46 processing, as the current standard's data expects.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto/result.hpp"

namespace kelto::url {

// A parsed URL record. Fields hold the standard's URL record; read them
// through url_parts() or the accessors below.
class url {
 public:
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialized host (IPv6 in brackets)
  std::optional<std::uint16_t> port;
  bool has_opaque_path = false;
  std::string opaque_path;            // when has_opaque_path
  std::vector<std::string> path;      // otherwise: the segments
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The URL serializer; `exclude_fragment` leaves the fragment out.
  std::string href(bool exclude_fragment = false) const;
  // The serialized path ("/a/b", or the opaque path).
  std::string pathname() const;
  // ASCII serialization of the origin: "scheme://host[:port]" for tuple
  // origins (default port elided), "null" for opaque ones.
  std::string origin() const;
  bool is_special() const;

  friend bool operator==(const url& a, const url& b) { return a.href() == b.href(); }
};

// The default port of a special scheme (http 80, https 443, ws 80, wss 443,
// ftp 21), or nullopt.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The basic URL parser with no state override. `base` may be null.
[[nodiscard]] result<url> parse_url(std::string_view input, const url* base = nullptr);

struct parts {
  std::string scheme;                // lower case, without ':'
  std::string username;
  std::string password;
  std::optional<std::string> host;   // as serialized (lower case for special schemes), no port
  std::optional<std::uint16_t> port; // explicit non-default port only
  std::string path;                  // serialized path, percent-escapes kept
  std::optional<std::string> query;  // without '?'
  std::optional<std::string> fragment;  // without '#'
};

parts url_parts(const url& u);

// The URL Standard's query and fragment setters (URL API `search`/`hash`
// semantics on the record): nullopt removes the component; otherwise the text
// (a leading '?' / '#' is not stripped here) is percent-encoded with the
// right encode set and stored.
void set_url_query(url& u, std::optional<std::string_view> query);
void set_url_fragment(url& u, std::optional<std::string_view> fragment);

// The URL API's getters and setters (https://url.spec.whatwg.org/#api) on a
// record. Setters return false, leaving `u` unchanged, where the API would
// throw or do nothing; set_search/set_hash strip one leading '?'/'#' and clear
// the component on empty input, as the API does.
namespace api {
std::string protocol(const url& u);  // "https:"
std::string host(const url& u);      // host[:port]
std::string hostname(const url& u);
std::string port(const url& u);
std::string search(const url& u);  // "" or "?query"
std::string hash(const url& u);    // "" or "#fragment"

[[nodiscard]] result<void> set_href(url& u, std::string_view value);
bool set_protocol(url& u, std::string_view value);
bool set_username(url& u, std::string_view value);
bool set_password(url& u, std::string_view value);
bool set_host(url& u, std::string_view value);
bool set_hostname(url& u, std::string_view value);
bool set_port(url& u, std::string_view value);
bool set_pathname(url& u, std::string_view value);
void set_search(url& u, std::string_view value);
void set_hash(url& u, std::string_view value);
}  // namespace api

// UTS #46 domain to ASCII with the URL Standard's checks (beStrict false).
[[nodiscard]] result<std::string> domain_to_ascii(std::string_view domain);

// The URL Standard's percent-decode: every "%" followed by two hex digits
// becomes that byte; anything else is kept as it is.
std::string percent_decode(std::string_view s);

}  // namespace kelto::url
