// The basic URL parser and the URL serializer
// (https://url.spec.whatwg.org/#url-parsing, #url-serializing).

#include "kelto/url/url.hpp"

#include <algorithm>
#include <charconv>

#include "internal.hpp"
#include "kelto/ascii.hpp"
#include "kelto/utf8.hpp"

namespace kelto::url::detail {

// Exact, case-sensitive match against k_special_schemes; the parser lowercases each scheme it
// reads.
bool is_special_scheme(std::string_view scheme) noexcept {
  return std::find(k_special_schemes.begin(), k_special_schemes.end(), scheme) != k_special_schemes.end();
}

namespace {

// at() returns this for any position outside the input. Real bytes come back as 0 to 255, so this
// value never matches real input.
constexpr int k_eof = -1;

bool is_alpha(int c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }
// https://url.spec.whatwg.org/#windows-drive-letter
bool is_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
// https://url.spec.whatwg.org/#normalized-windows-drive-letter
bool is_normalized_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
// https://url.spec.whatwg.org/#start-with-a-windows-drive-letter
bool starts_with_windows_drive_letter(std::string_view s) noexcept {
  // True for exactly two characters, or when the third character is '/', '\\', '?' or '#'. So
  // 'C:/x' and 'C|' qualify, while 'C:x' does not.
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// https://url.spec.whatwg.org/#single-dot-path-segment
bool is_single_dot(std::string_view s) noexcept { return s == "." || equal_ignoring_ascii_case(s, "%2e"); }
// https://url.spec.whatwg.org/#double-dot-path-segment
bool is_double_dot(std::string_view s) noexcept {
  return s == ".." || equal_ignoring_ascii_case(s, ".%2e") || equal_ignoring_ascii_case(s, "%2e.") ||
         equal_ignoring_ascii_case(s, "%2e%2e");
}

// https://url.spec.whatwg.org/#shorten-a-urls-path
void shorten_path(url& u) {
  // A file URL whose only segment is a drive letter such as 'C:' keeps it, so '..' cannot climb
  // above the drive.
  if (u.scheme == "file" && u.path.size() == 1 && is_normalized_windows_drive_letter(u.path[0])) return;
  if (!u.path.empty()) u.path.pop_back();
}

bool includes_credentials(const url& u) noexcept { return !u.username.empty() || !u.password.empty(); }

// Removes ASCII tab or newline; with `trim`, also leading and trailing C0
// control or space (https://url.spec.whatwg.org/#concept-basic-url-parser
// steps 1 and 2).
std::string_view preprocess(std::string_view input, bool trim, std::string& storage) {
  // Bytes at or below 0x20 are C0 controls or space, so trimming drops them from both ends.
  if (trim) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  }
  bool has_tab_or_newline = false;
  for (char c : input) has_tab_or_newline = has_tab_or_newline || c == '\t' || c == '\n' || c == '\r';
  // Without a tab or newline, the returned view points into input. Otherwise it points into
  // storage, which the caller must keep alive for as long as it uses the view.
  if (!has_tab_or_newline) return input;
  storage.clear();
  storage.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') storage.push_back(c);
  return storage;
}

// done is also returned when an override leaves the record untouched, so a setter cannot tell a
// no-op from a change.
enum class outcome { done, failure };

// Runs the state machine once over one input and writes straight into the referenced url. The base
// is read only through m_base, which may be null. m_override both picks the start state and turns
// on the rules that setters follow.
class parser {
 public:
  parser(std::string_view input, url& u, const url* base, std::optional<state> override_state)
      : m_in(input), m_url(u), m_base(base), m_override(override_state) {}

  outcome run();
  const kelto::error& error() const { return m_error; }

