/*
 * Runs a loopback HTTP server whose only thread polls three kinds of descriptor: a wake pipe, the
 * nonblocking listener, and each accepted connection. Bytes pile up per connection until the head
 * and any Content-Length body are complete. answer then looks the path up under m_lock, first
 * among report paths and then among pages, writes one response and has the connection closed.
 * Reports are queued under the same mutex and signalled through m_arrived, where wait_report takes
 * them oldest first. The destructor ends the loop by writing one byte to the pipe, then joins the
 * thread.
 */
#include "http_fixture.hpp"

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

namespace kelto::bench {

namespace {

// Limits both an unfinished head and an announced body length.
constexpr std::size_t max_request_bytes = 256 * 1024;

// Searches a lowercased copy, so any header-name case matches. The leading CRLF keeps the request
// line from matching. 17 is the length of that needle. Spaces are skipped, and parsing stops at
// '\r'. "Content-Length: 42" gives 42, while a non-digit or a value over the cap gives 0, so no
// body is awaited.
std::size_t content_length(const std::string& head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  std::size_t value = 0;
  for (std::size_t i = at + 17; i < lower.size() && lower[i] != '\r'; ++i) {
    if (lower[i] == ' ') continue;
    if (lower[i] < '0' || lower[i] > '9') return 0;
    value = value * 10 + static_cast<std::size_t>(lower[i] - '0');
    if (value > max_request_bytes) return 0;
  }
  return value;
}

// MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. On a full send buffer it
// waits up to 1 s for room, then silently drops the rest.
void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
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

}  // namespace

// Holds everything received so far, across recv calls.
struct http_fixture::connection {
  int fd = -1;
  std::string data;
};

// The nonblocking listener lets the accept loop in serve drain pending connections without
// blocking.
http_fixture::http_fixture(std::uint16_t port) {
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 512) != 0) {
    const std::string why = std::strerror(errno);
    if (m_listen >= 0) ::close(m_listen);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
  }
  // Reads back the bound port, so that port 0 yields the system's choice for port() and origin().
  socklen_t len = sizeof a;
  ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
  m_port = ntohs(a.sin_port);
  // The pipe must exist before the thread starts, because serve polls m_wake[0] at once.
  if (::pipe2(m_wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Started last, so every member the thread reads is already set.
  m_thread = std::thread([this] { serve(); });
}

// The thread is joined before the descriptors are closed, so it never polls a closed fd.
http_fixture::~http_fixture() {
  const char x = 0;
  (void)!::write(m_wake[1], &x, 1);
  m_thread.join();
  ::close(m_listen);
  ::close(m_wake[0]);
  ::close(m_wake[1]);
}

// Keys are paths without the query, matching how answer looks them up. A later add to the same
// path replaces the earlier page.
void http_fixture::add(std::string path, std::string content_type, std::string body) {
  std::lock_guard lock(m_lock);
  m_pages[std::move(path)] = {std::move(content_type), std::move(body)};
}

// Report paths are checked before pages, so a path registered as both answers 204.
void http_fixture::add_report(std::string path) {
  std::lock_guard lock(m_lock);
  m_report_paths.push_back(std::move(path));
}

// The predicate returns at once if a report is already queued and guards against spurious wakeups.
// On timeout, out is left untouched.
bool http_fixture::wait_report(report& out, std::chrono::milliseconds limit) {
  std::unique_lock lock(m_lock);
  if (!m_arrived.wait_for(lock, limit, [&] { return !m_reports.empty(); })) return false;
  out = std::move(m_reports.front());
  m_reports.erase(m_reports.begin());
  return true;
}

// Drops leftovers, so a late report from an earlier run is not taken for the next one.
void http_fixture::clear_reports() {
  std::lock_guard lock(m_lock);
  m_reports.clear();
}

// Answers once the whole request is in; false while more is expected.
bool http_fixture::answer(connection& c) {
  // While the head is unfinished, returning true past the cap closes the connection without any
  // answer.
  const auto end = c.data.find("\r\n\r\n");
  if (end == std::string::npos) return c.data.size() > max_request_bytes;
  const std::string head = c.data.substr(0, end);
  // Example: a head ending at offset 100 with Content-Length 5 needs 100 + 4 + 5 = 109 bytes.
  if (c.data.size() < end + 4 + content_length(head)) return false;
  // Taken before locking, so time spent waiting for m_lock is not counted.
  const auto now = clock::now();

  // "POST /loaded?x=1 HTTP/1.1" gives target "/loaded?x=1" and path "/loaded".
  std::string target;
  if (const auto sp = head.find(' '); sp != std::string::npos) {
    const auto sp2 = head.find(' ', sp + 1);
    target = head.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
  }
  const std::string path = target.substr(0, target.find('?'));

  std::string status = "404 Not Found", type = "text/plain", body = "not found";
  {
    std::lock_guard lock(m_lock);
    if (std::find(m_report_paths.begin(), m_report_paths.end(), path) != m_report_paths.end()) {
      // The report keeps the full target and the body bytes after the blank line.
      m_reports.push_back({target, c.data.substr(end + 4), now});
      m_arrived.notify_all();
      status = "204 No Content";
      type = "text/plain";
      body.clear();
    } else if (auto page = m_pages.find(path); page != m_pages.end()) {
      status = "200 OK";
      type = page->second.first;
      body = page->second.second;
    }
  }
  // Written after the lock is released, so a slow client cannot stall wait_report or add.
  write_all(c.fd, "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body);
  // Bytes pipelined after the first request are discarded when the connection closes.
  return true;
}

// The pollfd list is rebuilt every pass: index 0 is the wake pipe, 1 the listener, and i + 2 is
// conns[i].
void http_fixture::serve() {
  std::vector<std::unique_ptr<connection>> conns;
  for (;;) {
    std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
    for (const auto& c : conns) fds.push_back({c->fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Shutdown is checked before anything else, so pending data is ignored.
    if (fds[0].revents) break;
    // Closing is deferred until after the scan, so the fds and conns indexes stay aligned during
    // it.
    std::vector<bool> done(conns.size(), false);
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (!fds[i + 2].revents) continue;
      // One recv per readiness; any remainder is read on the next pass.
      char buffer[16384];
      const ssize_t n = ::recv(conns[i]->fd, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero means the peer closed; together with hard errors the connection is dropped
      // unanswered.
      if (n <= 0) {
        done[i] = true;
        continue;
      }
      conns[i]->data.append(buffer, static_cast<std::size_t>(n));
      done[i] = answer(*conns[i]);
    }
    // Erasing back to front keeps the indexes not yet visited valid.
    for (std::size_t i = conns.size(); i-- > 0;) {
      if (!done[i]) continue;
      ::close(conns[i]->fd);
      conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // New connections join the poll set on the next pass. The loop accepts until accept4 fails,
    // which for this nonblocking listener includes EAGAIN.
    if (fds[1].revents) {
      for (;;) {
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        conns.push_back(std::make_unique<connection>(connection{fd, {}}));
      }
    }
  }
  for (const auto& c : conns) ::close(c->fd);
}

}  // namespace kelto::bench
