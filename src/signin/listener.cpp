// The sign-in listener: a loopback socket, the run's token, and a detached
// thread that accepts and serves every connection from one poll loop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "kelto/signin/server.hpp"
#include "kelto/system_random.hpp"

namespace kelto::signin {
namespace {

using steady = std::chrono::steady_clock;

std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Accepted connections taken in one turn of the loop before the others are
// read again.
constexpr int accept_batch = 64;
constexpr int events_per_wait = 64;

struct listener_inputs {
  unique_fd socket;
  unique_fd poller;  // epoll, made before the thread starts
  std::string token;
  request_options request;
  std::size_t max_connections;  // held at once, at least one
  std::size_t max_held_bytes;
};

struct connection {
  connection(unique_fd fd_, std::string_view token, const request_options& options, steady::time_point now)
      : fd(std::move(fd_)),
        reader(token, options),
        deadline(now + options.request_time_limit),
        expiry(now + options.receive_time_limit) {}

  unique_fd fd;
  request_reader reader;
  steady::time_point deadline;  // of the whole request
  steady::time_point expiry;    // of the current receive, or of writing the answer
  std::size_t held = 0;         // bytes counted in the loop's total
  std::size_t sent = 0;         // of the answer
  std::list<connection>* home = nullptr;
  std::list<connection>::iterator self;
  std::optional<std::list<connection*>::iterator> waiting;
};

// Accepts and serves every connection on the listener thread. A connection
// still sending its request costs a descriptor and the bytes it has sent, no
// thread; the receive limit, the whole request's limit, the connection bound
// and the byte budget are all kept here, so no peer can hold the listener.
class accept_loop {
 public:
  explicit accept_loop(listener_inputs& in) : m_in(in), m_buffer(reader_buffer_bytes) {}

  [[noreturn]] void run() {
    std::array<epoll_event, events_per_wait> events{};
    for (;;) {
      const int n = ::epoll_wait(m_in.poller.get(), events.data(), events_per_wait, wait_ms(steady::now()));
      const auto now = steady::now();
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<connection*>(events[static_cast<std::size_t>(i)].data.ptr);
        if (!c) accept_some(now);
        else if (c->fd) guarded(*c, [&] { handle_signin_request(*c, now); });
      }
      expire(now);
      if (m_paused_until && now >= *m_paused_until) watch_listener(true);
      m_closed.clear();
    }
  }

 private:
  // A failure inside one connection (such as memory running out) ends only
  // that connection.
  template <class F>
  void guarded(connection& c, F&& f) noexcept {
    try {
      f();
      keep_budget();
    } catch (...) {
      if (c.fd) drop(c);
    }
  }

  int wait_ms(steady::time_point now) const {
    auto next = steady::time_point::max();
    if (!m_reading.empty()) next = std::min(next, m_reading.front().deadline);
    if (!m_waiting.empty()) next = std::min(next, m_waiting.front()->expiry);
    if (!m_answering.empty()) next = std::min(next, m_answering.front().expiry);
    if (m_paused_until) next = std::min(next, *m_paused_until);
    if (next == steady::time_point::max()) return -1;
    if (next <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::min<std::int64_t>(ms, 1 << 30));
  }

  void watch_listener(bool on) {
    epoll_event ev{};
    ev.events = on ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
    ev.data.ptr = nullptr;
    (void)::epoll_ctl(m_in.poller.get(), EPOLL_CTL_MOD, m_in.socket.get(), &ev);
    if (on) m_paused_until.reset();
  }

  // After repeated failures the listener rests before the next try, so that a
  // lasting shortage does not spin; a single failure is retried at once.
  void after_accept_failure(steady::time_point now) {
    if (++m_failures < 2) return;
    auto pause = accept_pause_first;
    for (unsigned i = 2; i < m_failures && pause < accept_pause_longest; ++i) pause *= 2;
    m_paused_until = now + std::min(pause, accept_pause_longest);
    watch_listener(false);
  }