 private:
  // Stores the message with its validation name in parentheses and yields failure for the caller
  // to return.
  outcome fail(std::string_view name, std::string_view text) {
    m_error = kelto::error{"url", "invalid URL: " + std::string(text) + " (" + std::string(name) + ")"};
    return outcome::failure;
  }
  outcome fail_from(const kelto::error& e) {
    m_error = e;
    return outcome::failure;
  }
  // Reads the byte as unsigned so that bytes above 0x7f stay positive. Any position outside the
  // input, including -1 and the size, reads as k_eof.
  int at(std::ptrdiff_t i) const {
    return (i >= 0 && static_cast<std::size_t>(i) < m_in.size()) ? static_cast<unsigned char>(m_in[static_cast<std::size_t>(i)])
                                                                   : k_eof;
  }
  std::string_view remaining() const {
    auto start = static_cast<std::size_t>(m_p + 1);
    return start <= m_in.size() ? m_in.substr(start) : std::string_view{};
  }
  // A view starting at the current byte, used to look ahead for a Windows drive letter.
  std::string_view from_pointer() const {
    auto start = static_cast<std::size_t>(m_p);
    return start <= m_in.size() ? m_in.substr(start) : std::string_view{};
  }
  bool special() const { return is_special_scheme(m_url.scheme); }

