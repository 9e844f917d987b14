// URL Pattern Standard (https://urlpattern.spec.whatwg.org/): compiling a
// pattern's components and processing a URLPatternInit. The tokenizer,
// parser, regular-expression translation, canonicalizers, constructor string
// parser and matching live in the pattern_*.cpp files beside this one.

#include <algorithm>
#include <array>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "internal.hpp"
#include "pattern_internal.hpp"

namespace kelto::url::pattern_detail {

namespace {

// For a pattern init, text taken from the base URL must match itself literally, so escape_pattern
// escapes pattern syntax in it (a base path holding "*" or ":" would otherwise become a wildcard
// or a group); for any other init type the value passes through unchanged.
std::string process_base_url_string(std::string_view input, init_type type) {
  if (type != init_type::pattern) return std::string(input);
  return to_utf8(escape_pattern(to_u32(input)));
}

// https://urlpattern.spec.whatwg.org/#is-an-absolute-pathname
bool is_absolute_pathname(std::string_view input, init_type type) {
  // An empty pathname counts as relative, so process_init joins it onto the base path.
  if (input.empty()) return false;
  if (input[0] == '/') return true;
  // A URL input counts only a leading '/' as absolute; a pattern input also accepts an escaped
  // slash "\/" or a group opening "{/", so "{/a}?" stays absolute and is not joined to the base.
  if (type == init_type::url) return false;
  if (input.size() < 2) return false;
  return (input[0] == '\\' || input[0] == '{') && input[1] == '/';
}

}  // namespace

// https://urlpattern.spec.whatwg.org/#compile-a-component
result<compiled_component> compile_component(std::string_view input, encoding_callback cb, const options& o) {
  // A parse failure (a malformed pattern, or text that cb refuses) is returned unchanged; cb
  // canonicalizes the fixed text while the parts are built.
  auto parts = parse_pattern_string(to_u32(input), o, cb);
  if (!parts) return kelto::unexpected(parts.error());
  auto [regexp, names] = generate_regexp(*parts, o);
  compiled_component c;
  c.regexp_string = to_utf8(regexp);
  for (const auto& n : names) c.names.push_back(to_utf8(n));
  // Adds one flag per non-fixed-text part, in part order: true only for a part with the optional
  // modifier and no prefix or suffix.
  for (const auto& p : *parts)
    if (p.type != part_type::fixed_text)
      c.empty_means_undefined.push_back(p.prefix.empty() && p.suffix.empty() && p.mod == modifier::optional);
  // pattern_string is regenerated from the parsed parts, so it holds the normalized form and not
  // the caller's text.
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
  // has_wildcard false means the whole component is plain text in head, with tail empty.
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
    // A group that std::regex cannot express, such as a lookbehind, fails here, when the pattern
    // is built.
    if (!t) return kelto::unexpected(t.error());
    p.value = std::move(*t);
  }
  // The second generation uses the translated parts; .first is the regular-expression source, and
  // its group names are the same as before.
  u32 std_regexp = generate_regexp(translated, o).first;
  try {
    auto flags = std::regex::ECMAScript;
    if (o.ignore_case) flags |= std::regex::icase;
    // std::wregex throws regex_error on a bad expression, and the catch turns that into the type
    // error. Holding the regex by shared_ptr to const means that copies of the component,
    // including those made by the url_pattern copy constructor, share one compiled object.
    c.re = std::make_shared<const std::wregex>(to_wide(std_regexp), flags);
  } catch (const std::regex_error&) {
    return type_error("the regular expression of '" + std::string(input) + "' does not compile");
  }
  return c;
}

// A protocol component counts as special when it matches any of the six special scheme names. So
// "http{s}?" counts, and so does the default "*".
bool matches_special_scheme(const compiled_component& protocol) {
  for (auto scheme : detail::k_special_schemes)
    if (protocol.match(scheme, nullptr)) return true;
  return false;
}

// https://urlpattern.spec.whatwg.org/#process-a-urlpatterninit
result<url_pattern_init> process_init(const url_pattern_init& init, init_type type) {
  // For a URL init, every component starts as "", so an absent one matches only empty text. For a
  // pattern init, components stay absent, and create() later fills them with "*".
  url_pattern_init result;
  if (type == init_type::url) {
    result.protocol = result.username = result.password = result.hostname = result.port = result.pathname =
        result.search = result.hash = std::string();
  }
  std::optional<url> base;
  if (init.base_url) {
    auto parsed = parse_url(*init.base_url);
    // A base URL that does not parse is a type error, not a non-match.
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
  // A pattern init stores values verbatim, because compile_component applies the canonicalizer
  // later as the encoding callback; any other init stores the canonical form or fails.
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
    // Only one trailing ':' is removed: "https:" becomes "https", and "https::" becomes "https:".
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
      // The port is canonicalized against the protocol already in the result, whether given or
      // inherited, so "443" with protocol "https" becomes "".
      auto c = canonicalize_port_for(*init.port, result.protocol ? std::optional<std::string_view>(*result.protocol)
                                                                 : std::nullopt);
      if (!c) return kelto::unexpected(c.error());
      result.port = std::move(*c);
    }
  }
  if (init.pathname) {
    std::string pathname = *init.pathname;
    // A relative pathname is joined onto the base path up to and including its last '/'. For
    // example, base "/a/b" and pathname "c" give "/a/c". An opaque base path is never joined.
    if (base && !base->has_opaque_path && !is_absolute_pathname(pathname, type)) {
      std::string base_path = process_base_url_string(base->pathname(), type);
      auto slash = base_path.rfind('/');
      if (slash != std::string::npos) pathname = base_path.substr(0, slash + 1) + pathname;
    }
    if (pattern) {
      result.pathname = std::move(pathname);
    } else {
      const std::string protocol = result.protocol.value_or("");
      // An empty or special protocol gets hierarchical path canonicalization; any other protocol
      // gets the opaque-path one.
      auto c = (protocol.empty() || detail::is_special_scheme(protocol)) ? canonicalize_pathname(pathname)
                                                                        : canonicalize_opaque_pathname(pathname);
      if (!c) return kelto::unexpected(c.error());
      result.pathname = std::move(*c);
    }
  }
  if (init.search) {
    std::string_view v = *init.search;
    // Exactly one leading '?' is stripped before canonicalizing; a second one stays in the value.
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

// Maps a component index to its init member. Any index other than protocol through search,
// including hash and component_count, yields hash.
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

}  // namespace kelto::url::pattern_detail

