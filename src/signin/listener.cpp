// The sign-in listener: a loopback socket, the run's token, and a detached
// accept loop that gives every connection a thread of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <semaphore>
#include <system_error>
#include <thread>

#include "kelto/signin/server.hpp"

namespace kelto::signin {
namespace {

std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

using slot_pool = std::counting_semaphore<>;

// One place among the connection threads; given back when the connection's
// inputs are released, whether its thread ran or never started.
class slot {
 public:
  explicit slot(std::shared_ptr<slot_pool> pool) : m_pool(std::move(pool)) {}
  slot(slot&&) = default;
  slot& operator=(slot&&) = delete;
  slot(const slot&) = delete;
  ~slot() {
    if (m_pool) m_pool->release();
  }

 private:
  std::shared_ptr<slot_pool> m_pool;
};

struct listener_inputs {
  unique_fd socket;
  std::string token;
  request_options request;
  thread_starter start_thread;
  std::shared_ptr<slot_pool> slots;
};

struct connection_inputs {
  unique_fd connection;
  std::string token;
  request_options request;
  slot place;
};

void signin_connection_thread(connection_inputs& in) {
  handle_signin_request(std::move(in.connection), in.token, in.request);
}

// Waits before the next accept after repeated failures, so that a lasting
// shortage (no descriptors left) does not spin; a single failure is retried
// at once.
void pause_after(unsigned failures) {
  if (failures < 2) return;
  auto pause = accept_pause_first;
  for (unsigned i = 2; i < failures && pause < accept_pause_longest; ++i) pause *= 2;
  std::this_thread::sleep_for(std::min(pause, accept_pause_longest));
}

[[noreturn]] void signin_accept_loop(listener_inputs& in) {
  unsigned failures = 0;
  for (;;) {
    in.slots->acquire();
    slot place(in.slots);

    int fd;
    do {
      fd = ::accept4(in.socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      pause_after(++failures);
      continue;
    }

    auto connection =
        std::make_shared<connection_inputs>(connection_inputs{unique_fd(fd), in.token, in.request, std::move(place)});
    // A thread that cannot start releases the inputs, which closes that
    // connection without an answer; the listener keeps serving the others.
    // Thread-creation failures count towards the pause like accept failures.
    auto started = in.start_thread([connection] { signin_connection_thread(*connection); });
    connection.reset();
    if (!started) {
      pause_after(++failures);
      continue;
    }
    failures = 0;
  }
}

void signin_server_thread(listener_inputs& in) { signin_accept_loop(in); }

}  // namespace

std::string token_from_bytes(std::span<const std::uint8_t, token_length> bytes) {
  std::string token;
  token.reserve(token_length);
  for (const std::uint8_t b : bytes) token.push_back(token_alphabet[b % token_alphabet.size()]);
  return token;
}

result<void> system_random_bytes(std::span<std::uint8_t, token_length> out) {
  ssize_t n;
  do {
    n = ::getrandom(out.data(), out.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return kelto::unexpected("random", errno_text(errno));
  if (static_cast<std::size_t>(n) != out.size()) return kelto::unexpected("random", "short read from getrandom");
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

result<std::string> start_server(server_options options, const random_source& random) {
  auto listener = open_listener();
  if (!listener) return std::string();

  std::array<std::uint8_t, token_length> bytes{};
  if (auto drawn = random(bytes); !drawn) return kelto::unexpected("random", "random: " + drawn.error().message);
  std::string token = token_from_bytes(bytes);
  std::string url = callback_url(listener->port, token);

  const auto bound = static_cast<std::ptrdiff_t>(std::max<std::size_t>(options.max_connection_threads, 1));
  auto inputs = std::make_shared<listener_inputs>(listener_inputs{std::move(listener->fd), std::move(token),
                                                                  std::move(options.request), options.start_thread,
                                                                  std::make_shared<slot_pool>(bound)});
  auto started = options.start_thread([inputs] { signin_server_thread(*inputs); });
  inputs.reset();  // the thread owns the inputs now; on failure this closes the socket
  if (!started) return kelto::unexpected("spawn", "failed to spawn thread: " + started.error().message);
  return url;
}

}  // namespace kelto::signin
