#pragma once
// ASCII case, for the protocol texts that define their letters as ASCII (URL
// schemes and hosts, HTTP field names, mail header names, key names): only
// A-Z and a-z change or compare equal, every other byte (UTF-8 included)
// stays as it is, whatever the process's locale.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelto {

constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace kelto