  std::string_view m_in;
  url& m_url;
  const url* m_base;
  std::optional<state> m_override;
  // Signed because some states rewind it to -1; the loop's increment then moves it back to the
  // first byte.
  std::ptrdiff_t m_p = 0;
  kelto::error m_error;
};

outcome parser::run() {
  state st = m_override.value_or(state::scheme_start);
  std::string buffer;
  // at_sign_seen and password_token_seen carry over between authority bytes. inside_brackets keeps
  // a ':' inside an IPv6 literal from ending the host.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(m_in.size());
  const bool overriding = m_override.has_value();

  // Each '--m_p' below makes the next iteration reread the same byte in the new state. The loop
  // also runs one extra step with c equal to k_eof at m_p == n, so every state can finish its
  // work.
  for (m_p = 0;; ++m_p) {
    const int c = at(m_p);
    switch (st) {
      // https://url.spec.whatwg.org/#scheme-start-state
      case state::scheme_start:
        if (is_alpha(c)) {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
          st = state::scheme;
        } else if (!overriding) {
          // A start that is not a letter means there is no scheme; the byte is reread in
          // no_scheme.
          st = state::no_scheme;
          --m_p;
        } else {
          return fail("missing-scheme-non-relative-URL", "the scheme does not begin with a letter");
        }
        break;

      // https://url.spec.whatwg.org/#scheme-state
      case state::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          // A setter may not switch between special and non-special schemes, may not turn a URL
          // with credentials or a port into file, and may not move a file URL with an empty host
          // away. Each of these cases returns done with the record unchanged.
          if (overriding) {
            bool buffer_special = is_special_scheme(buffer);
            if (special() != buffer_special) return outcome::done;
            if ((includes_credentials(m_url) || m_url.port) && buffer == "file") return outcome::done;
            if (m_url.scheme == "file" && m_url.host && m_url.host->empty()) return outcome::done;
          }
          m_url.scheme = std::move(buffer);
          buffer.clear();
          if (overriding) {
            if (m_url.port && m_url.port == default_port(m_url.scheme)) m_url.port.reset();
            return outcome::done;
          }
          // Picks the next state from the new scheme. With a base of the same special scheme the
          // input may be relative. A '/' after a non-special scheme is consumed here to test for
          // '//'. Anything else makes the path opaque.
          if (m_url.scheme == "file") {
            st = state::file;
          } else if (special() && m_base && m_base->scheme == m_url.scheme) {
            st = state::special_relative_or_authority;
          } else if (special()) {
            st = state::special_authority_slashes;
          } else if (at(m_p + 1) == '/') {
            st = state::path_or_authority;
            ++m_p;
          } else {
            m_url.has_opaque_path = true;
            m_url.opaque_path.clear();
            m_url.path.clear();
            st = state::opaque_path;
          }
        } else if (!overriding) {
          buffer.clear();
          st = state::no_scheme;
          // The bytes were not a scheme after all: the buffer is discarded and parsing restarts
          // from the first byte in no_scheme.
          m_p = -1;
        } else {
          return fail("missing-scheme-non-relative-URL", "the scheme contains an invalid code point");
        }
        break;

      // https://url.spec.whatwg.org/#no-scheme-state
      case state::no_scheme:
        // A relative input needs a base, and a base with an opaque path can only take a
        // fragment-only input such as '#x'.
        if (!m_base || (m_base->has_opaque_path && c != '#')) {
          return fail("missing-scheme-non-relative-URL", "missing scheme");
        } else if (m_base->has_opaque_path && c == '#') {
          m_url.scheme = m_base->scheme;
          m_url.has_opaque_path = true;
          m_url.opaque_path = m_base->opaque_path;
          m_url.path.clear();
          m_url.query = m_base->query;
          m_url.fragment = std::string();
          st = state::fragment;
        } else if (m_base->scheme != "file") {
          st = state::relative;
          --m_p;
        } else {
          st = state::file;
          --m_p;
        }
        break;

      // https://url.spec.whatwg.org/#special-relative-or-authority-state
      case state::special_relative_or_authority:
        // Both slashes are consumed together; anything else, including a single '/', is reread in
        // the relative state.
        if (c == '/' && at(m_p + 1) == '/') {
          st = state::special_authority_ignore_slashes;
          ++m_p;
        } else {
          st = state::relative;
          --m_p;
        }
        break;

      // https://url.spec.whatwg.org/#path-or-authority-state
      case state::path_or_authority:
        if (c == '/') {
          st = state::authority;
        } else {
          st = state::path;
          --m_p;
        }
        break;

      // https://url.spec.whatwg.org/#relative-state
      case state::relative:
        // Inherits from the base piece by piece. A leading slash keeps only the scheme, while
        // anything else keeps the authority and path. A plain path drops the base's last segment,
        // so 'c' against the path '/a/b' resolves to '/a/c'.
        m_url.scheme = m_base->scheme;
        if (c == '/' || (special() && c == '\\')) {
          st = state::relative_slash;
        } else {
          m_url.username = m_base->username;
          m_url.password = m_base->password;
          m_url.host = m_base->host;
          m_url.port = m_base->port;
          m_url.path = m_base->path;
          m_url.query = m_base->query;
          // At k_eof none of these branches runs, so an empty relative input yields the base's
          // scheme, authority, path and query without its fragment.
          if (c == '?') {
            m_url.query = std::string();
            st = state::query;
          } else if (c == '#') {
            m_url.fragment = std::string();
            st = state::fragment;
          } else if (c != k_eof) {
            m_url.query.reset();
            shorten_path(m_url);
            st = state::path;
            --m_p;
          }
        }
        break;

      // https://url.spec.whatwg.org/#relative-slash-state
      case state::relative_slash:
        // For special schemes '\\' counts as '/', and a second slash leads to the authority.
        // Otherwise the base's authority is kept and the byte starts the path.
        if (special() && (c == '/' || c == '\\')) {
          st = state::special_authority_ignore_slashes;
        } else if (c == '/') {
          st = state::authority;
        } else {
          m_url.username = m_base->username;
          m_url.password = m_base->password;
          m_url.host = m_base->host;
          m_url.port = m_base->port;
          st = state::path;
          --m_p;
        }
        break;

      // https://url.spec.whatwg.org/#special-authority-slashes-state
      case state::special_authority_slashes:
        // Consumes '//' when it is present. Either way the next state skips any further slashes,
        // so 'http:example.com' still gets a host.
        if (c == '/' && at(m_p + 1) == '/') {
          st = state::special_authority_ignore_slashes;
          ++m_p;
        } else {
          st = state::special_authority_ignore_slashes;
          --m_p;
        }
        break;

      // https://url.spec.whatwg.org/#special-authority-ignore-slashes-state
      case state::special_authority_ignore_slashes:
        // Slashes and backslashes are skipped up to the first other byte, which is reread as the
        // start of the authority.
        if (c != '/' && c != '\\') {
          st = state::authority;
          --m_p;
        }
        break;

      // https://url.spec.whatwg.org/#authority-state
      case state::authority:
        // Everything before the last '@' is credentials. An earlier '@' re-enters the buffer as
        // the text '%40', so in 'a@b@h' the second '@' reaches the username as '%40' ahead of 'b'.
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char cp : buffer) {
            // Only the first ':' splits the username from the password; later ones are encoded
            // into the password.
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? m_url.password : m_url.username, static_cast<unsigned char>(cp),
                           encode_set::userinfo);
          }
          buffer.clear();
        } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail("host-missing", "the host is missing after credentials");
          m_p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          st = state::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      // https://url.spec.whatwg.org/#host-state
      case state::host:
      case state::hostname:
        // A setter on a file URL hands off to file_host, which handles the empty host and
        // 'localhost'.
        if (overriding && m_url.scheme == "file") {
          --m_p;
          st = state::file_host;
        } else if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("host-missing", "the host is missing");
          // The hostname setter stops at a ':' and changes nothing.
          if (m_override == state::hostname) return outcome::done;
          auto host = parse_host(buffer, !special());
          if (!host) return fail_from(host.error());
          m_url.host = std::move(*host);
          buffer.clear();
          st = state::port;
        } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --m_p;
          if (special() && buffer.empty()) return fail("host-missing", "the host is missing");
          // A setter may not empty the host of a URL that has credentials or a port; returning
          // done leaves the record as it was.
          if (overriding && buffer.empty() && (includes_credentials(m_url) || m_url.port)) return outcome::done;
          auto host = parse_host(buffer, !special());
          if (!host) return fail_from(host.error());
          m_url.host = std::move(*host);
          buffer.clear();
          st = state::path_start;
          // Host setters stop after the host, so the rest of the URL is untouched.
          if (overriding) return outcome::done;
        } else {
          // Brackets are tracked so that the colons of '[::1]' stay part of the host.
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      // https://url.spec.whatwg.org/#port-state
      case state::port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\') || overriding) {
          // Under a setter any non-digit ends the port, so setting '8080abc' stores 8080.
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              // The limit is checked after each digit, so the value never exceeds 655359 and
              // cannot wrap.
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return fail("port-out-of-range", "the port is greater than 65535");
            }
            if (default_port(m_url.scheme) == port)
              m_url.port.reset();
            else
              m_url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
            if (overriding) return outcome::done;
          }
          // Reached under a setter only when no digit came first.
          if (overriding) return fail("port-invalid", "the port is not a number");
          st = state::path_start;
          --m_p;
        } else {
          return fail("port-invalid", "the port is not a number");
        }
        break;

      // https://url.spec.whatwg.org/#file-state
      case state::file:
        // A file URL starts with an empty host; a file base may replace it below.
        m_url.scheme = "file";
        m_url.host = std::string();
        if (c == '/' || c == '\\') {
          st = state::file_slash;
        } else if (m_base && m_base->scheme == "file") {
          m_url.host = m_base->host;
          m_url.path = m_base->path;
          m_url.query = m_base->query;
          if (c == '?') {
            m_url.query = std::string();
            st = state::query;
          } else if (c == '#') {
            m_url.fragment = std::string();
            st = state::fragment;
          } else if (c != k_eof) {
            m_url.query.reset();
            // A relative path that starts with a drive letter discards the base path entirely.
            // Otherwise the base's last segment is dropped, as for other schemes.
            if (!starts_with_windows_drive_letter(from_pointer()))
              shorten_path(m_url);
            else
              m_url.path.clear();
            st = state::path;
            --m_p;
          }
        } else {
          st = state::path;
          --m_p;
        }
        break;

      // https://url.spec.whatwg.org/#file-slash-state
      case state::file_slash:
        if (c == '/' || c == '\\') {
          st = state::file_host;
        } else {
          if (m_base && m_base->scheme == "file") {
            m_url.host = m_base->host;
            // An input such as '/x' against a file base whose first segment is a drive letter
            // keeps that drive, giving the path '/C:/x'.
            if (!starts_with_windows_drive_letter(from_pointer()) && !m_base->path.empty() &&
                is_normalized_windows_drive_letter(m_base->path[0]))
              m_url.path.push_back(m_base->path[0]);
          }
          st = state::path;
          --m_p;
        }
        break;

      // https://url.spec.whatwg.org/#file-host-state
      case state::file_host:
        if (c == k_eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --m_p;
          if (!overriding && is_windows_drive_letter(buffer)) {
            st = state::path;  // the buffer is kept: it starts the path
          } else if (buffer.empty()) {
            m_url.host = std::string();
            if (overriding) return outcome::done;
            st = state::path_start;
          } else {
            auto host = parse_host(buffer, !special());
            if (!host) return fail_from(host.error());
            // 'localhost' becomes the empty host.
            if (*host == "localhost") host->clear();
            m_url.host = std::move(*host);
            if (overriding) return outcome::done;
            buffer.clear();
            st = state::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      // https://url.spec.whatwg.org/#path-start-state
      case state::path_start:
        // Special schemes consume one leading '/' or '\\' here; any other byte is reread as the
        // first byte of the path.
        if (special()) {
          st = state::path;
          if (c != '/' && c != '\\') --m_p;
        } else if (!overriding && c == '?') {
          m_url.query = std::string();
          st = state::query;
        } else if (!overriding && c == '#') {
          m_url.fragment = std::string();
          st = state::fragment;
        } else if (c != k_eof) {
          st = state::path;
          if (c != '/') --m_p;
        } else if (overriding && !m_url.host) {
          // At the end of input under a setter, a URL with no host gets one empty segment.
          m_url.path.emplace_back();
        }
        break;

      // https://url.spec.whatwg.org/#path-state
      case state::path:
        // A segment ends at '/', at the end of input, or at a '\\' in a special scheme. It also
        // ends at '?' or '#', except under a setter, which encodes those two into the path.
        if (c == k_eof || c == '/' || (special() && c == '\\') || (!overriding && (c == '?' || c == '#'))) {
          const bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path(m_url);
            if (!slash) m_url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            m_url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // In a file URL a first segment of 'C|' is normalized to 'C:'.
            if (m_url.scheme == "file" && m_url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            m_url.path.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            m_url.query = std::string();
            st = state::query;
          } else if (c == '#') {
            m_url.fragment = std::string();
            st = state::fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), encode_set::path);
        }
        break;

      // https://url.spec.whatwg.org/#cannot-be-a-base-url-path-state
      case state::opaque_path:
        if (c == '?') {
          m_url.query = std::string();
          st = state::query;
        } else if (c == '#') {
          m_url.fragment = std::string();
          st = state::fragment;
        } else if (c == ' ') {
          // A space right before '?' or '#' becomes '%20' so the opaque path does not end in a
          // space; other spaces stay literal.
          int next = at(m_p + 1);
          if (next == '?' || next == '#')
            m_url.opaque_path += "%20";
          else
            m_url.opaque_path.push_back(' ');
        } else if (c != k_eof) {
          // All other bytes go through the c0_control set only.
          append_encoded(m_url.opaque_path, static_cast<unsigned char>(c), encode_set::c0_control);
        }
        break;

      // https://url.spec.whatwg.org/#query-state
      case state::query:
        // The query is buffered raw and encoded in one pass when it ends. Under a setter a '#'
        // stays in the query, where the query set encodes it.
        if ((!overriding && c == '#') || c == k_eof) {
          if (!m_url.query) m_url.query = std::string();
          // Special schemes use special_query, which also encodes the single quote.
          append_encoded(*m_url.query, buffer, special() ? encode_set::special_query : encode_set::query);
          buffer.clear();
          if (c == '#') {
            m_url.fragment = std::string();
            st = state::fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      // https://url.spec.whatwg.org/#fragment-state
      case state::fragment:
        if (c != k_eof) {
          if (!m_url.fragment) m_url.fragment = std::string();
          // Each fragment byte is encoded as it arrives; k_eof adds nothing.
          append_encoded(*m_url.fragment, static_cast<unsigned char>(c), encode_set::fragment);
        }
        break;
    }
    // Ends after the extra k_eof step at m_p == n.
    if (m_p >= n) break;
  }
  return outcome::done;
}

}  // namespace

