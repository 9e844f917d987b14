/*
 * Runs a loopback HTTP fixture server on its own thread. The constructor binds, reads back the
 * bound port, opens a wake pipe and starts serve(). serve() polls the pipe, the listener and the
 * open connections, and appends received bytes until answer() finds a full request. answer()
 * records the request under m_lock, picks the reply (204 for a report, a registered page, or 404)
 * and sends it. Test threads read these records and block in wait_report on m_arrived.
 */
#include "fixture_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace kelto::test {

namespace {

// Requests to fixtures are small; a longer head is not ours.
constexpr std::size_t max_head_bytes = 64 * 1024;
constexpr std::size_t max_body_bytes = 1024 * 1024;

// The Content-Length of a request head, 0 when absent or unreadable.
std::size_t content_length(const std::string& head) {
  // The copy is lowercased so the header name matches in any case; the search needs the line break
  // in front, which the request line's own break supplies for the first header.
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  std::size_t value = 0;
  // 17 skips the matched text with its leading CRLF. For example, "Content-Length: 42" skips the
  // space, builds 4 and then 42, and stops at the carriage return. Any other character makes the
  // whole value 0.
  for (std::size_t i = at + 17; i < lower.size() && lower[i] != '\r'; ++i) {
    if (lower[i] == ' ') continue;
    if (lower[i] < '0' || lower[i] > '9') return 0;
    value = value * 10 + static_cast<std::size_t>(lower[i] - '0');
    if (value > max_body_bytes) return 0;
  }
  return value;
}

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer an error instead of a SIGPIPE. The socket is
    // non-blocking, so on EAGAIN the loop waits up to 1 s for room and then gives up.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) <= 0) return;
      continue;
    }
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

// How long a connection may stay silent while it holds the server alone.
constexpr auto idle_limit = std::chrono::seconds(5);

struct fixture_server::connection {
  int fd = -1;
  std::string data;
  std::chrono::steady_clock::time_point since;
};

fixture_server::fixture_server(std::uint16_t port, serving mode) : m_mode(mode) {
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  if (m_listen >= 0) ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(m_listen, 512) != 0) {
    const std::string why = std::strerror(errno);
    if (m_listen >= 0) ::close(m_listen);
    throw std::runtime_error("fixture server: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
  }
  socklen_t len = sizeof a;
  ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
  // With port 0 the system picks the port; getsockname reads back the one actually bound, which
  // port() and origin() then report.
  m_port = ntohs(a.sin_port);
  if (::pipe2(m_wake, O_CLOEXEC) != 0) {
    ::close(m_listen);
    throw std::runtime_error("fixture server: pipe failed");
  }
  m_thread = std::thread([this] { serve(); });
}

fixture_server::~fixture_server() {
  // One byte on the wake pipe makes serve()'s poll return with fds[0] set, so the loop ends and
  // join returns; the sockets are closed only after the thread is gone.
  const char x = 0;
  (void)!::write(m_wake[1], &x, 1);
  if (m_thread.joinable()) m_thread.join();
  ::close(m_listen);
  ::close(m_wake[0]);
  ::close(m_wake[1]);
}

void fixture_server::add(std::string path, fixture_page page) {
  std::lock_guard lock(m_lock);
  m_pages[std::move(path)] = std::move(page);
}

void fixture_server::add_report(std::string path) {
  std::lock_guard lock(m_lock);
  m_report_paths.push_back(std::move(path));
}

std::string fixture_server::origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
std::string fixture_server::url(const std::string& path) const { return origin() + path; }

std::vector<std::string> fixture_server::requests() const {
  std::lock_guard lock(m_lock);
  return m_requests;
}

std::vector<received_request> fixture_server::received() const {
  std::lock_guard lock(m_lock);
  return m_received;
}

bool fixture_server::wait_report(report& out, std::chrono::milliseconds limit) {
  std::unique_lock lock(m_lock);
  // The predicate lets a report already queued return at once and ignores spurious wakeups.
  if (!m_arrived.wait_for(lock, limit, [&] { return !m_reports.empty(); })) return false;
  out = std::move(m_reports.front());
  m_reports.erase(m_reports.begin());
  return true;
}

void fixture_server::clear_reports() {
  std::lock_guard lock(m_lock);
  m_reports.clear();
}

