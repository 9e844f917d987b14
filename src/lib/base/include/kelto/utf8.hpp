#pragma once
// UTF-8 encoding and decoding, as Unicode defines well-formed UTF-8: overlong forms,
// surrogates (U+D800..U+DFFF), values above U+10FFFF and truncated sequences
// are ill-formed. Repair replaces each maximal subpart of an ill-formed
// sequence with one U+FFFD (the WHATWG Encoding Standard's "UTF-8 decode"
// does the same).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelto::utf8 {

struct decoded {
  char32_t code_point = 0;  // U+FFFD when the sequence is ill-formed
  std::size_t length = 0;   // bytes consumed: the sequence, or the maximal subpart (at least 1)
  bool valid = false;
};

// Decodes the sequence that starts at s[at]; `at` must be < s.size().
decoded decode(std::string_view s, std::size_t at) noexcept;

bool is_valid(std::string_view s) noexcept;

// `s` with every ill-formed sequence replaced by U+FFFD.
std::string repair(std::string_view s);

// The same, but nullopt (and no copy) when `s` is already well formed.
std::optional<std::string> repair_if_needed(std::string_view s);

// Appends the UTF-8 form of `cp`; a surrogate or a value above U+10FFFF is
// written as U+FFFD.
void append(std::string& out, char32_t cp);

}  // namespace kelto::utf8
