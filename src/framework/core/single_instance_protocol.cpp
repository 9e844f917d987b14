#include "single_instance_protocol.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "kelto/unique_fd.hpp"
#include "kelto/utf8.hpp"

namespace fw::single_instance {

namespace {

bool make_address(const std::string& path, sockaddr_un& addr) {
  if (!socket_path_fits(path)) return false;
  addr = {};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  return true;
}

void set_timeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Nothing at the path, or nobody listening there: the start may become the
// first instance. Every other failure makes it an ordinary instance.
start_role role_after_failure(int err) {
  return err == ENOENT || err == ECONNREFUSED ? start_role::first_instance : start_role::ordinary;
}

}  // namespace

std::string socket_path(std::string_view identifier) {
  std::string path = "/tmp/";
  for (char c : identifier) path += (c == '.' || c == '-') ? '_' : c;
  path += "_si.sock";
  return path;
}

bool socket_path_fits(std::string_view path) {
  return path.size() < sizeof(sockaddr_un{}.sun_path) && path.find('\0') == std::string_view::npos;
}

bool is_valid_utf8(std::string_view bytes) { return kelto::utf8::is_valid(bytes); }

std::string to_utf8_lossy(std::string_view bytes) { return kelto::utf8::repair(bytes); }

std::string encode_message(std::string_view cwd, const std::vector<std::string>& args) {
  std::string out = to_utf8_lossy(cwd);
  out.append(2, '\0');
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += '\0';
    out += to_utf8_lossy(args[i]);
  }
  return out;
}

std::optional<message> decode_message(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  message m;
  std::string_view rest;
  if (const auto pair = bytes.find(std::string_view("\0\0", 2)); pair != std::string_view::npos) {
    m.cwd = std::string(bytes.substr(0, pair));
    rest = bytes.substr(pair + 2);
  }
  for (;;) {
    const auto zero = rest.find('\0');
    m.args.emplace_back(rest.substr(0, zero));
    if (zero == std::string_view::npos) break;
    rest.remove_prefix(zero + 1);
  }
  return m;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred.uid;
}

start_role try_hand_over(const std::string& path, std::string_view payload) {
  sockaddr_un addr;
  if (!make_address(path, addr)) return start_role::ordinary;
  // connect() follows symbolic links: another user's link at the path could
  // lead to some other socket of ours. Whatever another user put there is
  // not our first instance.
  if (struct stat st {}; ::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid()) return start_role::ordinary;
  const kelto::unique_fd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!fd) return start_role::ordinary;
  // A listener that is alive but stuck (its backlog full, its buffer full)
  // must not hold this start forever.
  set_timeouts(fd.get(), peer_timeout);

  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return role_after_failure(errno);
  // Anyone can listen at this path; our arguments go only to our own user.
  const auto uid = peer_uid(fd.get());
  if (!uid || *uid != ::geteuid()) return start_role::ordinary;
  while (!payload.empty()) {
    const ssize_t n = ::send(fd.get(), payload.data(), payload.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return role_after_failure(errno);
    }
    payload.remove_prefix(static_cast<std::size_t>(n));
  }
  return start_role::handed_over;
}

bool clear_stale_socket_file(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;
  // Another user's file: not ours to remove, and it would stop our bind.
  if (st.st_uid != ::geteuid()) return false;
  (void)::unlink(path.c_str());
  return true;
}

