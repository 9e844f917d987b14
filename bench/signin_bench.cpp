// The sign-in server under load: valid `GET /cb?st=<token>` requests per
// second and their latency (p50, p99), first alone, then while 500 silent
// peers hold connections open (each reconnects as soon as the server drops
// it). Meanwhile the server's threads and open descriptors are sampled and
// compared with its own bounds.
//
// The server runs in a child process exactly as the app starts it
// (start_server with the default options, the system's random source); only
// the hand-over is a no-op, since no GET reaches it. The load comes from this
// process over loopback.
//
//   signin_bench [--seconds S] [--clients C] [--silent N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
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

constexpr double p99_target = 2.0;  // p99 with the silent peers / p99 alone
constexpr auto request_limit = 60s;  // a request that takes longer counts as failed

// ---- the server, in a child process ------------------------------------------------

struct server_process {
  pid_t pid = -1;
  int control = -1;  // closing it ends the child
  std::uint16_t port = 0;
  std::string token;
};

// Forks before this process has any thread. The child starts the server and
// waits for the control pipe to close.
std::optional<server_process> start_server_process(std::size_t max_threads) {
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
    options.max_connections = max_threads;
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

// Peers that connect and send nothing; each one the server drops connects
// again at once. Runs until stopped.
class silent_peers {
 public:
  silent_peers(std::uint16_t port, int count) : m_port(port), m_fds(static_cast<std::size_t>(count), -1) {
    for (auto& fd : m_fds) fd = connect_loopback(m_port, true);
    m_thread = std::thread([this] { run(); });
  }
  ~silent_peers() {
    m_stop = true;
    m_thread.join();
    for (const int fd : m_fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Peers whose connection is established (the rest wait for the server's
  // backlog to take them).
  int established() const { return m_established.load(); }
  int reconnects() const { return m_reconnects.load(); }

 private:
  void run() {
    std::vector<bool> up(m_fds.size(), false);
    while (!m_stop) {
      std::vector<pollfd> p;
      for (const int fd : m_fds) p.push_back({fd, static_cast<short>(POLLIN | POLLOUT), 0});
      ::poll(p.data(), p.size(), 50);
      int count = 0;
      for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char c;
          if (::recv(m_fds[i], &c, 1, MSG_DONTWAIT) <= 0) {  // dropped by the server (or refused)
            ::close(m_fds[i]);
            m_fds[i] = connect_loopback(m_port, true);
            up[i] = false;
            ++m_reconnects;
            continue;
          }
        }
        if (p[i].revents & POLLOUT) up[i] = true;
        count += up[i];
      }
      m_established = count;
    }
  }

  std::uint16_t m_port;
  std::vector<int> m_fds;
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
  int peers = 0;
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
          std::to_string(p.threads),
          std::to_string(p.fds)};
}

// One server: its baseline, then the load alone and with the silent peers.
std::optional<std::pair<phase, phase>> measure(std::size_t max_threads, int clients, int silent,
                                               std::chrono::seconds length, const std::string& label) {
  auto server = start_server_process(max_threads);
  if (!server) {
    std::fprintf(stderr, "signin_bench: the server did not start\n");
    return std::nullopt;
  }
  // Idle: the child's main thread and the listener; what the child inherited,
  // the control pipe and the listening socket.
  std::this_thread::sleep_for(100ms);
  const int idle_threads = count_entries("/proc/" + std::to_string(server->pid) + "/task");
  const int idle_fds = count_entries("/proc/" + std::to_string(server->pid) + "/fd");
  phase alone{label + ", alone", {}, 0, 0, 0, idle_threads, idle_fds};
  {
    server_sampler sampler(server->pid);
    alone.load = run_load(*server, clients, length);
    sampler.stop();
    alone.threads = sampler.most_threads();
    alone.fds = sampler.most_fds();
  }
  phase loaded{label + ", " + std::to_string(silent) + " silent peers", {}, 0, 0, 0, idle_threads, idle_fds};
  {
    silent_peers peers(server->port, silent);
    std::this_thread::sleep_for(1s);  // let them connect and take their places
    server_sampler sampler(server->pid);
    loaded.load = run_load(*server, clients, length);
    loaded.peers = peers.established();
    sampler.stop();
    loaded.threads = sampler.most_threads();
    loaded.fds = sampler.most_fds();
  }
  stop_server_process(*server);
  return std::make_pair(alone, loaded);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 12, clients = 8, silent = 500;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--clients" && i + 1 < argc) clients = std::max(1, std::atoi(argv[++i]));
    else if (a == "--silent" && i + 1 < argc) silent = std::max(0, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: signin_bench [--seconds S] [--clients C] [--silent N]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  become_subreaper();
  std::printf("sign-in server: valid GET /cb, %d clients in a closed loop, %d s per phase; then with %d silent peers "
              "(a silent peer holds its connection until the server's %lld s receive limit drops it, then "
              "reconnects)\n",
              clients, seconds, silent, static_cast<long long>(signin::receive_time_limit.count() / 1000));
  std::fflush(stdout);

  const auto shipped = measure(signin::max_connections, clients, silent, std::chrono::seconds(seconds),
                               "bound " + std::to_string(signin::max_connections));
  if (!shipped) return 1;
  // The same server with room for every peer: shows what the bound costs.
  const std::size_t roomy = static_cast<std::size_t>(silent) + 2 * static_cast<std::size_t>(clients) + 16;
  const auto compare = measure(roomy, clients, silent, std::chrono::seconds(seconds),
                               "bound " + std::to_string(roomy) + " (comparison)");
  if (!compare) return 1;

  std::printf("\n");
  table t({"server, phase", "requests", "req/s", "p50 ms", "p99 ms", "max ms", "failed", "peers up", "threads",
           "fds"});
  t.row(phase_row(shipped->first));
  t.row(phase_row(shipped->second));
  t.row(phase_row(compare->first));
  t.row(phase_row(compare->second));
  t.print();

  // Bounds of the shipped server: what it holds idle, plus one thread and two
  // descriptors (the connection and its reading clone) per connection.
  const int thread_bound = shipped->first.idle_threads;
  const int fd_bound = shipped->first.idle_fds + static_cast<int>(signin::max_connections) + 1;
  std::printf("server idle: %d threads, %d descriptors\n", shipped->first.idle_threads, shipped->first.idle_fds);
  std::printf("\n");
  const double alone_p99 = percentile(shipped->first.load.latencies_ms, 99);
  const double peers_p99 = percentile(shipped->second.load.latencies_ms, 99);
  print_ratio("p99 with silent peers / p99 alone (shipped bound)", peers_p99, alone_p99, p99_target);
  std::printf("p99 with silent peers / p99 alone (comparison bound): %.3f\n",
              percentile(compare->second.load.latencies_ms, 99) / percentile(compare->first.load.latencies_ms, 99));
  const int threads = std::max(shipped->first.threads, shipped->second.threads);
  const int fds = std::max(shipped->first.fds, shipped->second.fds);
  std::printf("server threads, most seen: %d (bound %d: %s)\n", threads, thread_bound,
              threads <= thread_bound ? "within" : "EXCEEDED");
  std::printf("server descriptors, most seen: %d (bound %d: %s)\n", fds, fd_bound, fds <= fd_bound ? "within" : "EXCEEDED");
  reap_all_children();
  return 0;
}
