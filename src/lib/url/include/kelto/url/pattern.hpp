#pragma once
// URL Pattern Standard (https://urlpattern.spec.whatwg.org/).
// Failures (a pattern that does not compile, the standard's TypeError) come
// back as kelto::error with code "urlpattern". A compiled pattern is
// immutable: test() and exec() may run on several threads at once.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelto/result.hpp"
#include "kelto/url/url.hpp"

namespace kelto::url {

struct url_pattern_init {
  std::optional<std::string> protocol, username, password, hostname, port, pathname, search, hash, base_url;
};

struct url_pattern_options {
  bool ignore_case = false;
};

// Parses a constructor string into its init dictionary ("parse a constructor
// string"); `base` fills the base URL as the standard does.
[[nodiscard]] result<url_pattern_init> parse_constructor_string(std::string_view input,
                                                                std::optional<std::string_view> base = std::nullopt);

// One component of exec()'s result: the input matched and the groups, in
// pattern order; a group that took no part in the match is nullopt (the
// standard's undefined).
struct url_pattern_component_result {
  std::string input;
  std::vector<std::pair<std::string, std::optional<std::string>>> groups;
};

// exec()'s result, indexed by url_pattern::component.
struct url_pattern_result {
  std::array<url_pattern_component_result, 8> components;
};

// Regular-expression groups run on std::wregex (ECMAScript grammar over UTF-32
// code points) instead of a "v"-flag JavaScript RegExp. Named groups become
// plain groups (same numbers), and the "v" flag's class set notation (nested
// classes, "&&", "--") is rewritten with lookaheads. It cannot express, and
// so refuses to compile: lookbehind ("(?<=", "(?<!"), \k<name>
// back-references, \p{…}/\P{…} property escapes and \q{…} class strings.
// Case-insensitive matching (ignore_case) uses std::regex's per-character
// folding, not Unicode case folding. Inputs over 16 Ki code points do not
// match a component that needs a regular expression (plain-text and "*"
// components, the origin patterns among them, have no limit).
class url_pattern {
 public:
  enum component { protocol, username, password, hostname, port, pathname, search, hash, component_count };

  [[nodiscard]] static result<url_pattern> create(const url_pattern_init& init, url_pattern_options options = {});
  [[nodiscard]] static result<url_pattern> create(std::string_view input,
                                                  std::optional<std::string_view> base = std::nullopt,
                                                  url_pattern_options options = {});

  // The pattern string of one component after compiling.
  const std::string& pattern_string(component c) const;
  // The regular expression (source text) of one component.
  const std::string& regexp_string(component c) const;
  bool has_regexp_groups() const;

  // exec(): the match with its groups, or nullopt when it does not match.
  // An init input that cannot be processed does not match, as in the
  // standard; errors are reserved for misuse.
  std::optional<url_pattern_result> exec(const url& input) const;
  [[nodiscard]] result<std::optional<url_pattern_result>> exec(const url_pattern_init& input) const;
  [[nodiscard]] result<std::optional<url_pattern_result>> exec(
      std::string_view input, std::optional<std::string_view> base = std::nullopt) const;

  // Matching a URL record or an input (with optional base), as test().
  bool test(const url& input) const;
  bool test(const url_pattern_init& input) const;
  bool test(std::string_view input, std::optional<std::string_view> base = std::nullopt) const;

  url_pattern(const url_pattern&);
  url_pattern& operator=(const url_pattern&);
  url_pattern(url_pattern&&) noexcept;
  url_pattern& operator=(url_pattern&&) noexcept;
  ~url_pattern();

  struct impl;

 private:
  explicit url_pattern(std::unique_ptr<impl> p);
  std::unique_ptr<impl> m_impl;
};

}  // namespace kelto::url
