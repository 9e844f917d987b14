#pragma once
// URL Pattern Standard (https://urlpattern.spec.whatwg.org/).

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

class url_pattern {
 public:
  enum component { protocol, username, password, hostname, port, pathname, search, hash, component_count };

  [[nodiscard]] static result<url_pattern> create(const url_pattern_init& init, url_pattern_options options = {});
  [[nodiscard]] static result<url_pattern> create(std::string_view input,
                                                  std::optional<std::string_view> base = std::nullopt,
                                                  url_pattern_options options = {});

  // The pattern string of one component after compiling.
  const std::string& pattern_string(component c) const;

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
