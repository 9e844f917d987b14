// URL Pattern: regexp groups checked against the "v"-flag RegExp grammar and
// rewritten for std::regex.

#include <string>
#include <vector>

#include "pattern_internal.hpp"

namespace kelto::url::pattern_detail {

namespace {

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
  // Holds a reference to v, so the translator must not outlive it. translate_regexp runs it
  // immediately.
  explicit regexp_translator(const u32& v) : m_v(v) {}

  result<u32> run() {
    u32 out;
    const std::size_t n = m_v.size();
    for (m_i = 0; m_i < n;) {
      char32_t c = m_v[m_i];
      if (c == '\\') {
        if (m_i + 1 >= n) return invalid("trailing backslash");
        char32_t d = m_v[m_i + 1];
        // Character-class escapes, word boundaries and backreferences \1–\9 are copied as they
        // are.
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
        // "(?<=" and "(?<!" are lookbehinds, which std::regex cannot run.
        if (m_i + 3 < n && (m_v[m_i + 3] == '=' || m_v[m_i + 3] == '!')) return unsupported("lookbehind");
        std::size_t close = m_v.find('>', m_i + 3);
        // The name must be nonempty and closed by ">". It is checked but dropped, leaving a plain
        // capturing group with the same number.
        if (close == u32::npos || close == m_i + 3) return invalid("group name");
        for (std::size_t k = m_i + 3; k < close; ++k)
          if (!is_valid_name_code_point(m_v[k], k == m_i + 3)) return invalid("group name");
        out.push_back('(');
        m_i = close + 1;
        continue;
      }
      if (c == '{') {
        // Accepts "{n}", "{n,}" and "{n,m}", which are copied unchanged. "{,3}" or "{a}" has no
        // leading digits and is rejected.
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
      // A "}" or "]" outside a class or quantifier is rejected.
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
    // Control characters are written as "\xHH". Tab, for example, becomes "\x09". Since c < 0x20
    // or c == 0x7f, c >> 4 is at most 7, so both hex lookups stay in range.
    if (c < 0x20 || c == 0x7f) {
      static constexpr char hex[] = "0123456789ABCDEF";
      out = U"\\x";
      out.push_back(static_cast<char32_t>(hex[c >> 4]));
      out.push_back(static_cast<char32_t>(hex[c & 15]));
      return out;
    }
    // "/" is listed in the outside set but is always emitted without a backslash.
    if ((in_class ? inside : outside).find(c) != std::u32string_view::npos && c != '/') out.push_back('\\');
    out.push_back(c);
    return out;
  }

  // The escape at m_i ('\\' then one or more code points) that stands for a
  // single code point; advances past it.
  result<char32_t> escaped_char(bool in_class) {
    // Syntax characters may be identity-escaped anywhere. The class punctuators may be escaped
    // only inside a class.
    static const std::u32string_view syntax = U"^$\\.*+?()[]{}|/";
    static const std::u32string_view class_punctuators = U"&-!#%,:;<=>@`~";
    const std::size_t n = m_v.size();
    // Callers make sure a code point follows the backslash.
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
        // "\0" followed by a digit would be an octal escape and is rejected.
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
        // Property escapes, named backreferences and "\q{…}" cannot be expressed with std::regex.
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
    // A class becomes text that consumes one code point. Items and nested classes form an operand.
    // "A&&B" becomes "(?:(?=B)A)": the lookahead checks the next code point against B, and then A
    // consumes it. "A--B" uses "(?!B)" the same way. Operands combine left to right.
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
        // An empty operand, as in "[]", becomes "[^\s\S]", which matches nothing.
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
      // "&&" or "--" ends the current operand. Once an operator has been seen, switching to the
      // other one is rejected.
      if ((c == '&' || c == '-') && m_i + 1 < n && m_v[m_i + 1] == c) {
        if (result && pending_op && pending_op != c) return invalid("mixed class set operators");
        combine(operand());
        pending_op = c;
        m_i += 2;
        continue;
      }
      // Nested classes are parsed recursively and joined to the operand as alternatives.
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
      // A "-" starts a range only when it is followed by something other than "-" or "]". Any
      // other "-" is left for class_char, which rejects it unescaped.
      if (m_i + 1 < n && m_v[m_i] == '-' && m_v[m_i + 1] != '-' && m_v[m_i + 1] != ']') {
        ++m_i;
        auto high = class_char();
        if (!high) return kelto::unexpected(high.error());
        // A range such as "z-a" is rejected.
        if (*high < *low) return invalid("class range out of order");
        simple += literal(*low, true) + U"-" + literal(*high, true);
      } else {
        simple += literal(*low, true);
      }
    }
    // A trailing operator, as in "[a&&]", leaves no right-hand operand.
    if (pending_op && simple.empty() && nested.empty()) return invalid("class set operator without operand");
    combine(operand());
    // Negation consumes any one code point that the class expression would not match.
    if (negated) return U"(?:(?!" + *result + U")[\\s\\S])";
    return *result;
  }

  // One code point of a class (a plain one or an escape); advances past it.
  result<char32_t> class_char() {
    // The caller ensures m_i < m_v.size().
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

}  // namespace

result<u32> translate_regexp(const u32& v) { return regexp_translator(v).run(); }

}  // namespace kelto::url::pattern_detail
