#pragma once
#include <string_view>

namespace kelto {

// Shell-style glob over a whole text: '*' matches any run (also empty), '?'
// one character, "[...]" a set ("[!...]" or "[^...]" negated, ranges "a-z"),
// '\' quotes the next character. Matching is byte-wise and case-sensitive.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace kelto
