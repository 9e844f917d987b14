// URL Pattern Standard (https://urlpattern.spec.whatwg.org/): tokenizer,
// pattern parser, component compiler, constructor-string parser and matching.
//
// Pattern strings are handled as code points (std::u32string). Regular
// expressions run on std::wregex (ECMAScript grammar, wchar_t is UTF-32 on
// this platform) in place of the standard's "v"-flag RegExp; components whose
// shape is plain text or a single "*" are matched without a regular
// expression. What std::regex cannot express is listed in pattern.hpp.
// Thread safety: a compiled url_pattern is immutable; test() and exec() may
// run on several threads at once.

#include "kelto/url/pattern.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "internal.hpp"

namespace kelto::url {

namespace {

using u32 = std::u32string;

kelto::unexpected_t<kelto::error> type_error(std::string message) {
  return kelto::unexpected("urlpattern", "invalid URL pattern: " + std::move(message));
}

// --- UTF-8 <-> code points ------------------------------------------------

u32 to_u32(std::string_view s) {
  std::string fixed;
  if (auto repaired = detail::sanitize_utf8(s)) {
    fixed = std::move(*repaired);
    s = fixed;
  }
  u32 out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = b0 < 0x80 ? 1 : b0 < 0xe0 ? 2 : b0 < 0xf0 ? 3 : 4;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1fu) : len == 3 ? (b0 & 0x0fu) : (b0 & 0x07u);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3fu);
    out.push_back(cp);
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) { detail::put_utf8(out, static_cast<std::uint32_t>(cp)); }

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::wstring to_wide(std::u32string_view s) { return std::wstring(s.begin(), s.end()); }

u32 ascii(std::string_view s) { return u32(s.begin(), s.end()); }

// --- Tokenizer (https://urlpattern.spec.whatwg.org/#tokenizing) -----------

enum class token_type { open, close, regexp, name, character, escaped_char, other_modifier, asterisk, end, invalid_char };

struct token {
  token_type type;
  std::size_t index;  // code point index into the input
  u32 value;
};

enum class tokenize_policy { strict, lenient };

bool is_valid_name_code_point(char32_t cp, bool first) {
  if (first) return cp == '$' || cp == '_' || u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ID_START);
  return cp == '$' || cp == 0x200c || cp == 0x200d || u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ID_CONTINUE);
}

bool is_ascii(char32_t cp) { return cp < 0x80; }

result<std::vector<token>> tokenize(const u32& input, tokenize_policy policy) {
  std::vector<token> tokens;
  std::size_t index = 0;
  const std::size_t n = input.size();
  auto add = [&](token_type type, std::size_t next, std::size_t value_pos, std::size_t value_len) {
    tokens.push_back(token{type, index, input.substr(value_pos, value_len)});
    index = next;
  };
  // "process a tokenizing error"
  auto error = [&](std::size_t next, std::size_t value_pos) -> bool {
    if (policy == tokenize_policy::strict) return false;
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
      if (index == n - 1) {
        if (!error(next, index)) return type_error("a pattern ends in '\\'");
        continue;
      }
      std::size_t escaped = next;
      add(token_type::escaped_char, next + 1, escaped, 1);
    } else if (cp == '{') {
      add(token_type::open, next, index, 1);
    } else if (cp == '}') {
      add(token_type::close, next, index, 1);
    } else if (cp == ':') {
      std::size_t pos = next;
      const std::size_t start = pos;
      while (pos < n && is_valid_name_code_point(input[pos], pos == start)) ++pos;
      if (pos <= start) {
        if (!error(start, index)) return type_error("a ':' is not followed by a group name");
        continue;
      }
      add(token_type::name, pos, start, pos - start);
    } else if (cp == '(') {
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
      if (failed || depth != 0 || pos - start - 1 == 0) {
        if (!error(start, index)) return type_error("a regular expression group is malformed");
        continue;
      }
      add(token_type::regexp, pos, start, pos - start - 1);
    } else {
      add(token_type::character, next, index, 1);
    }
  }
  tokens.push_back(token{token_type::end, index, u32()});
  return tokens;
}

// --- Parts and the pattern parser (https://urlpattern.spec.whatwg.org/#parsing-patterns)

enum class part_type { fixed_text, regexp, segment_wildcard, full_wildcard };
enum class modifier { none, optional, zero_or_more, one_or_more };

struct part {
  part_type type;
  u32 value;
  modifier mod = modifier::none;
  u32 name, prefix, suffix;
};

struct options {
  std::optional<char32_t> delimiter;
  std::optional<char32_t> prefix;
  bool ignore_case = false;
};

const options k_default_options{};
const options k_hostname_options{U'.', std::nullopt, false};
const options k_pathname_options{U'/', U'/', false};

using encoding_callback = result<std::string> (*)(std::string_view);

u32 escape_regexp(const u32& s) {
  u32 out;
  for (char32_t c : s) {
    switch (c) {
      case '.': case '+': case '*': case '?': case '^': case '$': case '{': case '}': case '(': case ')':
      case '[': case ']': case '|': case '/': case '\\':
        out.push_back('\\');
        break;
      default:
        break;
    }
    out.push_back(c);
  }
  return out;
}

u32 escape_pattern(const u32& s) {
  u32 out;
  for (char32_t c : s) {
    switch (c) {
      case '+': case '*': case '?': case ':': case '{': case '}': case '(': case ')': case '\\':
        out.push_back('\\');
        break;
      default:
        break;
    }
    out.push_back(c);
  }
  return out;
}

u32 segment_wildcard_regexp(const options& o) {
  u32 out = U"[^";
  if (o.delimiter) out += escape_regexp(u32(1, *o.delimiter));
  out += U"]+?";
  return out;
}

const u32 k_full_wildcard = U".*";

u32 modifier_string(modifier m) {
  switch (m) {
    case modifier::optional: return U"?";
    case modifier::zero_or_more: return U"*";
    case modifier::one_or_more: return U"+";
    default: return U"";
  }
}

class pattern_parser {
 public:
  pattern_parser(std::vector<token> tokens, const options& o, encoding_callback cb)
      : m_tokens(std::move(tokens)), m_options(o), m_encode(cb), m_segment_wildcard(segment_wildcard_regexp(o)) {}

