#include "fixture_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace kelto::test {

namespace {

// Requests to fixtures are small; a longer head is not ours.
constexpr std::size_t max_head_bytes = 64 * 1024;
constexpr std::size_t max_body_bytes = 1024 * 1024;

// The Content-Length of a request head, 0 when absent or unreadable.
std::size_t content_length(const std::string& head) {
  // Header names are case-insensitive, hence the lowercased copy.
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  std::size_t value = 0;
  // 17 is the length of the searched text, so i starts just after the colon: "Content-Length: 42"
  // yields 42, and "4x" yields 0.
  for (std::size_t i = at + 17; i < lower.size() && lower[i] != '\r'; ++i) {
    if (lower[i] == ' ') continue;
    if (lower[i] < '0' || lower[i] > '9') return 0;
    value = value * 10 + static_cast<std::size_t>(lower[i] - '0');
    // Checked after each digit, so the value never overflows.
    if (value > max_body_bytes) return 0;
  }
  return value;
}

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE; any error ends the
    // write silently.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

fixture_server::fixture_server() {
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listen < 0) throw std::runtime_error("fixture server: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 64) != 0) {
    throw std::runtime_error("fixture server: bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
  m_port = ntohs(addr.sin_port);
  if (::pipe2(m_wake, O_CLOEXEC) != 0) throw std::runtime_error("fixture server: pipe failed");
  // Started last, since serve() reads m_listen and m_wake.
  m_thread = std::thread([this] { serve(); });
}

fixture_server::~fixture_server() {
  char b = 1;
  (void)!::write(m_wake[1], &b, 1);
  if (m_thread.joinable()) m_thread.join();
  ::close(m_listen);
  ::close(m_wake[0]);
  ::close(m_wake[1]);
}

void fixture_server::add(std::string path, fixture_page page) {
  std::lock_guard lock(m_lock);
  m_pages[std::move(path)] = std::move(page);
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

void fixture_server::serve() {
  for (;;) {
    pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked first, so a stop request wins over pending connections.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void fixture_server::answer(int fd) {
  std::string head;
  char buf[4096];
  // Reads up to the blank line or max_head_bytes; a client that stays silent for 5 s or closes
  // gets no answer and is not recorded.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < max_head_bytes) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  const auto sp1 = head.find(' ');
  const auto sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  // For "GET /a?x=1 HTTP/1.1", target is "/a?x=1" and path is "/a".
  const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string path = target.substr(0, target.find('?'));

  const auto body_at = head.find("\r\n\r\n") + 4;
  const std::size_t length = content_length(head.substr(0, body_at));
  std::string body = head.substr(body_at);
  // A body cut short is kept as far as it came; bytes past the length are cut below.
  while (body.size() < length) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  if (body.size() > length) body.resize(length);

  fixture_page page{"not found", "text/plain", 404};
  {
    // Same lock as add() and the readers; the page is copied so the response is built outside it.
    std::lock_guard lock(m_lock);
    m_requests.push_back(target);
    m_received.push_back({head.substr(0, sp1), target, std::move(body)});
    if (auto it = m_pages.find(path); it != m_pages.end()) page = it->second;
  }
  std::string response = "HTTP/1.1 " + std::to_string(page.status) + " " + reason(page.status) + "\r\n";
  response += "Content-Type: " + page.content_type + "\r\n";
  response += "Content-Length: " + std::to_string(page.body.size()) + "\r\n";
  // Connection: close matches serve() closing each connection after one response.
  response += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  response += page.body;
  write_all(fd, response);
}

}  // namespace kelto::test
