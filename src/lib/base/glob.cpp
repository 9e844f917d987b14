/*
 * Matches a whole text against a shell-style glob: '*' any run of bytes, '?' one byte, '[...]' a
 * set, '\' escapes the next character. glob_match walks pattern and text with two cursors and, on
 * a mismatch, backtracks only to the latest '*', letting it absorb one more byte.
 */
#include "kelto/glob.hpp"

#include <cstddef>

namespace kelto {
namespace {

// Matches one bracket expression starting at pattern[p] == '['. Returns the
// index after ']' and sets `matched`; returns npos for an unterminated set,
// in which case '[' is taken literally.
std::size_t match_set(std::string_view pattern, std::size_t p, char c, bool& matched) {
  // In "[!a]" or "[^a]" the set is negated.
  std::size_t i = p + 1;
  bool negate = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negate = true;
    ++i;
  }
  bool hit = false;
  bool first = true;
  // A ']' as the set's first member is literal, so "[]a]" holds ']' and 'a'.
  while (i < pattern.size() && (pattern[i] != ']' || first)) {
    first = false;
    char lo = pattern[i];
    if (lo == '\\' && i + 1 < pattern.size()) lo = pattern[++i];
    char hi = lo;
    // "a-z" is a range; in "a-]" the '-' is a member, not a range mark.
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      hi = pattern[i + 2];
      if (hi == '\\' && i + 3 < pattern.size()) {
        hi = pattern[i + 3];
        ++i;
      }
      i += 2;
    }
    const auto uc = static_cast<unsigned char>(c);
    // Compared as unsigned so bytes above 127 order after ASCII.
    if (uc >= static_cast<unsigned char>(lo) && uc <= static_cast<unsigned char>(hi)) hit = true;
    ++i;
  }
  if (i >= pattern.size()) return std::string_view::npos;
  matched = hit != negate;
  return i + 1;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      const char pc = pattern[p];
      if (pc == '*') {
        star_p = p++;
        star_t = t;
        continue;
      }
      if (pc == '?') {
        ++p;
        ++t;
        continue;
      }
      if (pc == '[') {
        bool matched = false;
        const auto next = match_set(pattern, p, text[t], matched);
        if (next != std::string_view::npos) {
          if (matched) {
            p = next;
            ++t;
            continue;
          }
        } else if (text[t] == '[') {
          ++p;
          ++t;
          continue;
        }
      } else {
        char lit = pc;
        std::size_t adv = 1;
        // A backslash at the pattern's end is matched as itself.
        if (pc == '\\' && p + 1 < pattern.size()) {
          lit = pattern[p + 1];
          adv = 2;
        }
        if (lit == text[t]) {
          p += adv;
          ++t;
          continue;
        }
      }
    }
    // Example: "a*c" against "abcbc" first matches 'c' at index 2, fails on the trailing "bc", and
    // retries from index 3 and then 4, where it succeeds.
    if (star_p == std::string_view::npos) return false;
    p = star_p + 1;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Once the text is used up, only trailing '*'s may remain in the pattern.
  return p == pattern.size();
}

}  // namespace kelto
