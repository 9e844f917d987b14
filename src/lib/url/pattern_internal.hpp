#pragma once
// Pieces of the URL Pattern implementation shared by its files: code point
// strings, the tokenizer's tokens, pattern parts and their options, the
// canonicalizers and a compiled component. Not public API.
//
// Pattern strings are handled as code points (std::u32string). Regular
// expressions run on std::wregex (ECMAScript grammar, wchar_t is UTF-32 on
// this platform) in place of the standard's "v"-flag RegExp; components whose
// shape is plain text or a single "*" are matched without a regular
// expression. What std::regex cannot express is listed in pattern.hpp.
// Thread safety: a compiled url_pattern is immutable; test() and exec() may
// run on several threads at once.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelto/result.hpp"
#include "kelto/url/pattern.hpp"
#include "kelto/url/url.hpp"

namespace kelto::url::pattern_detail {

using u32 = std::u32string;

inline kelto::unexpected_t<kelto::error> type_error(std::string message) {
  return kelto::unexpected("urlpattern", "invalid URL pattern: " + std::move(message));
}

// --- Code points (pattern_tokenizer.cpp) -----------------------------------

// Ill-formed UTF-8 becomes U+FFFD.
u32 to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
inline std::wstring to_wide(std::u32string_view s) { return std::wstring(s.begin(), s.end()); }
inline u32 ascii(std::string_view s) { return u32(s.begin(), s.end()); }
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// --- Tokenizer (pattern_tokenizer.cpp) --------------------------------------

enum class token_type { open, close, regexp, name, character, escaped_char, other_modifier, asterisk, end, invalid_char };

struct token {
  token_type type;
  std::size_t index;  // code point index into the input
  u32 value;
};

enum class tokenize_policy { strict, lenient };

bool is_valid_name_code_point(char32_t cp, bool first);
result<std::vector<token>> tokenize(const u32& input, tokenize_policy policy);

// --- Parts and the pattern parser (pattern_parser.cpp) ---------------------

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

inline const options k_default_options{};
inline const options k_hostname_options{U'.', std::nullopt, false};
inline const options k_pathname_options{U'/', U'/', false};

using encoding_callback = result<std::string> (*)(std::string_view);

u32 escape_pattern(const u32& s);
result<std::vector<part>> parse_pattern_string(const u32& input, const options& o, encoding_callback cb);
// https://urlpattern.spec.whatwg.org/#generate-a-regular-expression-and-name-list
std::pair<u32, std::vector<u32>> generate_regexp(const std::vector<part>& parts, const options& o);
// https://urlpattern.spec.whatwg.org/#generate-a-pattern-string
u32 generate_pattern_string(const std::vector<part>& parts, const options& o);

// --- Regular-expression translation (pattern_regexp.cpp) -------------------

// A regexp group's text, checked and rewritten for std::regex.
result<u32> translate_regexp(const u32& v);

// --- Canonicalization (pattern_canon.cpp) -----------------------------------

result<std::string> canonicalize_protocol(std::string_view value);
result<std::string> canonicalize_username(std::string_view value);
result<std::string> canonicalize_password(std::string_view value);
result<std::string> canonicalize_hostname(std::string_view value);
result<std::string> canonicalize_ipv6_hostname(std::string_view value);
result<std::string> canonicalize_port_for(std::string_view value, std::optional<std::string_view> protocol);
result<std::string> canonicalize_port(std::string_view value);
result<std::string> canonicalize_pathname(std::string_view value);
result<std::string> canonicalize_opaque_pathname(std::string_view value);
result<std::string> canonicalize_search(std::string_view value);
result<std::string> canonicalize_hash(std::string_view value);

// --- Compiled components (pattern.cpp; matching in pattern_match.cpp) ------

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
  bool match(std::string_view value, std::vector<std::optional<std::string>>* groups) const;
};

// https://urlpattern.spec.whatwg.org/#compile-a-component
result<compiled_component> compile_component(std::string_view input, encoding_callback cb, const options& o);
bool matches_special_scheme(const compiled_component& protocol);

enum class init_type { pattern, url };

// https://urlpattern.spec.whatwg.org/#process-a-urlpatterninit
result<url_pattern_init> process_init(const url_pattern_init& init, init_type type);
std::optional<std::string>& field(url_pattern_init& init, int c);

}  // namespace kelto::url::pattern_detail

namespace kelto::url {

struct url_pattern::impl {
  std::array<pattern_detail::compiled_component, component_count> components;
};

}  // namespace kelto::url