  result<std::vector<part>> run() {
    while (m_index < m_tokens.size()) {
      const token* char_token = try_consume(token_type::character);
      const token* name_token = try_consume(token_type::name);
      const token* regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
      if (name_token || regexp_or_wildcard) {
        u32 prefix;
        if (char_token) prefix = char_token->value;
        if (!prefix.empty() && (!m_options.prefix || prefix != u32(1, *m_options.prefix))) {
          m_pending += prefix;
          prefix.clear();
        }
        if (auto r = flush_pending(); !r) return kelto::unexpected(r.error());
        const token* mod = try_consume_modifier();
        if (auto r = add_part(prefix, name_token, regexp_or_wildcard, U"", mod); !r)
          return kelto::unexpected(r.error());
        continue;
      }
      const token* fixed = char_token;
      if (!fixed) fixed = try_consume(token_type::escaped_char);
      if (fixed) {
        m_pending += fixed->value;
        continue;
      }
      if (try_consume(token_type::open)) {
        u32 prefix = consume_text();
        const token* name = try_consume(token_type::name);
        const token* re = try_consume_regexp_or_wildcard(name);
        u32 suffix = consume_text();
        if (!try_consume(token_type::close)) return type_error("a '{' group is not closed");
        const token* mod = try_consume_modifier();
        if (auto r = add_part(prefix, name, re, suffix, mod); !r) return kelto::unexpected(r.error());
        continue;
      }
      if (auto r = flush_pending(); !r) return kelto::unexpected(r.error());
      if (!try_consume(token_type::end)) return type_error("unexpected '" + to_utf8(m_tokens[m_index].value) + "'");
    }
    return std::move(m_parts);
  }

 private:
  const token* try_consume(token_type t) {
    if (m_index >= m_tokens.size()) return nullptr;
    const token& next = m_tokens[m_index];
    if (next.type != t) return nullptr;
    ++m_index;
    return &next;
  }
  const token* try_consume_modifier() {
    if (const token* t = try_consume(token_type::other_modifier)) return t;
    return try_consume(token_type::asterisk);
  }
  const token* try_consume_regexp_or_wildcard(const token* name_token) {
    const token* t = try_consume(token_type::regexp);
    if (!t && !name_token) t = try_consume(token_type::asterisk);
    return t;
  }
  u32 consume_text() {
    u32 out;
    for (;;) {
      const token* t = try_consume(token_type::character);
      if (!t) t = try_consume(token_type::escaped_char);
      if (!t) break;
      out += t->value;
    }
    return out;
  }
  result<u32> encode(const u32& s) {
    auto r = m_encode(to_utf8(s));
    if (!r) return kelto::unexpected(r.error());
    return to_u32(*r);
  }
  result<void> flush_pending() {
    if (m_pending.empty()) return {};
    auto encoded = encode(m_pending);
    if (!encoded) return kelto::unexpected(encoded.error());
    m_pending.clear();
    m_parts.push_back(part{part_type::fixed_text, std::move(*encoded), modifier::none, {}, {}, {}});
    return {};
  }
  result<void> add_part(const u32& prefix, const token* name_token, const token* regexp_or_wildcard,
                        const u32& suffix, const token* modifier_token) {
    modifier mod = modifier::none;
    if (modifier_token) {
      if (modifier_token->value == U"?")
        mod = modifier::optional;
      else if (modifier_token->value == U"*")
        mod = modifier::zero_or_more;
      else if (modifier_token->value == U"+")
        mod = modifier::one_or_more;
    }
    if (!name_token && !regexp_or_wildcard && mod == modifier::none) {
      m_pending += prefix;
      return {};
    }
    if (auto r = flush_pending(); !r) return r;
    if (!name_token && !regexp_or_wildcard) {
      if (prefix.empty()) return {};
      auto encoded = encode(prefix);
      if (!encoded) return kelto::unexpected(encoded.error());
      m_parts.push_back(part{part_type::fixed_text, std::move(*encoded), mod, {}, {}, {}});
      return {};
    }
    u32 regexp_value;
    if (!regexp_or_wildcard)
      regexp_value = m_segment_wildcard;
    else if (regexp_or_wildcard->type == token_type::asterisk)
      regexp_value = k_full_wildcard;
    else
      regexp_value = regexp_or_wildcard->value;
    part_type type = part_type::regexp;
    if (regexp_value == m_segment_wildcard) {
      type = part_type::segment_wildcard;
      regexp_value.clear();
    } else if (regexp_value == k_full_wildcard) {
      type = part_type::full_wildcard;
      regexp_value.clear();
    }
    u32 name;
    if (name_token)
      name = name_token->value;
    else
      name = ascii(std::to_string(m_next_numeric_name++));
    for (const auto& p : m_parts)
      if (p.name == name) return type_error("the group name '" + to_utf8(name) + "' is used twice");
    auto encoded_prefix = encode(prefix);
    if (!encoded_prefix) return kelto::unexpected(encoded_prefix.error());
    auto encoded_suffix = encode(suffix);
    if (!encoded_suffix) return kelto::unexpected(encoded_suffix.error());
    m_parts.push_back(part{type, std::move(regexp_value), mod, std::move(name), std::move(*encoded_prefix),
                           std::move(*encoded_suffix)});
    return {};
  }

  std::vector<token> m_tokens;
  const options& m_options;
  encoding_callback m_encode;
  u32 m_segment_wildcard;
  std::vector<part> m_parts;
  u32 m_pending;
  std::size_t m_index = 0;
  std::size_t m_next_numeric_name = 0;
};

result<std::vector<part>> parse_pattern_string(const u32& input, const options& o, encoding_callback cb) {
  auto tokens = tokenize(input, tokenize_policy::strict);
  if (!tokens) return kelto::unexpected(tokens.error());
  return pattern_parser(std::move(*tokens), o, cb).run();
}

