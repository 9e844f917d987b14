// The sign-in server under load: valid `GET /cb?st=<token>` requests per
// second and their latency (p50, p99), first alone, then while 500 silent
// peers and 64 slow senders (one byte every 4 s, never waiting out the
// receive limit) hold connections open; each attacker the server drops
// connects again at once. Meanwhile the server's threads and open
// descriptors are sampled and compared with its own bounds.
//
// The server runs in a child process exactly as the app starts it
// (start_server with the default options, the system's random source); only
// the hand-over is a no-op, since no GET reaches it. The load comes from this
// process over loopback. Both run with the soft limit on open descriptors
// that a desktop session gives the programs it starts (1024): the benchmark
// sets it for itself first.
//
//   signin_bench [--seconds S] [--clients C] [--silent N] [--slow M]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelto/signin/server.hpp"
#include "support/processes.hpp"
#include "support/stats.hpp"

using namespace std::chrono_literals;
using namespace kelto::bench;
namespace signin = kelto::signin;
using steady = std::chrono::steady_clock;

namespace {

constexpr double p99_target = 2.0;  // p99 under attack / p99 alone
constexpr auto slow_interval = 4s;  // between two bytes of a slow sender
constexpr auto request_limit = 60s;  // a request that takes longer counts as failed
constexpr rlim_t session_descriptor_limit = 1024;

// ---- the server, in a child process ------------------------------------------------

struct server_process {
  pid_t pid = -1;
  int control = -1;  // closing it ends the child
  std::uint16_t port = 0;
  std::string token;
};

// Forks before this process has any thread. The child starts the server and
// waits for the control pipe to close.
std::optional<server_process> start_server_process() {
  int address_pipe[2], control_pipe[2];
  if (::pipe2(address_pipe, O_CLOEXEC) != 0 || ::pipe2(control_pipe, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(address_pipe[0]);
    ::close(control_pipe[1]);
    signin::server_options options;
    options.request.builder_origin = "http://127.0.0.1:9";
    options.request.hand_over = [](const kelto::url::url&) {};
    auto url = signin::start_server(std::move(options), signin::system_random_bytes);
    const std::string text = url ? *url : std::string();
    (void)!::write(address_pipe[1], text.data(), text.size());
    ::close(address_pipe[1]);
    char c;
    while (::read(control_pipe[0], &c, 1) != 0) {
    }
    ::_exit(0);
  }
  ::close(address_pipe[1]);
  ::close(control_pipe[0]);
  std::string url;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(address_pipe[0], buffer, sizeof buffer)) > 0) url.append(buffer, static_cast<std::size_t>(n));
  ::close(address_pipe[0]);
  server_process s;
  s.pid = pid;
  s.control = control_pipe[1];
  // "http://127.0.0.1:<port>/cb?st=<token>"
  constexpr std::string_view prefix = "http://127.0.0.1:";
  const auto path = url.find("/cb?st=");
  if (!url.starts_with(prefix) || path == std::string::npos) {
    ::close(s.control);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  s.port = static_cast<std::uint16_t>(std::atoi(url.substr(prefix.size(), path - prefix.size()).c_str()));
  s.token = url.substr(path + 7);
  return s;
}

void stop_server_process(server_process& s) {
  ::close(s.control);
  int status = 0;
  ::waitpid(s.pid, &status, 0);
}

int count_entries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// ---- clients ------------------------------------------------------------------------

int connect_loopback(std::uint16_t port, bool nonblocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One valid GET of the callback page; true when the whole page came back.
bool get_callback_page(std::uint16_t port, const std::string& request, std::size_t expected_bytes) {
  const int fd = connect_loopback(port, false);
  if (fd < 0) return false;
  timeval tv{static_cast<time_t>(request_limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string answer;
  char buffer[8192];
  while (ok) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok && answer.size() == expected_bytes && answer.starts_with("HTTP/1.1 200 OK\r\n");
}

struct load_result {
  std::vector<double> latencies_ms;
  int failures = 0;
  double seconds = 0;
};

load_result run_load(const server_process& s, int clients, std::chrono::seconds length) {
  const std::string request = "GET /cb?st=" + s.token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                              "\r\nUser-Agent: signin_bench\r\nAccept: text/html\r\n\r\n";
  const std::size_t expected = signin::format_answer("200 OK", "text/html; charset=utf-8", kelto::CALLBACK_PAGE).size();
  load_result out;
  std::mutex lock;
  const auto start = steady::now();
  const auto stop_at = start + length;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      int failed = 0;
      while (steady::now() < stop_at) {
        const auto t0 = steady::now();
        const bool ok = get_callback_page(s.port, request, expected);
        const auto t1 = steady::now();
        if (ok) mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        else ++failed;
      }
      std::lock_guard g(lock);
      out.latencies_ms.insert(out.latencies_ms.end(), mine.begin(), mine.end());
      out.failures += failed;
    });
  }
  for (auto& t : threads) t.join();
  out.seconds = std::chrono::duration<double>(steady::now() - start).count();
  return out;
}

// Peers that connect and send nothing, and peers that send one byte of a
// request line every few seconds; each one the server drops connects again
// at once. Runs until stopped.
class attackers {
 public:
  attackers(std::uint16_t port, int silent, int slow)
      : m_port(port), m_peers(static_cast<std::size_t>(silent + slow)) {
    for (std::size_t i = 0; i < m_peers.size(); ++i) {
      m_peers[i].slow = i >= static_cast<std::size_t>(silent);
      m_peers[i].fd = connect_loopback(m_port, true);
    }
    m_thread = std::thread([this] { run(); });
  }
  ~attackers() {
    m_stop = true;
    m_thread.join();
    for (const auto& p : m_peers) {
      if (p.fd >= 0) ::close(p.fd);
    }
  }
  // Peers whose connection is established (the rest wait for the server's
  // backlog to take them).
  int established() const { return m_established.load(); }
  int reconnects() const { return m_reconnects.load(); }

