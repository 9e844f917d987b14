// URL Pattern: the pattern parser (https://urlpattern.spec.whatwg.org/#parsing-patterns)
// and what is generated from its parts: the regular expression and the
// normalized pattern string.

#include <string>
#include <utility>
#include <vector>

#include "pattern_internal.hpp"

namespace kelto::url::pattern_detail {

namespace {

// Puts a backslash before every regular-expression syntax character, including "/". For example,
// "a.b" becomes "a\.b".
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

// One or more code points other than the delimiter, matched lazily. With the pathname options this
// gives "[^\/]+?".
u32 segment_wildcard_regexp(const options& o) {
  u32 out = U"[^";
  if (o.delimiter) out += escape_regexp(u32(1, *o.delimiter));
  out += U"]+?";
  return out;
}

// Serves both as the regexp text of a full wildcard and as the value that lets add_part recognize
// an explicit "(.*)" group as one.
const u32 k_full_wildcard = U".*";

u32 modifier_string(modifier m) {
  switch (m) {
    case modifier::optional: return U"?";
    case modifier::zero_or_more: return U"*";
    case modifier::one_or_more: return U"+";
    default: return U"";
  }
}

// Reads the token list once from left to right. Consecutive fixed text is collected in m_pending
// and flushed as a single encoded fixed_text part before any other part is added, so parts keep
// input order.
class pattern_parser {
 public:
  pattern_parser(std::vector<token> tokens, const options& o, encoding_callback cb)
      : m_tokens(std::move(tokens)), m_options(o), m_encode(cb), m_segment_wildcard(segment_wildcard_regexp(o)) {}