// https://urlpattern.spec.whatwg.org/#generate-a-regular-expression-and-name-list
std::pair<u32, std::vector<u32>> generate_regexp(const std::vector<part>& parts, const options& o) {
  u32 result = U"^";
  std::vector<u32> names;
  for (const auto& p : parts) {
    if (p.type == part_type::fixed_text) {
      if (p.mod == modifier::none)
        result += escape_regexp(p.value);
      else
        result += U"(?:" + escape_regexp(p.value) + U")" + modifier_string(p.mod);
      continue;
    }
    names.push_back(p.name);
    u32 value = p.value;
    if (p.type == part_type::segment_wildcard)
      value = segment_wildcard_regexp(o);
    else if (p.type == part_type::full_wildcard)
      value = k_full_wildcard;
    if (p.prefix.empty() && p.suffix.empty()) {
      if (p.mod == modifier::none || p.mod == modifier::optional)
        result += U"(" + value + U")" + modifier_string(p.mod);
      else
        result += U"((?:" + value + U")" + modifier_string(p.mod) + U")";
      continue;
    }
    if (p.mod == modifier::none || p.mod == modifier::optional) {
      result += U"(?:" + escape_regexp(p.prefix) + U"(" + value + U")" + escape_regexp(p.suffix) + U")" +
                modifier_string(p.mod);
      continue;
    }
    result += U"(?:" + escape_regexp(p.prefix) + U"((?:" + value + U")(?:" + escape_regexp(p.suffix) +
              escape_regexp(p.prefix) + U"(?:" + value + U"))*)" + escape_regexp(p.suffix) + U")";
    if (p.mod == modifier::zero_or_more) result += U"?";
  }
  result += U"$";
  return {result, names};
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

bool is_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks a regexp group's text against the "v"-flag RegExp grammar as far as
// this implementation goes, and rewrites it for std::regex (ECMAScript):
// named groups "(?<n>…)" become plain capturing groups (their numbers are
// unchanged), and classes become std::regex classes, with the "v" flag's
// nested classes, intersection (&&) and subtraction (--) expressed through
// lookaheads over one code point. Syntax std::regex cannot run is reported
// as unsupported.
class regexp_translator {
 public:
  explicit regexp_translator(const u32& v) : m_v(v) {}

  result<u32> run() {
    u32 out;
    const std::size_t n = m_v.size();
    for (m_i = 0; m_i < n;) {
      char32_t c = m_v[m_i];
      if (c == '\\') {
        if (m_i + 1 >= n) return invalid("trailing backslash");
        char32_t d = m_v[m_i + 1];
        if (std::u32string_view(U"dDwWsSbB").find(d) != std::u32string_view::npos ||
            (d >= '1' && d <= '9')) {
          out.push_back('\\');
          out.push_back(d);
          m_i += 2;
          continue;
        }
        auto ch = escaped_char(false);
        if (!ch) return kelto::unexpected(ch.error());
        out += literal(*ch);
        continue;
      }
      if (c == '[') {
        auto cls = parse_class();
        if (!cls) return kelto::unexpected(cls.error());
        out += *cls;
        continue;
      }
      if (c == '(' && m_i + 2 < n && m_v[m_i + 1] == '?' && m_v[m_i + 2] == '<') {
        if (m_i + 3 < n && (m_v[m_i + 3] == '=' || m_v[m_i + 3] == '!')) return unsupported("lookbehind");
        std::size_t close = m_v.find('>', m_i + 3);
        if (close == u32::npos || close == m_i + 3) return invalid("group name");
        for (std::size_t k = m_i + 3; k < close; ++k)
          if (!is_valid_name_code_point(m_v[k], k == m_i + 3)) return invalid("group name");
        out.push_back('(');
        m_i = close + 1;
        continue;
      }
      if (c == '{') {
        std::size_t k = m_i + 1, digits = 0;
        while (k < n && is_ascii_digit(m_v[k])) ++k, ++digits;
        if (digits && k < n && m_v[k] == ',') {
          ++k;
          while (k < n && is_ascii_digit(m_v[k])) ++k;
        }
        if (!digits || k >= n || m_v[k] != '}') return invalid("lone '{'");
        out.append(m_v, m_i, k - m_i + 1);
        m_i = k + 1;
        continue;
      }
      if (c == '}' || c == ']') return invalid("lone bracket");
      out.push_back(c);
      ++m_i;
    }
    return out;
  }

 private:
  kelto::unexpected_t<kelto::error> invalid(const char* what) const {
    return type_error(std::string("invalid regular expression group (") + what + "): (" + to_utf8(m_v) + ")");
  }
  kelto::unexpected_t<kelto::error> unsupported(const char* what) const {
    return type_error(std::string("regular expression feature not supported (") + what + "): (" + to_utf8(m_v) +
                      ")");
  }

  // A code point as std::regex text, outside or inside a class.
  static u32 literal(char32_t c, bool in_class = false) {
    static const std::u32string_view outside = U"^$\\.*+?()[]{}|/";
    static const std::u32string_view inside = U"]\\^-[";
    u32 out;
    if (c < 0x20 || c == 0x7f) {
      static constexpr char hex[] = "0123456789ABCDEF";
      out = U"\\x";
      out.push_back(static_cast<char32_t>(hex[c >> 4]));
      out.push_back(static_cast<char32_t>(hex[c & 15]));
      return out;
    }
    if ((in_class ? inside : outside).find(c) != std::u32string_view::npos && c != '/') out.push_back('\\');
    out.push_back(c);
    return out;
  }

  // The escape at m_i ('\\' then one or more code points) that stands for a
  // single code point; advances past it.
  result<char32_t> escaped_char(bool in_class) {
    static const std::u32string_view syntax = U"^$\\.*+?()[]{}|/";
    static const std::u32string_view class_punctuators = U"&-!#%,:;<=>@`~";
    const std::size_t n = m_v.size();
    char32_t d = m_v[m_i + 1];
    m_i += 2;
    switch (d) {
      case 'f': return U'\f';
      case 'n': return U'\n';
      case 'r': return U'\r';
      case 't': return U'\t';
      case 'v': return U'\v';
      case 'b':
        if (in_class) return U'\b';
        break;
      case '0':
        if (m_i < n && is_ascii_digit(m_v[m_i])) return invalid("octal escape");
        return U'\0';
      case 'c':
        if (m_i < n && ((m_v[m_i] >= 'a' && m_v[m_i] <= 'z') || (m_v[m_i] >= 'A' && m_v[m_i] <= 'Z')))
          return static_cast<char32_t>(m_v[m_i++] % 32);
        return invalid("\\c without a letter");
      case 'x':
        if (m_i + 1 < n && is_hex(m_v[m_i]) && is_hex(m_v[m_i + 1])) {
          char32_t value = static_cast<char32_t>(std::stoul(to_utf8(m_v.substr(m_i, 2)), nullptr, 16));
          m_i += 2;
          return value;
        }
        return invalid("\\x without two hex digits");
      case 'u': {
        if (m_i < n && m_v[m_i] == '{') {
          std::size_t close = m_v.find('}', m_i);
          if (close == u32::npos || close == m_i + 1 || close - m_i > 7) return invalid("\\u{...}");
          for (std::size_t k = m_i + 1; k < close; ++k)
            if (!is_hex(m_v[k])) return invalid("\\u{...}");
          unsigned long value = std::stoul(to_utf8(m_v.substr(m_i + 1, close - m_i - 1)), nullptr, 16);
          if (value > 0x10ffff) return invalid("\\u{...} out of range");
          m_i = close + 1;
          return static_cast<char32_t>(value);
        }
        if (m_i + 3 < n && is_hex(m_v[m_i]) && is_hex(m_v[m_i + 1]) && is_hex(m_v[m_i + 2]) && is_hex(m_v[m_i + 3])) {
          char32_t value = static_cast<char32_t>(std::stoul(to_utf8(m_v.substr(m_i, 4)), nullptr, 16));
          m_i += 4;
          return value;
        }
        return invalid("\\u without four hex digits");
      }
      case 'p':
      case 'P':
        return unsupported("\\p{...}");
      case 'k':
        return unsupported("\\k<name>");
      case 'q':
        if (in_class) return unsupported("\\q{...}");
        break;
      default:
        break;
    }
    if (syntax.find(d) != std::u32string_view::npos || (in_class && class_punctuators.find(d) != std::u32string_view::npos))
      return d;
    return invalid("identity escape");
  }

  // https://tc39.es/ecma262/#prod-ClassSetExpression, starting at '['; the
  // result matches exactly one code point.
  result<u32> parse_class() {
    const std::size_t n = m_v.size();
    ++m_i;
    bool negated = false;
    if (m_i < n && m_v[m_i] == '^') {
      negated = true;
      ++m_i;
    }
    u32 simple;                 // items of one std::regex class
    std::vector<u32> nested;    // nested classes of the current operand
    std::optional<u32> result;  // operands combined so far
    char32_t pending_op = 0;    // '&' or '-' between operands
    auto operand = [&]() -> u32 {
      u32 out;
      if (nested.empty()) {
        out = simple.empty() ? u32(U"[^\\s\\S]") : U"[" + simple + U"]";
      } else {
        out = U"(?:";
        bool first = true;
        if (!simple.empty()) {
          out += U"[" + simple + U"]";
          first = false;
        }
        for (const auto& x : nested) {
          if (!first) out.push_back('|');
          out += x;
          first = false;
        }
        out += U")";
      }
      simple.clear();
      nested.clear();
      return out;
    };
    auto combine = [&](u32 next) {
      if (!result)
        result = std::move(next);
      else if (pending_op == '&')
        result = U"(?:(?=" + next + U")" + *result + U")";
      else
        result = U"(?:(?!" + next + U")" + *result + U")";
    };
    for (;;) {
      if (m_i >= n) return invalid("unterminated class");
      char32_t c = m_v[m_i];
      if (c == ']') {
        ++m_i;
        break;
      }
      if ((c == '&' || c == '-') && m_i + 1 < n && m_v[m_i + 1] == c) {
        if (result && pending_op && pending_op != c) return invalid("mixed class set operators");
        combine(operand());
        pending_op = c;
        m_i += 2;
        continue;
      }
      if (c == '[') {
        auto inner = parse_class();
        if (!inner) return kelto::unexpected(inner.error());
        nested.push_back(std::move(*inner));
        continue;
      }
      if (c == '\\' && m_i + 1 < n &&
          std::u32string_view(U"dDwWsS").find(m_v[m_i + 1]) != std::u32string_view::npos) {
        simple.push_back('\\');
        simple.push_back(m_v[m_i + 1]);
        m_i += 2;
        continue;
      }
      auto low = class_char();
      if (!low) return kelto::unexpected(low.error());
      if (m_i + 1 < n && m_v[m_i] == '-' && m_v[m_i + 1] != '-' && m_v[m_i + 1] != ']') {
        ++m_i;
        auto high = class_char();
        if (!high) return kelto::unexpected(high.error());
        if (*high < *low) return invalid("class range out of order");
        simple += literal(*low, true) + U"-" + literal(*high, true);
      } else {
        simple += literal(*low, true);
      }
    }
    if (pending_op && simple.empty() && nested.empty()) return invalid("class set operator without operand");
    combine(operand());
    if (negated) return U"(?:(?!" + *result + U")[\\s\\S])";
    return *result;
  }

  // One code point of a class (a plain one or an escape); advances past it.
  result<char32_t> class_char() {
    char32_t c = m_v[m_i];
    if (c == '\\') {
      if (m_i + 1 >= m_v.size()) return invalid("trailing backslash");
      return escaped_char(true);
    }
    // "v"-flag ClassSetSyntaxCharacter must be escaped.
    if (c == '(' || c == ')' || c == '{' || c == '}' || c == '/' || c == '|' || c == '-')
      return invalid("unescaped syntax character in a class");
    ++m_i;
    return c;
  }

  const u32& m_v;
  std::size_t m_i = 0;
};

result<u32> translate_regexp(const u32& v) { return regexp_translator(v).run(); }

// https://urlpattern.spec.whatwg.org/#generate-a-pattern-string
u32 generate_pattern_string(const std::vector<part>& parts, const options& o) {
  u32 result;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const part& p = parts[i];
    const part* previous = i > 0 ? &parts[i - 1] : nullptr;
    const part* next = i + 1 < parts.size() ? &parts[i + 1] : nullptr;
    if (p.type == part_type::fixed_text) {
      if (p.mod == modifier::none)
        result += escape_pattern(p.value);
      else
        result += U"{" + escape_pattern(p.value) + U"}" + modifier_string(p.mod);
      continue;
    }
    const bool custom_name = !p.name.empty() && !is_ascii_digit(p.name[0]);
    bool needs_grouping = !p.suffix.empty() || (!p.prefix.empty() && (!o.prefix || p.prefix != u32(1, *o.prefix)));
    if (!needs_grouping && custom_name && p.type == part_type::segment_wildcard && p.mod == modifier::none && next &&
        next->prefix.empty() && next->suffix.empty()) {
      if (next->type == part_type::fixed_text) {
        if (!next->value.empty() && is_valid_name_code_point(next->value[0], false)) needs_grouping = true;
      } else if (!next->name.empty() && is_ascii_digit(next->name[0])) {
        needs_grouping = true;
      }
    }
    if (!needs_grouping && p.prefix.empty() && previous && previous->type == part_type::fixed_text &&
        !previous->value.empty() && o.prefix && previous->value.back() == *o.prefix)
      needs_grouping = true;
    if (needs_grouping) result += U"{";
    result += escape_pattern(p.prefix);
    if (custom_name) result += U":" + p.name;
    if (p.type == part_type::regexp) {
      result += U"(" + p.value + U")";
    } else if (p.type == part_type::segment_wildcard && !custom_name) {
      result += U"(" + segment_wildcard_regexp(o) + U")";
    } else if (p.type == part_type::full_wildcard) {
      if (!custom_name && (!previous || previous->type == part_type::fixed_text || previous->mod != modifier::none ||
                           needs_grouping || !p.prefix.empty()))
        result += U"*";
      else
        result += U"(" + k_full_wildcard + U")";
    }
    if (p.type == part_type::segment_wildcard && custom_name && !p.suffix.empty() &&
        is_valid_name_code_point(p.suffix[0], false))
      result += U"\\";
    result += escape_pattern(p.suffix);
    if (needs_grouping) result += U"}";
    result += modifier_string(p.mod);
  }
  return result;
}

