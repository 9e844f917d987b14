// URL Pattern: code point strings and the tokenizer
// (https://urlpattern.spec.whatwg.org/#tokenizing).

#include <unicode/uchar.h>

#include <string>
#include <vector>

#include "internal.hpp"
#include "kelto/utf8.hpp"

#include "pattern_internal.hpp"

namespace kelto::url::pattern_detail {

namespace {

// Any code point below 0x80 is ASCII; the regexp scan below rejects everything else.
bool is_ascii(char32_t cp) { return cp < 0x80; }

}  // namespace

// Decodes UTF-8 one code point at a time and advances by the length each decode reports; s.size()
// is an upper bound for the reserve because every code point takes at least one byte.
u32 to_u32(std::string_view s) {
  u32 out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto d = kelto::utf8::decode(s, i);
    out.push_back(d.code_point);
    i += d.length;
  }
  return out;
}

// The reserve is only a lower bound, since code points above 0x7f take several UTF-8 bytes each.
std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) kelto::utf8::append(out, c);
  return out;
}

// The first code point of a group name must be '$', '_' or have the Unicode ID_Start property.
// Later ones may be '$', ZWNJ (U+200C), ZWJ (U+200D) or have ID_Continue.
bool is_valid_name_code_point(char32_t cp, bool first) {
  if (first) return cp == '$' || cp == '_' || u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ID_START);
  return cp == '$' || cp == 0x200c || cp == 0x200d || u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ID_CONTINUE);
}

// Walks the code points left to right, emitting one token per construct and then an end token.
// Under the strict policy the first malformed construct aborts with a type error; otherwise it
// becomes an invalid_char token and scanning resumes after it.
result<std::vector<token>> tokenize(const u32& input, tokenize_policy policy) {
  std::vector<token> tokens;
  std::size_t index = 0;
  const std::size_t n = input.size();
  // Records the token at the current index before moving index to next, so each token's position
  // is where its construct starts, not where its value starts.
  auto add = [&](token_type type, std::size_t next, std::size_t value_pos, std::size_t value_len) {
    tokens.push_back(token{type, index, input.substr(value_pos, value_len)});
    index = next;
  };
  // "process a tokenizing error"
  auto error = [&](std::size_t next, std::size_t value_pos) -> bool {
    if (policy == tokenize_policy::strict) return false;
    // The invalid token spans value_pos up to next. Every caller passes the construct's opening
    // code point and the position just after it, so the token covers one code point.
    add(token_type::invalid_char, next, value_pos, next - value_pos);
    return true;
  };
  while (index < n) {
    char32_t cp = input[index];
    std::size_t next = index + 1;
    if (cp == '*') {
      add(token_type::asterisk, next, index, 1);
    } else if (cp == '+' || cp == '?') {
      add(token_type::other_modifier, next, index, 1);
    } else if (cp == '\\') {
      // A trailing backslash has nothing to escape.
      if (index == n - 1) {
        if (!error(next, index)) return type_error("a pattern ends in '\\'");
        continue;
      }
      std::size_t escaped = next;
      // The token value is the escaped code point alone, and index skips both it and the
      // backslash.
      add(token_type::escaped_char, next + 1, escaped, 1);
    } else if (cp == '{') {
      add(token_type::open, next, index, 1);
    } else if (cp == '}') {
      add(token_type::close, next, index, 1);
    } else if (cp == ':') {
      // Greedily collects name code points after the colon; 'pos == start' selects the stricter
      // first-character rule. Example: ':id/' gives a name token 'id' and leaves index at '/'.
      std::size_t pos = next;
      const std::size_t start = pos;
      while (pos < n && is_valid_name_code_point(input[pos], pos == start)) ++pos;
      // An empty name, as in ':/' or a trailing ':', is an error.
      if (pos <= start) {
        if (!error(start, index)) return type_error("a ':' is not followed by a group name");
        continue;
      }
      add(token_type::name, pos, start, pos - start);
    } else if (cp == '(') {
      // Scans to the matching ')' while counting depth. Only ASCII is allowed, a backslash skips
      // the next code point, and a nested '(' must be followed by '?', which is skipped along with
      // it.
      int depth = 1;
      std::size_t pos = next;
      const std::size_t start = pos;
      bool failed = false;
      while (pos < n) {
        char32_t c = input[pos];
        if (!is_ascii(c)) {
          failed = true;
          break;
        }
        // The group may not start with '?'.
        if (pos == start && c == '?') {
          failed = true;
          break;
        }
        if (c == '\\') {
          if (pos == n - 1) {
            failed = true;
            break;
          }
          if (!is_ascii(input[pos + 1])) {
            failed = true;
            break;
          }
          pos += 2;
          continue;
        }
        if (c == ')') {
          if (--depth == 0) {
            ++pos;
            break;
          }
        } else if (c == '(') {
          ++depth;
          if (pos == n - 1) {
            failed = true;
            break;
          }
          if (input[pos + 1] != '?') {
            failed = true;
            break;
          }
          pos += 2;
          continue;
        }
        ++pos;
      }
      // Fails on a bad code point, an unclosed group with depth still above zero, or an empty
      // '()'. pos sits past the closing ')', so pos - start - 1 is the body length: '(a+)' at
      // index 0 gives start 1, pos 4 and the value 'a+'.
      if (failed || depth != 0 || pos - start - 1 == 0) {
        if (!error(start, index)) return type_error("a regular expression group is malformed");
        continue;
      }
      add(token_type::regexp, pos, start, pos - start - 1);
    } else {
      add(token_type::character, next, index, 1);
    }
  }
  // The end token sits at index n with an empty value, so the list is never empty.
  tokens.push_back(token{token_type::end, index, u32()});
  return tokens;
}

}  // namespace kelto::url::pattern_detail
