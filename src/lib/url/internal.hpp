#pragma once
// Shared pieces of the URL library that are not public API: percent-encode
// sets (https://url.spec.whatwg.org/#percent-encoded-bytes), the host parser
// and the basic URL parser with a state override.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelto/result.hpp"
#include "kelto/url/url.hpp"

namespace kelto::url::detail {

// https://url.spec.whatwg.org/#percent-encoded-bytes
enum class encode_set : std::uint8_t {
  c0_control = 1,
  fragment = 2,
  query = 4,
  special_query = 8,
  path = 16,
  userinfo = 32,
  component = 64,
  form = 128,  // application/x-www-form-urlencoded
};

bool in_encode_set(unsigned char c, encode_set set) noexcept;

// Appends `c` to `out`, percent-encoded when in `set` (bytes of a UTF-8
// sequence are all >= 0x80, in every set, so byte-wise encoding equals the
// standard's code-point-wise "UTF-8 percent-encode").
inline void append_encoded(std::string& out, unsigned char c, encode_set set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  if (in_encode_set(c, set)) {
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}
void append_encoded(std::string& out, std::string_view s, encode_set set);
std::string percent_encode(std::string_view s, encode_set set);
using ::kelto::url::percent_decode;

// https://url.spec.whatwg.org/#concept-host-parser; the serialized host.
result<std::string> parse_host(std::string_view input, bool is_opaque);

// States of https://url.spec.whatwg.org/#concept-basic-url-parser that can be
// used as a state override.
enum class state : std::uint8_t {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  hostname,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// The basic URL parser run on an existing record with a state override.
// Returns false on failure ("return failure"); `u` may have been partly
// changed in that case only where the standard changes it too.
bool parse_with_override(std::string_view input, url& u, state override_state);

// https://url.spec.whatwg.org/#special-scheme
inline constexpr std::array<std::string_view, 6> k_special_schemes = {"ftp", "file", "http", "https", "ws", "wss"};
bool is_special_scheme(std::string_view scheme) noexcept;

}  // namespace kelto::url::detail