namespace kelto::url {

using namespace pattern_detail;

namespace {

// https://urlpattern.spec.whatwg.org/#hostname-pattern-is-an-ipv6-address
bool hostname_pattern_is_ipv6(std::string_view s) {
  // The check needs at least two characters, so a lone "[" is not treated as IPv6. A pattern
  // starting "[", "{[" or "\[" is treated as IPv6.
  if (s.size() < 2) return false;
  return s[0] == '[' || ((s[0] == '{' || s[0] == '\\') && s[1] == '[');
}

}  // namespace

// https://urlpattern.spec.whatwg.org/#url-pattern-create
result<url_pattern> url_pattern::create(const url_pattern_init& init, url_pattern_options opts) {
  // Absent components become "*" only after processing, so inheritance from base_url has already
  // taken place.
  auto processed = process_init(init, init_type::pattern);
  if (!processed) return kelto::unexpected(processed.error());
  url_pattern_init& p = *processed;
  for (int c = 0; c < component_count; ++c)
    if (!field(p, c)) field(p, c) = "*";
  // The protocol is compared as plain text, so only a literal scheme such as "https" qualifies,
  // not "http{s}?". If the port text equals that scheme's default port (for example "443"), it
  // becomes "", to match URL records, which never store a default port.
  if (detail::is_special_scheme(*p.protocol)) {
    auto d = default_port(*p.protocol);
    if (d && *p.port == std::to_string(*d)) p.port = "";
  }
  auto m = std::make_unique<impl>();
  // Each compile stores its result straight into m, and the first failure aborts create.
  auto compile = [&](component c, encoding_callback cb, const options& o) -> result<void> {
    auto r = compile_component(*field(p, c), cb, o);
    if (!r) return kelto::unexpected(r.error());
    m->components[c] = std::move(*r);
    return {};
  };
  if (auto r = compile(protocol, canonicalize_protocol, k_default_options); !r) return kelto::unexpected(r.error());
  if (auto r = compile(username, canonicalize_username, k_default_options); !r) return kelto::unexpected(r.error());
  if (auto r = compile(password, canonicalize_password, k_default_options); !r) return kelto::unexpected(r.error());
  // A bracketed hostname is checked character by character instead of going through the host
  // parser, and k_hostname_options applies to both cases.
  if (auto r = compile(hostname, hostname_pattern_is_ipv6(*p.hostname) ? canonicalize_ipv6_hostname
                                                                        : canonicalize_hostname,
                       k_hostname_options);
      !r)
    return kelto::unexpected(r.error());
  // canonicalize_port compares against a non-special scheme, so a port that appears in the pattern
  // is kept during compilation.
  if (auto r = compile(port, canonicalize_port, k_default_options); !r) return kelto::unexpected(r.error());
  options compile_options = k_default_options;
  compile_options.ignore_case = opts.ignore_case;
  // The protocol must already be compiled here, because it selects how the pathname is compiled.
  // ignore_case reaches only pathname, search and hash; the components from protocol through port
  // always use the defaults.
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
  // The base is not given to the parser. It is attached afterwards as base_url, so process_init
  // handles inheritance.
  auto init = parse_constructor_string(input);
  if (!init) return kelto::unexpected(init.error());
  // A string with no protocol can only be completed from a base, so without one it is refused.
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

url_pattern::url_pattern(std::unique_ptr<impl> p) : m_impl(std::move(p)) {}
// A copy duplicates impl in depth, while the compiled regexes stay shared through their
// shared_ptr.
url_pattern::url_pattern(const url_pattern& other) : m_impl(std::make_unique<impl>(*other.m_impl)) {}
url_pattern& url_pattern::operator=(const url_pattern& other) {
  if (this != &other) m_impl = std::make_unique<impl>(*other.m_impl);
  return *this;
}
url_pattern::url_pattern(url_pattern&&) noexcept = default;
// A moved-from pattern holds no impl, so it may only be assigned to or destroyed.
url_pattern& url_pattern::operator=(url_pattern&&) noexcept = default;
url_pattern::~url_pattern() = default;


}  // namespace kelto::url