// --- Canonicalization (https://urlpattern.spec.whatwg.org/#canon) ----------

url dummy_url() {
  url u;
  u.scheme = "https";
  u.host = "dummy.invalid";
  u.path = {""};
  return u;
}

result<std::string> canonicalize_protocol(std::string_view value) {
  if (value.empty()) return std::string();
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
  for (char c : value) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '[' && c != ']' && c != ':') return type_error("invalid IPv6 hostname '" + std::string(value) + "'");
    out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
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
  return u.port ? std::to_string(*u.port) : std::string();
}

result<std::string> canonicalize_port(std::string_view value) { return canonicalize_port_for(value, std::nullopt); }

result<std::string> canonicalize_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  const bool leading_slash = value.front() == '/';
  std::string modified = leading_slash ? std::string(value) : "/-" + std::string(value);
  url u = dummy_url();
  u.path.clear();
  if (!detail::parse_with_override(modified, u, detail::state::path_start))
    return type_error("invalid pathname '" + std::string(value) + "'");
  std::string out = u.pathname();
  if (!leading_slash) out.erase(0, 2);
  return out;
}

result<std::string> canonicalize_opaque_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  url u;
  u.has_opaque_path = true;
  if (!detail::parse_with_override(value, u, detail::state::opaque_path))
    return type_error("invalid pathname '" + std::string(value) + "'");
  return u.pathname();
}

