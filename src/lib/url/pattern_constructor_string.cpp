// URL Pattern: the constructor string parser
// (https://urlpattern.spec.whatwg.org/#constructor-string-parsing).

#include <string>
#include <utility>
#include <vector>

#include "pattern_internal.hpp"

namespace kelto::url::pattern_detail {

namespace {

enum class cs_state { init, protocol, authority, username, password, hostname, port, pathname, search, hash, done };

// Walks the lenient token list with a state machine, slicing the input between component
// boundaries into a url_pattern_init.
class constructor_string_parser {
 public:
  constructor_string_parser(u32 input, std::vector<token> tokens)
      : m_input(std::move(input)), m_tokens(std::move(tokens)) {}

  result<url_pattern_init> run() {
    while (m_index < m_tokens.size()) {
      m_increment = 1;
      // The end token in init state means no protocol ':' was found. The parser then rewinds and
      // reparses the whole input as a pathname, search or hash, so "/foo?x" gives pathname "/foo"
      // and search "x". In authority state with no terminator found, it rewinds and reparses as a
      // hostname.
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
      // Inside "{…}" groups, only the closing token is looked at, so delimiters inside a group
      // never split components; a close token falls through to the state switch below.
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
          // The first plain ':' marks everything from the component start as a protocol, so the
          // parser rewinds and reparses it.
          if (is_char(m_index, ':')) {
            rewind();
            m_state = cs_state::protocol;
          }
          break;
        case cs_state::protocol:
          if (is_char(m_index, ':')) {
            // After "://" it skips three tokens into the authority. A special protocol without
            // "//", as in "https:foo", still goes to the authority. Any other protocol, as in
            // "data:foo", goes to the pathname.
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
          // '@' shows that userinfo is present, so the authority is reparsed as a username; '/',
          // '?' or '#' first means there is none.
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
          // The bracket depth keeps IPv6 colons from starting the port. Skip 0 on '/' keeps the
          // slash in the pathname.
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
    // A hostname with no port gets port "", so create() does not widen the port to "*".
    if (m_result.hostname && !m_result.port) m_result.port = std::string();
    return m_result;
  }

 private:
  // An index past the end yields the last token.
  const token& safe_token(std::size_t i) const { return i < m_tokens.size() ? m_tokens[i] : m_tokens.back(); }
  // "is a non-special pattern char"
  bool is_char(std::size_t i, char32_t c) const {
    const token& t = safe_token(i);
    if (t.value.size() != 1 || t.value[0] != c) return false;
    return t.type == token_type::character || t.type == token_type::escaped_char ||
           t.type == token_type::invalid_char;
  }
  // A '?' of another token type starts the search unless it follows a name, regexp, close or '*',
  // which it would modify. In "/foo:bar?", the '?' is a modifier; in "/foo/?x", it starts the
  // search.
  bool is_search_prefix() const {
    if (is_char(m_index, '?')) return true;
    if (m_tokens[m_index].value != U"?") return false;
    if (m_index == 0) return true;
    const token& previous = safe_token(m_index - 1);
    return !(previous.type == token_type::name || previous.type == token_type::regexp ||
             previous.type == token_type::close || previous.type == token_type::asterisk);
  }
  bool is_hash_prefix() const { return is_char(m_index, '#'); }
  // m_increment 0 makes the loop reprocess from the component start instead of advancing.
  void rewind() {
    m_index = m_component_start;
    m_increment = 0;
  }
  // Returns the input code points from the component's first token up to, but not including, the
  // current token.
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
  // Compiles the protocol text as a pattern, so "http{s}?" also counts as special; a compile error
  // ends the parse.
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

}  // namespace kelto::url

namespace kelto::url {

using namespace pattern_detail;

// base is only recorded as base_url and plays no part in parsing. Errors from the tokenizer or the
// protocol compile are returned unchanged.
result<url_pattern_init> parse_constructor_string(std::string_view input, std::optional<std::string_view> base) {
  u32 cps = to_u32(input);
  auto tokens = tokenize(cps, tokenize_policy::lenient);
  if (!tokens) return kelto::unexpected(tokens.error());
  auto init = constructor_string_parser(std::move(cps), std::move(*tokens)).run();
  if (init && base) init->base_url = std::string(*base);
  return init;
}

}  // namespace kelto::url
