#pragma once
// Loopback clients and a started sign-in server with a recording hand-over,
// shared by the sign-in integration tests.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelto/signin/server.hpp"

namespace signin_test {

namespace signin = kelto::signin;
using signin::unique_fd;

inline unique_fd connect_loopback(std::uint16_t port, const char* address = "127.0.0.1") {
  unique_fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!fd) return fd;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return unique_fd{};
  return fd;
}

// Sends what the peer lets through; a server that has closed ends it early.
inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether the server has sent something on the connection or ended it.
inline bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

struct reply {
  std::string bytes;
  bool closed = false;  // the server ended the connection (FIN or reset)
};

// Reads until the server closes the connection or `patience` passes without
// it closing.
inline reply read_reply(int fd, std::chrono::milliseconds patience = std::chrono::seconds(20)) {
  reply out;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return out;
    char buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.closed = true;
      return out;
    }
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
}

// Sends `request` on a fresh connection and reads the whole reply. With
// `half_close` the client then shuts its sending side, as a peer that has
// nothing more to say.
inline reply round_trip(std::uint16_t port, std::string_view request, bool half_close = false) {
  unique_fd fd = connect_loopback(port);
  if (!fd) return {};
  send_all(fd.get(), request);
  if (half_close) ::shutdown(fd.get(), SHUT_WR);
  return read_reply(fd.get());
}

inline std::string answer(std::string_view status, std::string_view type, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" + std::string(body);
}
inline const std::string not_found = answer("404 Not Found", "text/plain", "not found");
inline const std::string bad = answer("400 Bad Request", "text/plain", "bad");
inline const std::string ok = answer("200 OK", "text/plain", "ok");
inline std::string page_answer(std::string_view page) { return answer("200 OK", "text/html; charset=utf-8", page); }

inline std::size_t count_dir(const char* path) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(path)) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}
inline std::size_t thread_count() { return count_dir("/proc/self/task"); }
inline std::size_t open_fd_count() { return count_dir("/proc/self/fd"); }

inline long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(4096, '\n');
  }
  return -1;
}

// Every hand-over the server made, in order.
struct hand_over_log {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> addresses;

  std::vector<std::string> snapshot() {
    std::lock_guard guard(lock);
    return addresses;
  }
};

inline constexpr std::string_view test_builder_origin = "https://builder.invalid";

// Token bytes chosen so the token mixes upper case, lower case and digits.
inline constexpr std::array<std::uint8_t, signin::token_length> fixed_token_bytes{
    7, 33, 60, 90, 140, 201, 255, 12, 44, 71, 99, 180, 230, 3, 19, 56, 88, 120, 150, 170, 210, 240, 250, 61};

struct running_server {
  std::string callback;  // the callback address
  std::uint16_t port = 0;
  std::string token;
  std::shared_ptr<hand_over_log> log;
};

inline signin::server_options recording_options(const std::shared_ptr<hand_over_log>& log) {
  signin::server_options options;
  options.request.builder_origin = std::string(test_builder_origin);
  options.request.hand_over = [log](const kelto::url::url& address) {
    std::lock_guard guard(log->lock);
    log->addresses.push_back(address.href());
    log->changed.notify_all();
  };
  return options;
}

inline signin::random_source fixed_random() {
  return [](std::span<std::uint8_t, signin::token_length> out) -> kelto::result<void> {
    std::copy(fixed_token_bytes.begin(), fixed_token_bytes.end(), out.begin());
    return {};
  };
}

// Starts a real server; `adjust` may change the options before it starts.
template <class Adjust>
running_server start_recording_server(Adjust adjust) {
  running_server s;
  s.log = std::make_shared<hand_over_log>();
  auto options = recording_options(s.log);
  adjust(options);
  auto url = signin::start_server(std::move(options), fixed_random());
  if (!url || url->empty()) return s;
  s.callback = *url;
  const auto colon = s.callback.find(':', 5);
  s.port = static_cast<std::uint16_t>(std::stoi(s.callback.substr(colon + 1)));
  s.token = s.callback.substr(s.callback.size() - signin::token_length);
  return s;
}
inline running_server start_recording_server() {
  return start_recording_server([](signin::server_options&) {});
}

}  // namespace signin_test