// Answers once the whole request is in; false while more is expected.
bool fixture_server::answer(connection& c) {
  const auto end = c.data.find("\r\n\r\n");
  // Without the blank line the request is unfinished, unless the head already exceeds
  // max_head_bytes; returning true then drops the connection unanswered.
  if (end == std::string::npos) return c.data.size() > max_head_bytes;
  const std::string head = c.data.substr(0, end + 2);
  const std::size_t length = content_length(head);
  // The body must be fully read before answering. For example, with the blank line found at index
  // 100 and a length of 10, 114 bytes are needed.
  if (c.data.size() < end + 4 + length) return false;
  const auto now = std::chrono::steady_clock::now();

  const auto sp1 = head.find(' ');
  const auto sp2 = sp1 == std::string::npos ? std::string::npos : head.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return true;
  const std::string method = head.substr(0, sp1);
  const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string path = target.substr(0, target.find('?'));
  std::string body = c.data.substr(end + 4, length);

  // The page is copied under the lock so the response is built and sent without holding it; a
  // report path wins over a page registered at the same path.
  fixture_page page{"not found", "text/plain", 404};
  {
    std::lock_guard lock(m_lock);
    m_requests.push_back(target);
    m_received.push_back({method, target, body});
    if (std::find(m_report_paths.begin(), m_report_paths.end(), path) != m_report_paths.end()) {
      m_reports.push_back({target, std::move(body), now});
      m_arrived.notify_all();
      page = fixture_page{"", "text/plain", 204};
    } else if (auto it = m_pages.find(path); it != m_pages.end()) {
      page = it->second;
    }
  }
  std::string response = "HTTP/1.1 " + std::to_string(page.status) + " " + reason(page.status) + "\r\n";
  response += "Content-Type: " + page.content_type + "\r\n";
  // When announced_length is set it replaces the real body size, so a larger value leaves the
  // client waiting for bytes that never come.
  response += "Content-Length: " + std::to_string(page.announced_length.value_or(page.body.size())) + "\r\n";
  response += page.headers;
  response += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  response += page.body;
  write_all(c.fd, response);
  if (page.reset) {
    // Lingering with a zero timeout makes the later close in serve() reset the connection instead
    // of closing it normally.
    const linger abort{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  return true;
}

void fixture_server::serve() {
  std::vector<std::unique_ptr<connection>> conns;
  for (;;) {
    // One at a time: the listening socket waits while a connection is open.
    const bool accepting = m_mode == serving::concurrent || conns.empty();
    // fds[0] is the wake pipe, fds[1] the listener or -1 (which poll ignores), and fds[i + 2] is
    // connection i. Without the listener, poll wakes every 500 ms so the idle check still runs.
    std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {accepting ? m_listen : -1, POLLIN, 0}};
    for (const auto& c : conns) fds.push_back({c->fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), accepting ? -1 : 500) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    std::vector<bool> done(conns.size(), false);
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (!fds[i + 2].revents) continue;
      char buffer[16384];
      const ssize_t n = ::recv(conns[i]->fd, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        done[i] = true;
        continue;
      }
      conns[i]->data.append(buffer, static_cast<std::size_t>(n));
      // The return value of answer() marks the connection as finished: answered, malformed or
      // oversized. Otherwise the connection stays open for more bytes.
      done[i] = answer(*conns[i]);
    }
    if (!accepting) {
      const auto now = std::chrono::steady_clock::now();
      // The idle limit applies only while the listener is off, that is in one-at-a-time mode with
      // a connection open. It counts from accept, because since is never updated.
      for (std::size_t i = 0; i < conns.size(); ++i) done[i] = done[i] || now - conns[i]->since > idle_limit;
    }
    for (std::size_t i = conns.size(); i-- > 0;) {
      if (!done[i]) continue;
      ::close(conns[i]->fd);
      conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (accepting && fds[1].revents) {
      for (;;) {
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        conns.push_back(std::make_unique<connection>(connection{fd, {}, std::chrono::steady_clock::now()}));
        // One-at-a-time mode takes a single connection per round; later ones wait in the listen
        // backlog.
        if (m_mode == serving::one_at_a_time) break;
      }
    }
  }
  for (const auto& c : conns) ::close(c->fd);
}

}  // namespace kelto::test
