// One sign-in request per connection: the callback page, the hand-over of the
// posted secret, or "not found".
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kelto/signin/server.hpp"

namespace kelto::signin {

void unique_fd::reset(int fd) noexcept {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

namespace {

constexpr std::string_view content_length_name = "content-length:";

// A buffered reader over a borrowed descriptor: one fixed buffer, every read
// goes through it, interrupted receives are retried.
class line_reader {
 public:
  explicit line_reader(int fd) : m_fd(fd), m_buffer(reader_buffer_bytes) {}

  // Appends everything up to and including the next line feed, or up to the
  // end of the stream, to `line`, and gives the number of bytes (0 at the
  // end). Fails for a failed or timed-out receive, a line longer than
  // `limit`, or bytes that are not valid UTF-8.
  std::optional<std::size_t> read_line(std::string& line, std::size_t limit) {
    std::size_t taken = 0;
    for (;;) {
      if (m_begin == m_end && !fill()) return std::nullopt;
      if (m_begin == m_end) break;  // end of the stream
      const char* start = m_buffer.data() + m_begin;
      const char* stop = m_buffer.data() + m_end;
      const char* newline = std::find(start, stop, '\n');
      const bool complete = newline != stop;
      const std::size_t n = static_cast<std::size_t>((complete ? newline + 1 : stop) - start);
      if (taken + n > limit) {
        m_begin += limit - taken;
        return std::nullopt;
      }
      line.append(start, n);
      taken += n;
      m_begin += n;
      if (complete) break;
    }
    if (!is_valid_utf8(std::string_view(line).substr(line.size() - taken))) return std::nullopt;
    return taken;
  }

  // Fills `out` exactly, taking what is buffered first; fails at the end of
  // the stream or on a failed or timed-out receive.
  bool read_exact(std::span<char> out) {
    std::size_t have = std::min(out.size(), m_end - m_begin);
    std::copy_n(m_buffer.data() + m_begin, have, out.data());
    m_begin += have;
    while (have < out.size()) {
      const ssize_t n = ::recv(m_fd, out.data() + have, out.size() - have, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      have += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  // Refills the empty buffer; false on a failed receive (the end of the
  // stream leaves it empty and is no failure).
  bool fill() {
    m_begin = m_end = 0;
    for (;;) {
      const ssize_t n = ::recv(m_fd, m_buffer.data(), m_buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      m_end = static_cast<std::size_t>(n);
      return true;
    }
  }

  int m_fd;
  std::vector<char> m_buffer;
  std::size_t m_begin = 0, m_end = 0;
};

void set_receive_limit(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  // Without a limit handling still goes on; a silent peer then holds only
  // its own thread.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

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

void serve(unique_fd connection, std::string_view token, const request_options& options) {
  set_receive_limit(connection.get(), options.receive_time_limit);

  // Requests are read through a second descriptor of the connection and the
  // answer is written through the first.
  unique_fd reading{::fcntl(connection.get(), F_DUPFD_CLOEXEC, 0)};
  if (!reading) {
    const int err = errno;
    std::fprintf(stderr, "sign-in connection: cannot clone the stream: %s\n", std::strerror(err));
    return;
  }
  line_reader reader(reading.get());

  std::string request_line;
  if (!reader.read_line(request_line, max_request_line_bytes)) return;  // no answer

  std::uint64_t declared_length = 0;
  std::size_t header_bytes = 0;
  for (;;) {
    std::string line;
    const std::size_t limit = std::min(max_header_line_bytes, max_header_section_bytes - header_bytes);
    const auto n = reader.read_line(line, limit);
    if (!n || *n == 0) break;
    header_bytes += *n;
    if (line == "\r\n") break;
    if (auto value = content_length_of(line)) declared_length = *value;
  }

  const auto [method, target] = method_and_target(request_line);
  std::string suffix = "?st=";
  suffix += token;
  const bool token_ok = target.size() >= suffix.size() && target.ends_with(suffix);

  const bool hand_over = method == "POST" && target.starts_with("/token?") && token_ok && declared_length >= 1 &&
                         declared_length <= max_body_bytes;
  const bool page = method == "GET" && target.starts_with("/cb?") && token_ok;

  if (page) return respond(std::move(connection), "200 OK", "text/html; charset=utf-8", options.page);
  if (!hand_over) return respond(std::move(connection), "404 Not Found", "text/plain", "not found");

  std::string body(static_cast<std::size_t>(declared_length), '\0');
  if (!reader.read_exact(body)) return respond(std::move(connection), "400 Bad Request", "text/plain", "bad");

  const auto secret = signin_secret(body);
  if (!secret) return respond(std::move(connection), "400 Bad Request", "text/plain", "bad");

  if (auto address = hand_over_address(options.builder_origin, *secret, std::chrono::system_clock::now())) {
    if (options.hand_over) options.hand_over(*address);
  }
  respond(std::move(connection), "200 OK", "text/plain", "ok");
}

}  // namespace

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

void respond(unique_fd connection, std::string_view status, std::string_view content_type, std::string_view body) {
  const std::string answer = format_answer(status, content_type, body);
  std::size_t sent = 0;
  while (sent < answer.size()) {
    // MSG_NOSIGNAL: a vanished peer gives EPIPE, not SIGPIPE.
    const ssize_t n = ::send(connection.get(), answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

std::optional<std::uint64_t> content_length_of(std::string_view line) {
  if (line.size() < content_length_name.size()) return std::nullopt;
  for (std::size_t i = 0; i < content_length_name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != content_length_name[i]) return std::nullopt;
  }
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

void handle_signin_request(unique_fd connection, std::string_view token, const request_options& options) noexcept {
  // A failure here (such as memory running out) ends only this connection.
  try {
    serve(std::move(connection), token, options);
  } catch (...) {
  }
}

}  // namespace kelto::signin