std::optional<std::string> read_message(int fd, std::size_t max_bytes, std::chrono::milliseconds timeout,
                                        int stop_fd) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  std::string data;
  char buf[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int r = ::poll(fds, stop_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (r == 0) return std::nullopt;
    if (stop_fd >= 0 && fds[1].revents != 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::nullopt;
    }
    if (data.size() + static_cast<std::size_t>(n) > max_bytes) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

// ---- listener --------------------------------------------------------------------

struct listener::state {
  std::string path;
  kelto::unique_fd listen_fd;
  kelto::unique_fd stop_read;
  kelto::unique_fd stop_write;
  dev_t dev = 0;
  ino_t ino = 0;
  std::mutex stop_lock;
  bool stopped = false;

  void serve_one(int conn, const on_message& callback, std::size_t max_bytes, std::chrono::milliseconds timeout) {
    const auto uid = peer_uid(conn);
    if (!uid || *uid != ::geteuid()) return;  // another user's start: never act on it
    const auto bytes = read_message(conn, max_bytes, timeout, stop_read.get());
    if (!bytes) return;
    auto msg = decode_message(*bytes);
    if (!msg || !callback) return;
    try {
      callback(std::move(*msg));
    } catch (...) {
      // The callback is the application's; its failure must not end the
      // listener or, escaping this thread, the process.
    }
  }

  // Waits for a new connection or for stop; false when the loop must end.
  bool wait_for_connection() {
    for (;;) {
      pollfd fds[2] = {{listen_fd.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents != 0) return false;
      if (fds[0].revents & (POLLERR | POLLNVAL)) return false;
      if (fds[0].revents != 0) return true;
    }
  }

  void run(const on_message& callback, std::size_t max_bytes, std::chrono::milliseconds timeout) {
    while (wait_for_connection()) {
      const kelto::unique_fd conn{::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC)};
      if (!conn) {
        switch (errno) {
          case EINTR:
          case EAGAIN:
          case ECONNABORTED:
          case EPROTO:
            continue;
          case EMFILE:
          case ENFILE:
          case ENOBUFS:
          case ENOMEM: {
            // Out of resources: the pending connection stays queued, so
            // pause instead of spinning on it.
            pollfd pause{stop_read.get(), POLLIN, 0};
            if (::poll(&pause, 1, 100) > 0) return;
            continue;
          }
          default:
            return;
        }
      }
      serve_one(conn.get(), callback, max_bytes, timeout);
    }
  }
};

listener::listener(std::shared_ptr<state> s) : m_state(std::move(s)) {}

listener::~listener() { stop(); }

const std::string& listener::path() const { return m_state->path; }

std::unique_ptr<listener> listener::bind(const std::string& path) {
  sockaddr_un addr;
  if (!make_address(path, addr)) return nullptr;
  auto s = std::make_shared<state>();
  s->path = path;
  s->listen_fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s->listen_fd) return nullptr;
  if (::bind(s->listen_fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || ::listen(s->listen_fd.get(), listen_backlog) != 0) {
    (void)::unlink(path.c_str());
    return nullptr;
  }
  s->dev = st.st_dev;
  s->ino = st.st_ino;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    (void)::unlink(path.c_str());
    return nullptr;
  }
  s->stop_read.reset(pipe_fds[0]);
  s->stop_write.reset(pipe_fds[1]);
  return std::unique_ptr<listener>(new listener(std::move(s)));
}

bool listener::start(on_message callback, std::size_t max_bytes, std::chrono::milliseconds timeout) {
  try {
    // Detached: the thread shares the state (and its descriptors) and ends
    // once stop() signals it.
    std::thread([s = m_state, cb = std::move(callback), max_bytes, timeout] { s->run(cb, max_bytes, timeout); })
        .detach();
    return true;
  } catch (...) {
    return false;
  }
}

void listener::stop() {
  if (!m_state) return;
  std::lock_guard lock(m_state->stop_lock);
  if (m_state->stopped) return;
  m_state->stopped = true;
  const char wake = 1;
  (void)!::write(m_state->stop_write.get(), &wake, 1);
  // Remove the file only if it is still ours: a later instance may have
  // replaced it after a failed hand-over.
  struct stat st {};
  if (::lstat(m_state->path.c_str(), &st) == 0 && st.st_dev == m_state->dev && st.st_ino == m_state->ino)
    (void)::unlink(m_state->path.c_str());
}

}  // namespace fw::single_instance