result<std::string> canonicalize_search(std::string_view value) {
  if (value.empty()) return std::string();
  url u;
  u.query = std::string();
  if (!detail::parse_with_override(value, u, detail::state::query))
    return type_error("invalid search '" + std::string(value) + "'");
  return u.query.value_or("");
}

result<std::string> canonicalize_hash(std::string_view value) {
  if (value.empty()) return std::string();
  url u;
  u.fragment = std::string();
  if (!detail::parse_with_override(value, u, detail::state::fragment))
    return type_error("invalid hash '" + std::string(value) + "'");
  return u.fragment.value_or("");
}

}  // namespace
}  // namespace kelto::url

namespace kelto::url {

namespace {

const std::array<std::string_view, 6> k_special_schemes = {"ftp", "file", "http", "https", "ws", "wss"};

// Inputs longer than this are not given to std::regex, whose matcher
// recurses once per input code point: such an input does not match (fails
// closed) instead of exhausting the stack. Plain-text and "*" components
// have no such limit.
constexpr std::size_t k_max_regex_input = 16 * 1024;

bool is_line_terminator(char32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }

}  // namespace

struct compiled_component {
  std::string pattern_string;
  std::string regexp_string;
  std::vector<std::string> names;
  // Per name: the group is "(…)?" with no prefix or suffix. ECMAScript never
  // lets a quantified group match the empty string (RepeatMatcher), so such a
  // group is undefined where std::regex reports "".
  std::vector<bool> empty_means_undefined;
  bool has_regexp_groups = false;
  // Fast path: the component is fixed text, optionally around one full
  // wildcard with no modifier ("^head(.*)tail$").
  bool simple = false;
  bool has_wildcard = false;
  std::string head, tail;
  std::shared_ptr<const std::wregex> re;

