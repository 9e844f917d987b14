// Percent-encoding and percent-decoding
// (https://url.spec.whatwg.org/#percent-encoded-bytes).

#include <array>

#include "internal.hpp"

namespace kelto::url::detail {

namespace {

// Converts an encode_set to its mask; the table only works if each enumerator is a distinct single
// bit that fits in a byte.
constexpr std::uint8_t bit(encode_set s) { return static_cast<std::uint8_t>(s); }

// One byte per input byte: the bits of every encode set that contains it.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    // c0 here also covers 0x7f and every byte above it, so the bytes of non-ASCII UTF-8 fall into
    // every set.
    bool c0 = c < 0x20 || c > 0x7e;
    bool fragment = c0 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    bool query = c0 || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    bool special_query = query || c == '\'';
    // The sets nest: query lies within special_query and within path, path within userinfo,
    // userinfo within component, and component within form. fragment shares only the c0 base with
    // them.
    bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    // The '[' to '^' range takes '[', '\\', ']' and '^'.
    bool userinfo = path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
                    c == '|';
    // The '$' to '&' range covers '$', '%' and '&'.
    bool component = userinfo || (c >= '$' && c <= '&') || c == '+' || c == ',';
    bool form = component || c == '!' || (c >= '\'' && c <= ')') || c == '~';
    std::uint8_t v = 0;
    if (c0) v |= bit(encode_set::c0_control);
    if (fragment) v |= bit(encode_set::fragment);
    if (query) v |= bit(encode_set::query);
    if (special_query) v |= bit(encode_set::special_query);
    if (path) v |= bit(encode_set::path);
    if (userinfo) v |= bit(encode_set::userinfo);
    if (component) v |= bit(encode_set::component);
    if (form) v |= bit(encode_set::form);
    t[static_cast<std::size_t>(c)] = v;
  }
  return t;
}

// Built at compile time, so a membership test is one array read and one mask.
constexpr auto k_table = make_table();

// Returns the value 0 to 15 of one hex digit in either case, or -1 for any other character.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The byte indexes the 256-entry table directly, so no range check is needed.
bool in_encode_set(unsigned char c, encode_set set) noexcept { return (k_table[c] & bit(set)) != 0; }

void append_encoded(std::string& out, std::string_view s, encode_set set) {
  // Each char is cast to unsigned char first so that bytes above 0x7f are not negative when the
  // single-byte overload receives them.
  for (char c : s) append_encoded(out, static_cast<unsigned char>(c), set);
}

std::string percent_encode(std::string_view s, encode_set set) {
  std::string out;
  out.reserve(s.size());
  append_encoded(out, s, set);
  return out;
}

}  // namespace kelto::url::detail

namespace kelto::url {

// https://url.spec.whatwg.org/#percent-decode
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' is decoded only when two more characters follow and both are hex digits; otherwise it
    // is copied unchanged. Example: '%41b' gives 'Ab', while '%4' and '%zz' stay as they are.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = detail::hex_value(s[i + 1]), lo = detail::hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // hi * 16 + lo is at most 255, so any byte value can result, including bytes that are not
        // valid UTF-8 on their own.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace kelto::url