  // Each pass consumes one construct. With the pathname options, "/:id" gives a character "/",
  // which equals options.prefix and so becomes the prefix of a segment-wildcard part named "id".
  // In "-:id" the "-" is not the prefix, so it goes into the pending fixed text instead.
  result<std::vector<part>> run() {
    while (m_index < m_tokens.size()) {
      const token* char_token = try_consume(token_type::character);
      const token* name_token = try_consume(token_type::name);
      const token* regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
      if (name_token || regexp_or_wildcard) {
        u32 prefix;
        if (char_token) prefix = char_token->value;
        // Only a single character equal to options.prefix becomes a part's prefix. Any other
        // character is treated as literal text.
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
      // A character not followed by a name or regexp was already consumed above, so it is reused
      // here as plain text.
      const token* fixed = char_token;
      if (!fixed) fixed = try_consume(token_type::escaped_char);
      if (fixed) {
        m_pending += fixed->value;
        continue;
      }
      // A "{…}" group holds, in order: prefix text, an optional name, an optional regexp or "*",
      // suffix text, then the closing "}".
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
      // The loop reaches this point only when the token at m_index fits none of the cases above.
      // Anything but the end token is an error, and the message quotes its text.
      if (!try_consume(token_type::end)) return type_error("unexpected '" + to_utf8(m_tokens[m_index].value) + "'");
    }
    return std::move(m_parts);
  }

 private:
  // Returns a pointer into m_tokens, which is never resized after construction, so the pointers
  // stay valid for the parser's lifetime.
  const token* try_consume(token_type t) {
    if (m_index >= m_tokens.size()) return nullptr;
    const token& next = m_tokens[m_index];
    if (next.type != t) return nullptr;
    ++m_index;
    return &next;
  }
  // A "*" right after a part is read as its modifier.
  const token* try_consume_modifier() {
    if (const token* t = try_consume(token_type::other_modifier)) return t;
    return try_consume(token_type::asterisk);
  }
  // "*" counts as a full wildcard only when no name precedes it. In ":name*" the "*" is left to
  // try_consume_modifier.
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
  // The encoding callback works on UTF-8 strings, so the text is converted there and back.
  result<u32> encode(const u32& s) {
    auto r = m_encode(to_utf8(s));
    if (!r) return kelto::unexpected(r.error());
    return to_u32(*r);
  }
  // On an encoding failure the error is returned and m_pending is left as it was.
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
    // A group with no name, regexp or modifier, such as "{abc}", adds its text to the pending
    // text, so it merges with the text around it.
    if (!name_token && !regexp_or_wildcard && mod == modifier::none) {
      m_pending += prefix;
      return {};
    }
    if (auto r = flush_pending(); !r) return r;
    // "{abc}?" becomes a fixed_text part carrying the modifier. An empty "{}?" produces nothing.
    if (!name_token && !regexp_or_wildcard) {
      if (prefix.empty()) return {};
      auto encoded = encode(prefix);
      if (!encoded) return kelto::unexpected(encoded.error());
      m_parts.push_back(part{part_type::fixed_text, std::move(*encoded), mod, {}, {}, {}});
      return {};
    }
    u32 regexp_value;
    // A name without a regexp matches one segment.
    if (!regexp_or_wildcard)
      regexp_value = m_segment_wildcard;
    else if (regexp_or_wildcard->type == token_type::asterisk)
      regexp_value = k_full_wildcard;
    else
      regexp_value = regexp_or_wildcard->value;
    part_type type = part_type::regexp;
    // A regexp whose text equals the segment-wildcard or ".*" pattern is stored as that wildcard
    // type with an empty value. With the pathname options, ":id([^\/]+?)" therefore yields the
    // same part as ":id".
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
    // Duplicate names are checked against every part added so far, including generated numeric
    // names.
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
  // This is a reference, so the options must outlive the parser. parse_pattern_string runs the
  // parser at once.
  const options& m_options;
  encoding_callback m_encode;
  // Computed once so that add_part can compare regexp values against it.
  u32 m_segment_wildcard;
  std::vector<part> m_parts;
  u32 m_pending;
  std::size_t m_index = 0;
  std::size_t m_next_numeric_name = 0;
};

}  // namespace

// Backslash-escapes the pattern syntax characters, so the text is read back as fixed text. For
// example, "a:b" becomes "a\:b".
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

// Tokenizes with the strict policy and passes any tokenizer error through unchanged.
result<std::vector<part>> parse_pattern_string(const u32& input, const options& o, encoding_callback cb) {
  auto tokens = tokenize(input, tokenize_policy::strict);
  if (!tokens) return kelto::unexpected(tokens.error());
  return pattern_parser(std::move(*tokens), o, cb).run();
}

// https://urlpattern.spec.whatwg.org/#generate-a-regular-expression-and-name-list
std::pair<u32, std::vector<u32>> generate_regexp(const std::vector<part>& parts, const options& o) {
  // The expression is anchored at both ends. names gets one entry per non-fixed part, in part
  // order, including numeric names. Fixed text never captures.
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
      // Without a prefix or suffix, a repeated part becomes "((?:v)*)": the repetition sits inside
      // the capture, so the group holds all repetitions rather than only the last.
      if (p.mod == modifier::none || p.mod == modifier::optional)
        result += U"(" + value + U")" + modifier_string(p.mod);
      else
        result += U"((?:" + value + U")" + modifier_string(p.mod) + U")";
      continue;
    }
    if (p.mod == modifier::none || p.mod == modifier::optional) {
      // Here the prefix and suffix are matched but left out of the capture: "(?:prefix(v)suffix)"
      // plus the modifier.
      result += U"(?:" + escape_regexp(p.prefix) + U"(" + value + U")" + escape_regexp(p.suffix) + U")" +
                modifier_string(p.mod);
      continue;
    }
    // The first value is followed by zero or more of suffix, prefix, value. With the pathname
    // options, ":id+" gives "(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))", so "/a/b" captures "a/b". For
    // "*", a trailing "?" makes the whole group optional.
    result += U"(?:" + escape_regexp(p.prefix) + U"((?:" + value + U")(?:" + escape_regexp(p.suffix) +
              escape_regexp(p.prefix) + U"(?:" + value + U"))*)" + escape_regexp(p.suffix) + U")";
    if (p.mod == modifier::zero_or_more) result += U"?";
  }
  result += U"$";
  return {result, names};
}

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
    // Generated numeric names are not written back, so only names that start with something other
    // than a digit are printed.
    const bool custom_name = !p.name.empty() && !is_ascii_digit(p.name[0]);
    // Braces are needed whenever a suffix exists, or when the prefix is not the single
    // options.prefix character the parser would pick up on its own.
    bool needs_grouping = !p.suffix.empty() || (!p.prefix.empty() && (!o.prefix || p.prefix != u32(1, *o.prefix)));
    // Without braces, a following character that is valid in a name would be read into this name
    // (":id" then "x" would read as ":idx"). Likewise, a following unnamed group would be read as
    // this name's regexp.
    if (!needs_grouping && custom_name && p.type == part_type::segment_wildcard && p.mod == modifier::none && next &&
        next->prefix.empty() && next->suffix.empty()) {
      if (next->type == part_type::fixed_text) {
        if (!next->value.empty() && is_valid_name_code_point(next->value[0], false)) needs_grouping = true;
      } else if (!next->name.empty() && is_ascii_digit(next->name[0])) {
        needs_grouping = true;
      }
    }
    // When the previous text ends with the prefix character, that character would be re-read as
    // this part's prefix, so the part is braced.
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
      // "*" right after an unbraced part with no modifier would be read as that part's modifier,
      // so "(.*)" is written there instead.
      if (!custom_name && (!previous || previous->type == part_type::fixed_text || previous->mod != modifier::none ||
                           needs_grouping || !p.prefix.empty()))
        result += U"*";
      else
        result += U"(" + k_full_wildcard + U")";
    }
    // A backslash keeps a suffix character that could continue the name from being read into it.
    if (p.type == part_type::segment_wildcard && custom_name && !p.suffix.empty() &&
        is_valid_name_code_point(p.suffix[0], false))
      result += U"\\";
    result += escape_pattern(p.suffix);
    if (needs_grouping) result += U"}";
    // The modifier goes after the closing brace, so it applies to the whole group.
    result += modifier_string(p.mod);
  }
  return result;
}

}  // namespace kelto::url::pattern_detail