  // Matches `value`; fills `groups` (one entry per name) on success.
  bool match(std::string_view value, std::vector<std::optional<std::string>>* groups) const {
    if (simple) {
      if (!has_wildcard) {
        if (value != head) return false;
        if (groups) groups->clear();
        return true;
      }
      if (value.size() < head.size() + tail.size()) return false;
      if (value.substr(0, head.size()) != head || value.substr(value.size() - tail.size()) != tail) return false;
      std::string_view middle = value.substr(head.size(), value.size() - head.size() - tail.size());
      for (char32_t c : to_u32(middle))
        if (is_line_terminator(c)) return false;
      if (groups) *groups = {std::string(middle)};
      return true;
    }
    u32 input = to_u32(value);
    if (input.size() > k_max_regex_input) return false;
    std::wstring wide = to_wide(input);
    std::wsmatch m;
    if (!std::regex_match(wide, m, *re)) return false;
    if (groups) {
      groups->clear();
      for (std::size_t i = 1; i < m.size() && i <= names.size(); ++i) {
        if (m[i].matched && !(m[i].length() == 0 && empty_means_undefined[i - 1])) {
          std::wstring s = m[i].str();
          groups->push_back(to_utf8(u32(s.begin(), s.end())));
        } else {
          groups->push_back(std::nullopt);
        }
      }
    }
    return true;
  }
};

struct url_pattern::impl {
  std::array<compiled_component, component_count> components;
};

namespace {

// https://urlpattern.spec.whatwg.org/#compile-a-component
result<compiled_component> compile_component(std::string_view input, encoding_callback cb, const options& o) {
  auto parts = parse_pattern_string(to_u32(input), o, cb);
  if (!parts) return kelto::unexpected(parts.error());
  auto [regexp, names] = generate_regexp(*parts, o);
  compiled_component c;
  c.regexp_string = to_utf8(regexp);
  for (const auto& n : names) c.names.push_back(to_utf8(n));
  for (const auto& p : *parts)
    if (p.type != part_type::fixed_text)
      c.empty_means_undefined.push_back(p.prefix.empty() && p.suffix.empty() && p.mod == modifier::optional);
  c.pattern_string = to_utf8(generate_pattern_string(*parts, o));
  c.has_regexp_groups = std::any_of(parts->begin(), parts->end(), [](const part& p) { return p.type == part_type::regexp; });

  // Fast path shape: fixed text (no modifier) and at most one "*" group.
  bool simple = !o.ignore_case;
  int wildcards = 0;
  std::string head, tail;
  for (const auto& p : *parts) {
    if (!simple) break;
    if (p.mod != modifier::none) {
      simple = false;
    } else if (p.type == part_type::fixed_text) {
      (wildcards ? tail : head) += to_utf8(p.value);
    } else if (p.type == part_type::full_wildcard && wildcards == 0) {
      ++wildcards;
      head += to_utf8(p.prefix);
      tail += to_utf8(p.suffix);
    } else {
      simple = false;
    }
  }
  if (simple) {
    c.simple = true;
    c.has_wildcard = wildcards == 1;
    c.head = std::move(head);
    c.tail = std::move(tail);
  }
  // The regular expression is compiled in every case so that an invalid
  // one is reported at construction, as RegExpCreate would.
  std::vector<part> translated = *parts;
  for (auto& p : translated) {
    if (p.type != part_type::regexp) continue;
    auto t = translate_regexp(p.value);
    if (!t) return kelto::unexpected(t.error());
    p.value = std::move(*t);
  }
  u32 std_regexp = generate_regexp(translated, o).first;
  try {
    auto flags = std::regex::ECMAScript;
    if (o.ignore_case) flags |= std::regex::icase;
    c.re = std::make_shared<const std::wregex>(to_wide(std_regexp), flags);
  } catch (const std::regex_error&) {
    return type_error("the regular expression of '" + std::string(input) + "' does not compile");
  }
  return c;
}

bool matches_special_scheme(const compiled_component& protocol) {
  for (auto scheme : k_special_schemes)
    if (protocol.match(scheme, nullptr)) return true;
  return false;
}

bool is_special_scheme_name(std::string_view s) {
  return std::find(k_special_schemes.begin(), k_special_schemes.end(), s) != k_special_schemes.end();
}

enum class init_type { pattern, url };

std::string process_base_url_string(std::string_view input, init_type type) {
  if (type != init_type::pattern) return std::string(input);
  return to_utf8(escape_pattern(to_u32(input)));
}

// https://urlpattern.spec.whatwg.org/#is-an-absolute-pathname
bool is_absolute_pathname(std::string_view input, init_type type) {
  if (input.empty()) return false;
  if (input[0] == '/') return true;
  if (type == init_type::url) return false;
  if (input.size() < 2) return false;
  return (input[0] == '\\' || input[0] == '{') && input[1] == '/';
}

// https://urlpattern.spec.whatwg.org/#process-a-urlpatterninit
result<url_pattern_init> process_init(const url_pattern_init& init, init_type type) {
  url_pattern_init result;
  if (type == init_type::url) {
    result.protocol = result.username = result.password = result.hostname = result.port = result.pathname =
        result.search = result.hash = std::string();
  }
  std::optional<url> base;
  if (init.base_url) {
    auto parsed = parse_url(*init.base_url);
    if (!parsed) return type_error("invalid base URL '" + *init.base_url + "'");
    base = std::move(*parsed);
    if (!init.protocol) result.protocol = process_base_url_string(base->scheme, type);
    if (type != init_type::pattern && !init.protocol && !init.hostname && !init.port && !init.username)
      result.username = process_base_url_string(base->username, type);
    if (type != init_type::pattern && !init.protocol && !init.hostname && !init.port && !init.username &&
        !init.password)
      result.password = process_base_url_string(base->password, type);
    if (!init.protocol && !init.hostname) result.hostname = process_base_url_string(base->host.value_or(""), type);
    if (!init.protocol && !init.hostname && !init.port)
      result.port = base->port ? std::to_string(*base->port) : std::string();
    if (!init.protocol && !init.hostname && !init.port && !init.pathname)
      result.pathname = process_base_url_string(base->pathname(), type);
    if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search)
      result.search = process_base_url_string(base->query.value_or(""), type);
    if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search && !init.hash)
      result.hash = process_base_url_string(base->fragment.value_or(""), type);
  }
  const bool pattern = type == init_type::pattern;
  auto apply = [&](std::optional<std::string>& out, const std::string& value,
                   encoding_callback canon) -> kelto::result<void> {
    if (pattern) {
      out = value;
      return {};
    }
    auto c = canon(value);
    if (!c) return kelto::unexpected(c.error());
    out = std::move(*c);
    return {};
  };
  if (init.protocol) {
    std::string stripped = *init.protocol;
    if (!stripped.empty() && stripped.back() == ':') stripped.pop_back();
    if (auto r = apply(result.protocol, stripped, canonicalize_protocol); !r) return kelto::unexpected(r.error());
  }
  if (init.username)
    if (auto r = apply(result.username, *init.username, canonicalize_username); !r)
      return kelto::unexpected(r.error());
  if (init.password)
    if (auto r = apply(result.password, *init.password, canonicalize_password); !r)
      return kelto::unexpected(r.error());
  if (init.hostname)
    if (auto r = apply(result.hostname, *init.hostname, canonicalize_hostname); !r)
      return kelto::unexpected(r.error());
  if (init.port) {
    if (pattern) {
      result.port = *init.port;
    } else {
      auto c = canonicalize_port_for(*init.port, result.protocol ? std::optional<std::string_view>(*result.protocol)
                                                                 : std::nullopt);
      if (!c) return kelto::unexpected(c.error());
      result.port = std::move(*c);
    }
  }
  if (init.pathname) {
    std::string pathname = *init.pathname;
    if (base && !base->has_opaque_path && !is_absolute_pathname(pathname, type)) {
      std::string base_path = process_base_url_string(base->pathname(), type);
      auto slash = base_path.rfind('/');
      if (slash != std::string::npos) pathname = base_path.substr(0, slash + 1) + pathname;
    }
    if (pattern) {
      result.pathname = std::move(pathname);
    } else {
      const std::string protocol = result.protocol.value_or("");
      auto c = (protocol.empty() || is_special_scheme_name(protocol)) ? canonicalize_pathname(pathname)
                                                                        : canonicalize_opaque_pathname(pathname);
      if (!c) return kelto::unexpected(c.error());
      result.pathname = std::move(*c);
    }
  }
  if (init.search) {
    std::string_view v = *init.search;
    if (!v.empty() && v.front() == '?') v.remove_prefix(1);
    if (auto r = apply(result.search, std::string(v), canonicalize_search); !r) return kelto::unexpected(r.error());
  }
  if (init.hash) {
    std::string_view v = *init.hash;
    if (!v.empty() && v.front() == '#') v.remove_prefix(1);
    if (auto r = apply(result.hash, std::string(v), canonicalize_hash); !r) return kelto::unexpected(r.error());
  }
  return result;
}

std::optional<std::string>& field(url_pattern_init& init, int c) {
  switch (c) {
    case url_pattern::protocol: return init.protocol;
    case url_pattern::username: return init.username;
    case url_pattern::password: return init.password;
    case url_pattern::hostname: return init.hostname;
    case url_pattern::port: return init.port;
    case url_pattern::pathname: return init.pathname;
    case url_pattern::search: return init.search;
    default: return init.hash;
  }
}

// https://urlpattern.spec.whatwg.org/#hostname-pattern-is-an-ipv6-address
bool hostname_pattern_is_ipv6(std::string_view s) {
  if (s.size() < 2) return false;
  return s[0] == '[' || ((s[0] == '{' || s[0] == '\\') && s[1] == '[');
}

// --- Constructor string parser (https://urlpattern.spec.whatwg.org/#constructor-string-parsing)

enum class cs_state { init, protocol, authority, username, password, hostname, port, pathname, search, hash, done };

class constructor_string_parser {
 public:
  constructor_string_parser(u32 input, std::vector<token> tokens)
      : m_input(std::move(input)), m_tokens(std::move(tokens)) {}