// Entry point for the setters. Unlike parse_url it strips tabs and newlines but does not trim,
// passes no base, and writes straight into u, so fields set before a failure stay set.
bool parse_with_override(std::string_view input, url& u, state override_state) {
  std::string storage;
  std::string_view in = preprocess(input, false, storage);
  std::string fixed;
  // When the repair yields a new string, the view switches to it. Both fixed and storage stay in
  // scope for the whole run, because the parser holds only a view.
  if (auto repaired = kelto::utf8::repair_if_needed(in)) {
    fixed = std::move(*repaired);
    in = fixed;
  }
  parser p(in, u, nullptr, override_state);
  return p.run() == outcome::done;
}

}  // namespace kelto::url::detail

namespace kelto::url {

using detail::encode_set;

// Only http, ws, https, wss and ftp have a default port; any other scheme gets nullopt.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool url::is_special() const { return detail::is_special_scheme(scheme); }

// https://url.spec.whatwg.org/#url-path-serializer
std::string url::pathname() const {
  // An opaque path is returned as stored. Otherwise each segment gets a leading '/', so an empty
  // path serializes to ''.
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (const auto& segment : path) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

// https://url.spec.whatwg.org/#concept-url-serializer
std::string url::href(bool exclude_fragment) const {
  std::string out = scheme;
  out.push_back(':');
  if (host) {
    out += "//";
    // Credentials are written only when present, and the ':' only with a password.
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out.push_back(':');
        out += password;
      }
      out.push_back('@');
    }
    out += *host;
    if (port) {
      out.push_back(':');
      out += std::to_string(*port);
    }
  }
  // Without a host, a path whose first segment is empty would print as '//' and be reread as an
  // authority. '/.' prevents that, so the path ['', 'x'] with scheme 'web' serializes as
  // 'web:/.//x'.
  if (!host && !has_opaque_path && path.size() > 1 && path[0].empty()) out += "/.";
  out += pathname();
  if (query) {
    out.push_back('?');
    out += *query;
  }
  if (!exclude_fragment && fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

// https://url.spec.whatwg.org/#concept-url-origin and
// https://html.spec.whatwg.org/#ascii-serialisation-of-an-origin
std::string url::origin() const {
  // A blob URL takes the origin of the URL in its path when that URL is http or https; other inner
  // URLs and failed parses give 'null'.
  if (scheme == "blob") {
    auto inner = parse_url(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  // Only these five schemes get a tuple origin. The parser has already dropped ports that equal
  // the default.
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    std::string out = scheme + "://" + host.value_or("");
    if (port) {
      out.push_back(':');
      out += std::to_string(*port);
    }
    return out;
  }
  return "null";
}

result<url> parse_url(std::string_view input, const url* base) {
  std::string storage;
  // Trims C0 controls and spaces from both ends, which the setters do not.
  std::string_view in = detail::preprocess(input, true, storage);
  std::string fixed;
  if (auto repaired = kelto::utf8::repair_if_needed(in)) {
    fixed = std::move(*repaired);
    in = fixed;
  }
  url u;
  detail::parser p(in, u, base, std::nullopt);
  // On failure the partly filled u is discarded.
  if (p.run() == detail::outcome::failure) return kelto::unexpected(p.error());
  return u;
}

parts url_parts(const url& u) {
  return parts{u.scheme, u.username, u.password, u.host, u.port, u.pathname(), u.query, u.fragment};
}

void set_url_query(url& u, std::optional<std::string_view> query) {
  if (!query) {
    u.query.reset();
    return;
  }
  // Parses into a copy so that a failure leaves u as it was. The copy starts with an empty query
  // because the query state appends to the existing one.
  url copy = u;
  copy.query = std::string();
  if (detail::parse_with_override(*query, copy, detail::state::query)) u = std::move(copy);
}

void set_url_fragment(url& u, std::optional<std::string_view> fragment) {
  if (!fragment) {
    u.fragment.reset();
    return;
  }
  // As with the query, the copy starts with an empty fragment because the fragment state appends
  // to the existing one.
  url copy = u;
  copy.fragment = std::string();
  if (detail::parse_with_override(*fragment, copy, detail::state::fragment)) u = std::move(copy);
}

namespace api {

std::string protocol(const url& u) { return u.scheme + ":"; }

std::string host(const url& u) {
  if (!u.host) return "";
  if (!u.port) return *u.host;
  return *u.host + ":" + std::to_string(*u.port);
}

std::string hostname(const url& u) { return u.host.value_or(""); }

std::string port(const url& u) { return u.port ? std::to_string(*u.port) : std::string(); }

// No query and an empty query both give ''; otherwise the query gets a leading '?'.
std::string search(const url& u) { return (!u.query || u.query->empty()) ? std::string() : "?" + *u.query; }

std::string hash(const url& u) { return (!u.fragment || u.fragment->empty()) ? std::string() : "#" + *u.fragment; }

namespace {

// No host, an empty host or the file scheme rules out username, password and port.
bool cannot_have_credentials_or_port(const url& u) { return !u.host || u.host->empty() || u.scheme == "file"; }

// The API runs the parser on the record itself: a failure late in the input
// (a bad port after a good host) keeps what was set before it.
bool run_override(url& u, std::string_view input, detail::state st) {
  return detail::parse_with_override(input, u, st);
}

}  // namespace

result<void> set_href(url& u, std::string_view value) {
  // Parses with no base; on failure u is left unchanged.
  auto parsed = parse_url(value);
  if (!parsed) return kelto::unexpected(parsed.error());
  u = std::move(*parsed);
  return {};
}

bool set_protocol(url& u, std::string_view value) {
  // The ':' lets the scheme state reach its commit branch; without it the override would reach the
  // end of input and fail. So 'https' is passed as 'https:'.
  return run_override(u, std::string(value) + ":", detail::state::scheme_start);
}

bool set_username(url& u, std::string_view value) {
  if (cannot_have_credentials_or_port(u)) return false;
  // Stored directly, bypassing the parser. The value is encoded with the userinfo set, which
  // includes '@', ':' and '/'.
  u.username = detail::percent_encode(value, encode_set::userinfo);
  return true;
}

bool set_password(url& u, std::string_view value) {
  if (cannot_have_credentials_or_port(u)) return false;
  u.password = detail::percent_encode(value, encode_set::userinfo);
  return true;
}

// A URL with an opaque path has no host to set.
bool set_host(url& u, std::string_view value) {
  if (u.has_opaque_path) return false;
  return run_override(u, value, detail::state::host);
}

bool set_hostname(url& u, std::string_view value) {
  if (u.has_opaque_path) return false;
  return run_override(u, value, detail::state::hostname);
}

bool set_port(url& u, std::string_view value) {
  if (cannot_have_credentials_or_port(u)) return false;
  // An empty value clears the port instead of failing the parse.
  if (value.empty()) {
    u.port.reset();
    return true;
  }
  return run_override(u, value, detail::state::port);
}

bool set_pathname(url& u, std::string_view value) {
  if (u.has_opaque_path) return false;
  // Works on a copy with a cleared path, because the path state appends segments; u changes only
  // on success.
  url copy = u;
  copy.path.clear();
  if (!detail::parse_with_override(value, copy, detail::state::path_start)) return false;
  u = std::move(copy);
  return true;
}

void set_search(url& u, std::string_view value) {
  if (value.empty()) {
    u.query.reset();
    return;
  }
  if (value.front() == '?') value.remove_prefix(1);
  set_url_query(u, value);
}

void set_hash(url& u, std::string_view value) {
  if (value.empty()) {
    u.fragment.reset();
    return;
  }
  // Only one leading '#' is dropped; the rest goes through set_url_fragment.
  if (value.front() == '#') value.remove_prefix(1);
  set_url_fragment(u, value);
}

}  // namespace api

}  // namespace kelto::url
