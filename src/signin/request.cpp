// One sign-in request per connection: the callback page, the hand-over of the
// posted secret, or "not found". The reader is fed whatever arrives, so that
// the listener can read every connection from one loop.
#include <algorithm>
#include <charconv>

#include "kelto/ascii.hpp"
#include "kelto/signin/server.hpp"

namespace kelto::signin {

namespace {

constexpr std::string_view content_length_name = "content-length:";
constexpr std::string_view token_prefix = "?st=";

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_secret_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// The bytes up to and including the first line feed of `bytes`, or all of
// them, and whether the line feed was found.
std::pair<std::size_t, bool> line_piece(std::string_view bytes) {
  const auto newline = bytes.find('\n');
  if (newline == std::string_view::npos) return {bytes.size(), false};
  return {newline + 1, true};
}

// The answer to a request that got nothing more precise.
std::string not_found() { return format_answer("404 Not Found", "text/plain", "not found"); }
std::string bad() { return format_answer("400 Bad Request", "text/plain", "bad"); }

// Gives the text's memory back (assigning an empty text may keep it).
void release(std::string& text) { std::string().swap(text); }

}  // namespace

request_reader::request_reader(std::string_view token, const request_options& options)
    : m_token(token), m_options(&options) {}

std::size_t request_reader::held_bytes() const noexcept {
  return m_request_line.capacity() + m_line.capacity() + m_body.capacity() + (m_answer ? m_answer->capacity() : 0);
}

void request_reader::take(std::string_view bytes) {
  while (!bytes.empty()) {
    switch (m_stage) {
      case stage::request_line: {
        const auto [n, complete] = line_piece(bytes);
        // Too long: closed without an answer, like an unreadable line.
        if (m_request_line.size() + n > max_request_line_bytes) return finish(std::nullopt);
        m_request_line.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        if (complete) {
          if (!is_valid_utf8(m_request_line)) return finish(std::nullopt);
          m_stage = stage::headers;
        }
        break;
      }
      case stage::headers: {
        const std::size_t limit = std::min(max_header_line_bytes, max_header_section_bytes - m_header_bytes);
        const auto [n, complete] = line_piece(bytes);
        if (m_line.size() + n > limit) {
          // Too long: the line is dropped and the headers end, as after a
          // failed read; what follows the bound is read as the body.
          bytes.remove_prefix(limit - m_line.size());
          m_line.clear();
          end_headers();
          break;
        }
        m_line.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        if (complete) header_line_read();
        break;
      }
      case stage::body: {
        const std::size_t n = std::min(static_cast<std::size_t>(m_declared_length) - m_body.size(), bytes.size());
        m_body.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        if (m_body.size() == m_declared_length) body_read();
        break;
      }
      case stage::finished: return;
    }
  }
}

void request_reader::take_end_of_stream() {
  switch (m_stage) {
    case stage::request_line:
      // A line cut by the end of the stream still counts; an empty one (the
      // peer closed at once) leads to "not found".
      if (!is_valid_utf8(m_request_line)) return finish(std::nullopt);
      end_headers();
      break;
    case stage::headers:
      if (!m_line.empty()) header_line_read();
      if (m_stage == stage::headers) end_headers();
      break;
    case stage::body:
    case stage::finished: break;
  }
  // No body can come any more.
  if (m_stage == stage::body) finish(bad());
}

void request_reader::take_failed_receive() {
  switch (m_stage) {
    case stage::request_line: return finish(std::nullopt);
    case stage::headers:
      // The headers read before the failed line count.
      m_line.clear();
      return end_headers();
    case stage::body: return finish(bad());
    case stage::finished: return;
  }
}

void request_reader::give_up() {
  while (!finished()) take_failed_receive();
}

void request_reader::header_line_read() {
  if (!is_valid_utf8(m_line)) {
    m_line.clear();
    return end_headers();
  }
  m_header_bytes += m_line.size();
  if (m_line == "\r\n") {
    m_line.clear();
    return end_headers();
  }
  if (auto value = content_length_of(m_line)) m_declared_length = *value;
  m_line.clear();
}

void request_reader::end_headers() {
  release(m_line);
  const auto [method, target] = method_and_target(m_request_line);
  const bool token_ok = target_carries_token(target, m_token);
  const bool hand_over = method == "POST" && target.starts_with("/token?") && token_ok && m_declared_length >= 1 &&
                         m_declared_length <= max_body_bytes;
  const bool page = method == "GET" && target.starts_with("/cb?") && token_ok;
  if (page) return finish(format_answer("200 OK", "text/html; charset=utf-8", m_options->page));
  if (!hand_over) return finish(not_found());
  m_body.reserve(static_cast<std::size_t>(m_declared_length));
  m_stage = stage::body;
}

void request_reader::body_read() {
  const auto secret = signin_secret(m_body);
  if (!secret) return finish(bad());
  if (auto address = hand_over_address(m_options->builder_origin, *secret, std::chrono::system_clock::now())) {
    if (m_options->hand_over) m_options->hand_over(*address);
  }
  finish(format_answer("200 OK", "text/plain", "ok"));
}

void request_reader::finish(std::optional<std::string> answer) {
  m_stage = stage::finished;
  m_answer = std::move(answer);
  release(m_request_line);
  release(m_line);
  release(m_body);
}

bool target_carries_token(std::string_view target, std::string_view token) {
  const std::size_t length = token_prefix.size() + token.size();
  if (target.size() < length) return false;
  const std::string_view end = target.substr(target.size() - length);
  // Every byte is compared whatever the others hold, so the time taken tells
  // a peer nothing about how much of a guess was right.
  unsigned char differ = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const char expected = i < token_prefix.size() ? token_prefix[i] : token[i - token_prefix.size()];
    differ |= static_cast<unsigned char>(end[i] ^ expected);
  }
  return differ == 0;
}

std::string format_answer(std::string_view status, std::string_view content_type, std::string_view body) {
  std::string out;
  out.reserve(160 + body.size());
  out.append("HTTP/1.1 ").append(status).append("\r\n");
  out.append("Content-Type: ").append(content_type).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("Cache-Control: no-store\r\n");
  out.append("Referrer-Policy: no-referrer\r\n");
  out.append("Connection: close\r\n");
  out.append("\r\n");
  out.append(body);
  return out;
}

std::optional<std::uint64_t> content_length_of(std::string_view line) {
  if (line.size() < content_length_name.size() ||
      !equal_ignoring_ascii_case(line.substr(0, content_length_name.size()), content_length_name))
    return std::nullopt;
  // Folding A-Z changes no character that can make up a valid value, so the
  // value is read from the line itself.
  return parse_unsigned(trim_white_space(line.substr(content_length_name.size()))).value_or(0);
}

std::optional<std::string> signin_secret(std::string_view body) {
  const std::string text = decode_utf8_lossy(body);
  const std::string_view secret = trim_white_space(text);
  if (secret.empty() || !std::all_of(secret.begin(), secret.end(), is_secret_char)) return std::nullopt;
  return std::string(secret);
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::optional<kelto::url::url> hand_over_address(std::string_view builder_origin, std::string_view secret,
                                                 std::chrono::system_clock::time_point now) {
  auto parsed = kelto::url::parse_url(builder_origin);
  if (!parsed) return std::nullopt;
  kelto::url::url address = std::move(*parsed);
  kelto::url::set_url_query(address, "signin=" + std::to_string(unix_millis(now)));
  kelto::url::set_url_fragment(address, "s=" + std::string(secret));
  return address;
}

}  // namespace kelto::signin