  result<url_pattern_init> run() {
    while (m_index < m_tokens.size()) {
      m_increment = 1;
      if (m_tokens[m_index].type == token_type::end) {
        if (m_state == cs_state::init) {
          rewind();
          if (is_hash_prefix())
            change_state(cs_state::hash, 1);
          else if (is_search_prefix())
            change_state(cs_state::search, 1);
          else
            change_state(cs_state::pathname, 0);
          m_index += m_increment;
          continue;
        }
        if (m_state == cs_state::authority) {
          rewind();
          m_state = cs_state::hostname;
          m_index += m_increment;
          continue;
        }
        change_state(cs_state::done, 0);
        break;
      }
      if (m_tokens[m_index].type == token_type::open) {
        ++m_group_depth;
        m_index += m_increment;
        continue;
      }
      if (m_group_depth > 0) {
        if (m_tokens[m_index].type == token_type::close) {
          --m_group_depth;
        } else {
          m_index += m_increment;
          continue;
        }
      }
      switch (m_state) {
        case cs_state::init:
          if (is_char(m_index, ':')) {
            rewind();
            m_state = cs_state::protocol;
          }
          break;
        case cs_state::protocol:
          if (is_char(m_index, ':')) {
            if (auto r = compute_special_flag(); !r) return kelto::unexpected(r.error());
            cs_state next = cs_state::pathname;
            std::size_t skip = 1;
            if (is_char(m_index + 1, '/') && is_char(m_index + 2, '/')) {
              next = cs_state::authority;
              skip = 3;
            } else if (m_protocol_special) {
              next = cs_state::authority;
            }
            change_state(next, skip);
          }
          break;
        case cs_state::authority:
          if (is_char(m_index, '@')) {
            rewind();
            m_state = cs_state::username;
          } else if (is_char(m_index, '/') || is_search_prefix() || is_hash_prefix()) {
            rewind();
            m_state = cs_state::hostname;
          }
          break;
        case cs_state::username:
          if (is_char(m_index, ':'))
            change_state(cs_state::password, 1);
          else if (is_char(m_index, '@'))
            change_state(cs_state::hostname, 1);
          break;
        case cs_state::password:
          if (is_char(m_index, '@')) change_state(cs_state::hostname, 1);
          break;
        case cs_state::hostname:
          if (is_char(m_index, '['))
            ++m_bracket_depth;
          else if (is_char(m_index, ']'))
            --m_bracket_depth;
          else if (is_char(m_index, ':') && m_bracket_depth == 0)
            change_state(cs_state::port, 1);
          else if (is_char(m_index, '/'))
            change_state(cs_state::pathname, 0);
          else if (is_search_prefix())
            change_state(cs_state::search, 1);
          else if (is_hash_prefix())
            change_state(cs_state::hash, 1);
          break;
        case cs_state::port:
          if (is_char(m_index, '/'))
            change_state(cs_state::pathname, 0);
          else if (is_search_prefix())
            change_state(cs_state::search, 1);
          else if (is_hash_prefix())
            change_state(cs_state::hash, 1);
          break;
        case cs_state::pathname:
          if (is_search_prefix())
            change_state(cs_state::search, 1);
          else if (is_hash_prefix())
            change_state(cs_state::hash, 1);
          break;
        case cs_state::search:
          if (is_hash_prefix()) change_state(cs_state::hash, 1);
          break;
        case cs_state::hash:
        case cs_state::done:
          break;
      }
      m_index += m_increment;
    }
    if (m_result.hostname && !m_result.port) m_result.port = std::string();
    return m_result;
  }

 private:
  const token& safe_token(std::size_t i) const { return i < m_tokens.size() ? m_tokens[i] : m_tokens.back(); }
  // "is a non-special pattern char"
  bool is_char(std::size_t i, char32_t c) const {
    const token& t = safe_token(i);
    if (t.value.size() != 1 || t.value[0] != c) return false;
    return t.type == token_type::character || t.type == token_type::escaped_char ||
           t.type == token_type::invalid_char;
  }
  bool is_search_prefix() const {
    if (is_char(m_index, '?')) return true;
    if (m_tokens[m_index].value != U"?") return false;
    if (m_index == 0) return true;
    const token& previous = safe_token(m_index - 1);
    return !(previous.type == token_type::name || previous.type == token_type::regexp ||
             previous.type == token_type::close || previous.type == token_type::asterisk);
  }
  bool is_hash_prefix() const { return is_char(m_index, '#'); }
  void rewind() {
    m_index = m_component_start;
    m_increment = 0;
  }
  std::string make_component_string() const {
    const token& t = m_tokens[m_index];
    std::size_t start = safe_token(m_component_start).index;
    return to_utf8(std::u32string_view(m_input).substr(start, t.index - start));
  }
  std::optional<std::string>& slot(cs_state s) {
    switch (s) {
      case cs_state::protocol: return m_result.protocol;
      case cs_state::username: return m_result.username;
      case cs_state::password: return m_result.password;
      case cs_state::hostname: return m_result.hostname;
      case cs_state::port: return m_result.port;
      case cs_state::pathname: return m_result.pathname;
      case cs_state::search: return m_result.search;
      default: return m_result.hash;
    }
  }
  void change_state(cs_state next, std::size_t skip) {
    auto in = [](cs_state s, std::initializer_list<cs_state> set) {
      return std::find(set.begin(), set.end(), s) != set.end();
    };
    using S = cs_state;
    if (m_state != S::init && m_state != S::authority && m_state != S::done) slot(m_state) = make_component_string();
    if (m_state != S::init && next != S::done) {
      if (in(m_state, {S::protocol, S::authority, S::username, S::password}) &&
          in(next, {S::port, S::pathname, S::search, S::hash}) && !m_result.hostname)
        m_result.hostname = std::string();
      if (in(m_state, {S::protocol, S::authority, S::username, S::password, S::hostname, S::port}) &&
          in(next, {S::search, S::hash}) && !m_result.pathname)
        m_result.pathname = m_protocol_special ? "/" : "";
      if (in(m_state, {S::protocol, S::authority, S::username, S::password, S::hostname, S::port, S::pathname}) &&
          next == S::hash && !m_result.search)
        m_result.search = std::string();
    }
    m_state = next;
    m_index += skip;
    m_component_start = m_index;
    m_increment = 0;
  }
  result<void> compute_special_flag() {
    auto c = compile_component(make_component_string(), canonicalize_protocol, k_default_options);
    if (!c) return kelto::unexpected(c.error());
    m_protocol_special = matches_special_scheme(*c);
    return {};
  }

  u32 m_input;
  std::vector<token> m_tokens;
  url_pattern_init m_result;
  std::size_t m_component_start = 0, m_index = 0, m_increment = 1;
  int m_group_depth = 0, m_bracket_depth = 0;
  bool m_protocol_special = false;
  cs_state m_state = cs_state::init;
};

}  // namespace