 private:
  struct peer {
    int fd = -1;
    bool slow = false;
    bool up = false;
    steady::time_point next_byte{};
  };

  void run() {
    std::vector<pollfd> p(m_peers.size());
    while (!m_stop) {
      for (std::size_t i = 0; i < m_peers.size(); ++i)
        p[i] = {m_peers[i].fd, static_cast<short>(POLLIN | (m_peers[i].up ? 0 : POLLOUT)), 0};
      ::poll(p.data(), p.size(), 50);
      const auto now = steady::now();
      int count = 0;
      for (std::size_t i = 0; i < p.size(); ++i) {
        peer& e = m_peers[i];
        if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char c;
          if (::recv(e.fd, &c, 1, MSG_DONTWAIT) <= 0) {  // dropped by the server (or refused)
            ::close(e.fd);
            e = peer{connect_loopback(m_port, true), e.slow, false, {}};
            ++m_reconnects;
            continue;
          }
        }
        if (!e.up && (p[i].revents & POLLOUT)) {
          e.up = true;
          if (e.slow) {
            (void)::send(e.fd, "GET /cb?st=", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
            e.next_byte = now + slow_interval;
          }
        }
        if (e.up && e.slow && now >= e.next_byte) {
          (void)::send(e.fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          e.next_byte = now + slow_interval;
        }
        count += e.up;
      }
      m_established = count;
    }
  }

  std::uint16_t m_port;
  std::vector<peer> m_peers;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_established{0};
  std::atomic<int> m_reconnects{0};
  std::thread m_thread;
};

// The server's threads and descriptors, sampled until stopped.
class server_sampler {
 public:
  explicit server_sampler(pid_t pid) : m_pid(pid) {
    m_thread = std::thread([this] {
      while (!m_stop) {
        m_threads = std::max(m_threads.load(), count_entries("/proc/" + std::to_string(m_pid) + "/task"));
        m_fds = std::max(m_fds.load(), count_entries("/proc/" + std::to_string(m_pid) + "/fd"));
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~server_sampler() { stop(); }
  void stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  int most_threads() const { return m_threads; }
  int most_fds() const { return m_fds; }

 private:
  pid_t m_pid;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_threads{0}, m_fds{0};
  std::thread m_thread;
};

struct phase {
  std::string name;
  load_result load;
  int peers = 0, reconnects = 0;
  int threads = 0, fds = 0;
  int idle_threads = 0, idle_fds = 0;  // the server before any connection
};

std::vector<std::string> phase_row(const phase& p) {
  const double rate = static_cast<double>(p.load.latencies_ms.size()) / p.load.seconds;
  return {p.name,
          std::to_string(p.load.latencies_ms.size()),
          fixed(rate, 0),
          fixed(percentile(p.load.latencies_ms, 50), 2),
          fixed(percentile(p.load.latencies_ms, 99), 2),
          fixed(percentile(p.load.latencies_ms, 100), 2),
          std::to_string(p.load.failures),
          p.peers ? std::to_string(p.peers) : "-",
          p.peers ? std::to_string(p.reconnects) : "-",
          std::to_string(p.threads),
          std::to_string(p.fds)};
}

// One server: its baseline, then the load alone and under attack.
std::optional<std::pair<phase, phase>> measure(int clients, int silent, int slow, std::chrono::seconds length) {
  auto server = start_server_process();
  if (!server) {
    std::fprintf(stderr, "signin_bench: the server did not start\n");
    return std::nullopt;
  }
  // Idle: the child's main thread and the listener; what the child inherited,
  // the control pipe, the listening socket and its poll descriptor.
  std::this_thread::sleep_for(100ms);
  const int idle_threads = count_entries("/proc/" + std::to_string(server->pid) + "/task");
  const int idle_fds = count_entries("/proc/" + std::to_string(server->pid) + "/fd");
  phase alone{"alone", {}, 0, 0, 0, 0, idle_threads, idle_fds};
  {
    server_sampler sampler(server->pid);
    alone.load = run_load(*server, clients, length);
    sampler.stop();
    alone.threads = sampler.most_threads();
    alone.fds = sampler.most_fds();
  }
  phase loaded{std::to_string(silent) + " silent + " + std::to_string(slow) + " slow peers", {}, 0, 0, 0, 0,
               idle_threads, idle_fds};
  {
    attackers peers(server->port, silent, slow);
    std::this_thread::sleep_for(1s);  // let them connect and take their places
    server_sampler sampler(server->pid);
    loaded.load = run_load(*server, clients, length);
    loaded.peers = peers.established();
    loaded.reconnects = peers.reconnects();
    sampler.stop();
    loaded.threads = sampler.most_threads();
    loaded.fds = sampler.most_fds();
  }
  stop_server_process(*server);
  return std::make_pair(alone, loaded);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 12, clients = 8, silent = 500, slow = 64;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--clients" && i + 1 < argc) clients = std::max(1, std::atoi(argv[++i]));
    else if (a == "--silent" && i + 1 < argc) silent = std::max(0, std::atoi(argv[++i]));
    else if (a == "--slow" && i + 1 < argc) slow = std::max(0, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: signin_bench [--seconds S] [--clients C] [--silent N] [--slow M]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  limit.rlim_cur = std::min(session_descriptor_limit, limit.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  const std::size_t held_bound = signin::held_connection_bound(signin::max_connections, limit.rlim_cur);
  become_subreaper();
  std::printf("sign-in server: valid GET /cb, %d clients in a closed loop, %d s per phase; alone, then with %d "
              "silent peers and %d slow senders (a byte every %lld s) connected, each reconnecting when dropped "
              "(receive limit %lld s, whole request %lld s; soft descriptor limit %llu, so at most %zu "
              "connections held)\n",
              clients, seconds, silent, slow, static_cast<long long>(slow_interval.count()),
              static_cast<long long>(signin::receive_time_limit.count() / 1000),
              static_cast<long long>(signin::request_time_limit.count() / 1000),
              static_cast<unsigned long long>(limit.rlim_cur), held_bound);
  std::fflush(stdout);

  const auto measured = measure(clients, silent, slow, std::chrono::seconds(seconds));
  if (!measured) return 1;
  const auto& [alone, attacked] = *measured;

  std::printf("\n");
  table t({"phase", "requests", "req/s", "p50 ms", "p99 ms", "max ms", "failed", "peers up", "reconnects",
           "threads", "fds"});
  t.row(phase_row(alone));
  t.row(phase_row(attacked));
  t.print();

  // Bounds of the server: what it holds idle (no thread per connection),
  // plus one descriptor per held connection and one being accepted.
  const int thread_bound = alone.idle_threads;
  const int fd_bound = alone.idle_fds + static_cast<int>(held_bound) + 1;
  std::printf("server idle: %d threads, %d descriptors\n", alone.idle_threads, alone.idle_fds);
  std::printf("\n");
  const double alone_p99 = percentile(alone.load.latencies_ms, 99);
  const double attacked_p99 = percentile(attacked.load.latencies_ms, 99);
  std::printf("p99 alone: %.2f ms; p99 under attack: %.2f ms\n", alone_p99, attacked_p99);
  print_ratio("p99 under attack / p99 alone", attacked_p99, alone_p99, p99_target);
  const int threads = std::max(alone.threads, attacked.threads);
  const int fds = std::max(alone.fds, attacked.fds);
  std::printf("server threads, most seen: %d (bound %d: %s)\n", threads, thread_bound,
              threads <= thread_bound ? "within" : "EXCEEDED");
  std::printf("server descriptors, most seen: %d (bound %d: %s)\n", fds, fd_bound, fds <= fd_bound ? "within" : "EXCEEDED");
  reap_all_children();
  return 0;
}