  bool someone_waiting() const {
    pollfd p{m_in.socket.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  void accept_some(steady::time_point now) {
    for (int i = 0; i < accept_batch; ++i) {
      const int fd = ::accept4(m_in.socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        // Out of descriptors or memory: the oldest connection makes room for
        // a newcomer. The shortage is reported before the queue is looked at,
        // so first make sure that someone is waiting.
        const bool shortage = err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
        if (shortage && !someone_waiting()) return;
        if (shortage && drop_oldest()) continue;
        return after_accept_failure(now);
      }
      m_failures = 0;
      unique_fd accepted(fd);
      while (count() >= m_in.max_connections && drop_oldest()) {
      }
      try {
        admit(std::move(accepted), now);
      } catch (...) {
        // No memory for it: the connection closes without an answer.
      }
    }
  }

  void admit(unique_fd fd, steady::time_point now) {
    auto& c = m_reading.emplace_back(std::move(fd), m_in.token, m_in.request, now);
    c.home = &m_reading;
    c.self = std::prev(m_reading.end());
    try {
      c.waiting = m_waiting.insert(m_waiting.end(), &c);
    } catch (...) {
      drop(c);
      throw;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &c;
    if (::epoll_ctl(m_in.poller.get(), EPOLL_CTL_ADD, c.fd.get(), &ev) != 0) return drop(c);
    // A browser's request is usually there already.
    guarded(c, [&] { handle_signin_request(c, now); });
  }

  // One connection's turn, when the poll says it is ready: what has arrived
  // goes to its request reader, or what the peer takes of the answer is
  // sent. It reads at most one request, writes at most one answer and then
  // closes the connection; it never waits.
  void handle_signin_request(connection& c, steady::time_point now) {
    if (c.home == &m_answering) {
      if (write_some(c)) drop(c);
      return;
    }
    for (;;) {
      const ssize_t n = ::recv(c.fd.get(), m_buffer.data(), m_buffer.size(), 0);
      if (n > 0) {
        c.reader.take(std::string_view(m_buffer.data(), static_cast<std::size_t>(n)));
        touch(c, now);
        // A full buffer may leave more behind; the poll says so next turn.
        break;
      }
      if (n == 0) {
        c.reader.take_end_of_stream();
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        c.reader.take_failed_receive();
        touch(c, now);
      }
      break;
    }
    account(c);
    if (c.reader.finished()) settle(c, now);
  }

  // A receive has just ended: the next one gets the full receive limit.
  void touch(connection& c, steady::time_point now) {
    c.expiry = now + m_in.request.receive_time_limit;
    if (c.waiting) m_waiting.splice(m_waiting.end(), m_waiting, *c.waiting);
  }

  void expire(steady::time_point now) {
    while (!m_reading.empty() && m_reading.front().deadline <= now) {
      auto& c = m_reading.front();
      guarded(c, [&] {
        c.reader.give_up();
        account(c);
        settle(c, now);
      });
    }
    while (!m_waiting.empty() && m_waiting.front()->expiry <= now) {
      auto& c = *m_waiting.front();
      guarded(c, [&] {
        c.reader.take_failed_receive();
        account(c);
        if (c.reader.finished()) settle(c, now);
        else touch(c, now);
      });
    }
    // An answer not taken within the receive limit is given up.
    while (!m_answering.empty() && m_answering.front().expiry <= now) drop(m_answering.front());
  }

  // The request is read: answer it, or close the connection without one.
  void settle(connection& c, steady::time_point now) {
    if (!c.reader.answer() || write_some(c)) return drop(c);
    m_waiting.erase(*c.waiting);
    c.waiting.reset();
    m_answering.splice(m_answering.end(), m_reading, c.self);
    c.home = &m_answering;
    c.expiry = now + m_in.request.receive_time_limit;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.ptr = &c;
    if (::epoll_ctl(m_in.poller.get(), EPOLL_CTL_MOD, c.fd.get(), &ev) != 0) drop(c);
  }

  // Sends what the peer takes of the answer; true once nothing more will be
  // sent (all of it, or the write failed).
  bool write_some(connection& c) {
    const std::string& answer = *c.reader.answer();
    while (c.sent < answer.size()) {
      // MSG_NOSIGNAL: a vanished peer gives EPIPE, not SIGPIPE.
      const ssize_t n = ::send(c.fd.get(), answer.data() + c.sent, answer.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (n <= 0) return true;
      c.sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  void account(connection& c) {
    const std::size_t held = c.reader.held_bytes();
    m_held = m_held - c.held + held;
    c.held = held;
  }

  void keep_budget() {
    while (m_held > m_in.max_held_bytes && drop_oldest()) {
    }
  }

  std::size_t count() const { return m_reading.size() + m_answering.size(); }

  bool drop_oldest() {
    if (!m_reading.empty()) return drop(m_reading.front()), true;
    if (!m_answering.empty()) return drop(m_answering.front()), true;
    return false;
  }

  // Closes the connection; its record lives on until this turn of the loop
  // ends, since the events already fetched may still name it. The socket
  // leaves the poll set first: a registration lasts as long as the socket
  // itself, and a forked child (the desktop's launcher, the web engine's
  // helpers) holds a copy of it until it execs, so after a bare close its
  // events would go on naming the freed record.
  void drop(connection& c) {
    m_held -= c.held;
    c.held = 0;
    if (c.waiting) m_waiting.erase(*c.waiting);
    c.waiting.reset();
    if (c.fd) (void)::epoll_ctl(m_in.poller.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
    c.fd.reset();
    m_closed.splice(m_closed.end(), *c.home, c.self);
    c.home = &m_closed;
  }

  listener_inputs& m_in;
  std::vector<char> m_buffer;  // every receive goes through it
  std::list<connection> m_reading;    // in the order they were accepted
  std::list<connection> m_answering;  // in the order their answers began
  std::list<connection> m_closed;
  std::list<connection*> m_waiting;  // reading ones, by the end of their receive limit
  std::size_t m_held = 0;
  unsigned m_failures = 0;
  std::optional<steady::time_point> m_paused_until;
};

[[noreturn]] void signin_accept_loop(listener_inputs& in) { accept_loop(in).run(); }

void signin_server_thread(listener_inputs& in) { signin_accept_loop(in); }

}  // namespace

std::string token_from_bytes(std::span<const std::uint8_t, token_length> bytes) {
  std::string token;
  token.reserve(token_length);
  for (const std::uint8_t b : bytes) token.push_back(token_alphabet[b % token_alphabet.size()]);
  return token;
}

result<void> system_random_bytes(std::span<std::uint8_t, token_length> out) {
  if (const int err = kelto::fill_system_random(out); err != 0) return kelto::unexpected("random", errno_text(err));
  return {};
}

std::string callback_url(std::uint16_t port, std::string_view token) {
  std::string url = "http://127.0.0.1:";
  url += std::to_string(port);
  url += "/cb?st=";
  url += token;
  return url;
}

result<void> start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return kelto::unexpected("spawn", e.what());
  }
  return {};
}

result<listener_socket> open_listener() {
  unique_fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!fd) return kelto::unexpected("io", errno_text(errno));
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return kelto::unexpected("io", errno_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return kelto::unexpected("io", errno_text(errno));
  if (::listen(fd.get(), listen_backlog) != 0) return kelto::unexpected("io", errno_text(errno));

  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0 || bound.sin_family != AF_INET)
    return kelto::unexpected("io", errno_text(errno));
  return listener_socket{std::move(fd), ntohs(bound.sin_port)};
}

std::size_t held_connection_bound(std::size_t most, std::uint64_t descriptor_limit) {
  const std::uint64_t left = std::min<std::uint64_t>(descriptors_left_to_the_app, descriptor_limit / 2);
  const std::uint64_t share = descriptor_limit - left;
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::min<std::uint64_t>(most, share)));
}

result<std::string> start_server(server_options options, const random_source& random) {
  auto listener = open_listener();
  if (!listener) return std::string();
  // The loop's own descriptor is made here, so that the thread needs none.
  unique_fd poller{::epoll_create1(EPOLL_CLOEXEC)};
  if (!poller) return std::string();
  const int flags = ::fcntl(listener->fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener->fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::string();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the listener; connections carry their record
  if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, listener->fd.get(), &ev) != 0) return std::string();

  std::array<std::uint8_t, token_length> bytes{};
  if (auto drawn = random(bytes); !drawn) return kelto::unexpected("random", "random: " + drawn.error().message);
  std::string token = token_from_bytes(bytes);
  std::string url = callback_url(listener->port, token);

  // The descriptors the process may open, as the server finds them (the
  // process's soft limit, left as it is); unknown or unlimited leaves
  // max_connections alone.
  std::uint64_t descriptor_limit = std::numeric_limits<std::uint64_t>::max();
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    descriptor_limit = limit.rlim_cur;
  auto inputs = std::make_shared<listener_inputs>(listener_inputs{
      std::move(listener->fd), std::move(poller), std::move(token), std::move(options.request),
      held_connection_bound(options.max_connections, descriptor_limit), options.max_held_request_bytes});
  auto started = options.start_thread([inputs] { signin_server_thread(*inputs); });
  inputs.reset();  // the thread owns the inputs now; on failure this closes the sockets
  if (!started) return kelto::unexpected("spawn", "failed to spawn thread: " + started.error().message);
  return url;
}

}  // namespace kelto::signin