result<url_pattern_init> parse_constructor_string(std::string_view input, std::optional<std::string_view> base) {
  u32 cps = to_u32(input);
  auto tokens = tokenize(cps, tokenize_policy::lenient);
  if (!tokens) return kelto::unexpected(tokens.error());
  auto init = constructor_string_parser(std::move(cps), std::move(*tokens)).run();
  if (init && base) init->base_url = std::string(*base);
  return init;
}

// https://urlpattern.spec.whatwg.org/#url-pattern-create
result<url_pattern> url_pattern::create(const url_pattern_init& init, url_pattern_options opts) {
  auto processed = process_init(init, init_type::pattern);
  if (!processed) return kelto::unexpected(processed.error());
  url_pattern_init& p = *processed;
  for (int c = 0; c < component_count; ++c)
    if (!field(p, c)) field(p, c) = "*";
  if (is_special_scheme_name(*p.protocol)) {
    auto d = default_port(*p.protocol);
    if (d && *p.port == std::to_string(*d)) p.port = "";
  }
  auto m = std::make_unique<impl>();
  auto compile = [&](component c, encoding_callback cb, const options& o) -> result<void> {
    auto r = compile_component(*field(p, c), cb, o);
    if (!r) return kelto::unexpected(r.error());
    m->components[c] = std::move(*r);
    return {};
  };
  if (auto r = compile(protocol, canonicalize_protocol, k_default_options); !r) return kelto::unexpected(r.error());
  if (auto r = compile(username, canonicalize_username, k_default_options); !r) return kelto::unexpected(r.error());
  if (auto r = compile(password, canonicalize_password, k_default_options); !r) return kelto::unexpected(r.error());
  if (auto r = compile(hostname, hostname_pattern_is_ipv6(*p.hostname) ? canonicalize_ipv6_hostname
                                                                        : canonicalize_hostname,
                       k_hostname_options);
      !r)
    return kelto::unexpected(r.error());
  if (auto r = compile(port, canonicalize_port, k_default_options); !r) return kelto::unexpected(r.error());
  options compile_options = k_default_options;
  compile_options.ignore_case = opts.ignore_case;
  if (matches_special_scheme(m->components[protocol])) {
    options path_options = k_pathname_options;
    path_options.ignore_case = opts.ignore_case;
    if (auto r = compile(pathname, canonicalize_pathname, path_options); !r) return kelto::unexpected(r.error());
  } else {
    if (auto r = compile(pathname, canonicalize_opaque_pathname, compile_options); !r)
      return kelto::unexpected(r.error());
  }
  if (auto r = compile(search, canonicalize_search, compile_options); !r) return kelto::unexpected(r.error());
  if (auto r = compile(hash, canonicalize_hash, compile_options); !r) return kelto::unexpected(r.error());
  return url_pattern(std::move(m));
}

result<url_pattern> url_pattern::create(std::string_view input, std::optional<std::string_view> base,
                                        url_pattern_options opts) {
  auto init = parse_constructor_string(input);
  if (!init) return kelto::unexpected(init.error());
  if (!base && !init->protocol)
    return type_error("'" + std::string(input) + "' is relative and no base URL is given");
  if (base) init->base_url = std::string(*base);
  return create(*init, opts);
}

const std::string& url_pattern::pattern_string(component c) const { return m_impl->components[c].pattern_string; }
const std::string& url_pattern::regexp_string(component c) const { return m_impl->components[c].regexp_string; }

bool url_pattern::has_regexp_groups() const {
  return std::any_of(m_impl->components.begin(), m_impl->components.end(),
                     [](const compiled_component& c) { return c.has_regexp_groups; });
}

namespace {

std::array<std::string, url_pattern::component_count> values_of(const url& u) {
  return {u.scheme,
          u.username,
          u.password,
          u.host.value_or(""),
          u.port ? std::to_string(*u.port) : std::string(),
          u.pathname(),
          u.query.value_or(""),
          u.fragment.value_or("")};
}

std::optional<url_pattern_result> match_values(const url_pattern::impl& m,
                                               const std::array<std::string, url_pattern::component_count>& values,
                                               bool want_groups) {
  url_pattern_result out;
  std::vector<std::optional<std::string>> groups;
  for (int c = 0; c < url_pattern::component_count; ++c) {
    const auto& comp = m.components[static_cast<std::size_t>(c)];
    if (!comp.match(values[static_cast<std::size_t>(c)], want_groups ? &groups : nullptr)) return std::nullopt;
    if (want_groups) {
      auto& r = out.components[static_cast<std::size_t>(c)];
      r.input = values[static_cast<std::size_t>(c)];
      for (std::size_t i = 0; i < comp.names.size(); ++i)
        r.groups.emplace_back(comp.names[i], i < groups.size() ? groups[i] : std::nullopt);
    }
  }
  return out;
}

}  // namespace

std::optional<url_pattern_result> url_pattern::exec(const url& input) const {
  return match_values(*m_impl, values_of(input), true);
}

result<std::optional<url_pattern_result>> url_pattern::exec(const url_pattern_init& input) const {
  auto processed = process_init(input, init_type::url);
  if (!processed) return std::optional<url_pattern_result>();  // the standard returns null
  std::array<std::string, component_count> values;
  for (int c = 0; c < component_count; ++c) values[static_cast<std::size_t>(c)] = field(*processed, c).value_or("");
  return match_values(*m_impl, values, true);
}

result<std::optional<url_pattern_result>> url_pattern::exec(std::string_view input,
                                                            std::optional<std::string_view> base) const {
  std::optional<url> base_url;
  if (base) {
    auto b = parse_url(*base);
    if (!b) return std::optional<url_pattern_result>();
    base_url = std::move(*b);
  }
  auto u = parse_url(input, base_url ? &*base_url : nullptr);
  if (!u) return std::optional<url_pattern_result>();
  return exec(*u);
}

bool url_pattern::test(const url& input) const { return match_values(*m_impl, values_of(input), false).has_value(); }

bool url_pattern::test(const url_pattern_init& input) const {
  auto r = exec(input);
  return r && r->has_value();
}

bool url_pattern::test(std::string_view input, std::optional<std::string_view> base) const {
  auto r = exec(input, base);
  return r && r->has_value();
}

url_pattern::url_pattern(std::unique_ptr<impl> p) : m_impl(std::move(p)) {}
url_pattern::url_pattern(const url_pattern& other) : m_impl(std::make_unique<impl>(*other.m_impl)) {}
url_pattern& url_pattern::operator=(const url_pattern& other) {
  if (this != &other) m_impl = std::make_unique<impl>(*other.m_impl);
  return *this;
}
url_pattern::url_pattern(url_pattern&&) noexcept = default;
url_pattern& url_pattern::operator=(url_pattern&&) noexcept = default;
url_pattern::~url_pattern() = default;

}  // namespace kelto::url
