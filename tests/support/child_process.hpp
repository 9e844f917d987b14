#pragma once
// Helper programs run as children of a test or benchmark.
//
// run_child runs one to its end, collects its output and exit status, and
// always reaps it (killing it when it outlives the limit), together with the
// processes it leaves behind: this process becomes their subreaper. Meant for
// test processes that run no web engine themselves (it would also wait for
// engine helpers that start during the call).
//
// child_process runs one alongside the test: its own environment additions
// and working directory, its standard output read line by line with a time
// limit, and always reaped (killed first when it outlives the test).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace kelto::test {

// Texts for exec or posix_spawn: owns them and hands out the null-terminated
// array of pointers into them. Not copyable (the pointers are its own).
class exec_strings {
 public:
  explicit exec_strings(std::vector<std::string> texts) : m_texts(std::move(texts)) {
    for (auto& t : m_texts) m_pointers.push_back(t.data());
    m_pointers.push_back(nullptr);
  }
  exec_strings(const exec_strings&) = delete;
  exec_strings& operator=(const exec_strings&) = delete;
  char* const* data() const { return m_pointers.data(); }

 private:
  std::vector<std::string> m_texts;
  std::vector<char*> m_pointers;
};

// This process's environment with the names in `set` given those values
// (added where absent) and the names in `drop` left out.
inline std::vector<std::string> environment_with(const std::map<std::string, std::string>& set,
                                                 const std::vector<std::string_view>& drop = {}) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (set.count(std::string(name))) continue;
    bool dropped = false;
    for (auto d : drop) dropped = dropped || d == name;
    if (!dropped) out.emplace_back(entry);
  }
  for (const auto& [name, value] : set) out.push_back(name + "=" + value);
  return out;
}

struct child_result {
  int exit_status = -1;  // the status passed to exit, or -1 when killed by a signal
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

child_result run_child(const std::vector<std::string>& argv,
                       std::chrono::milliseconds limit = std::chrono::seconds(60));

class child_process {
 public:
  struct exit_info {
    bool exited = false;  // false: killed by a signal or still running at the limit
    int status = -1;
  };

  child_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                const std::string& cwd = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const exec_strings envp(environment_with(env));
    const exec_strings args(argv);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    const int rc = ::posix_spawn(&m_pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      m_pid = -1;
      throw std::runtime_error("cannot start " + argv[0]);
    }
    m_out = out[0];
  }

  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  ~child_process() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      reap(true);
    }
    if (m_out >= 0) ::close(m_out);
  }

  // The next line of standard output (without its line break); nullopt at
  // the end of output or when `limit` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto nl = m_buffer.find('\n'); nl != std::string::npos) {
        std::string line = m_buffer.substr(0, nl);
        m_buffer.erase(0, nl + 1);
        return line;
      }
      if (m_out < 0) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{m_out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(m_out, buf, sizeof buf);
      if (n <= 0) {
        ::close(m_out);
        m_out = -1;
      } else {
        m_buffer.append(buf, static_cast<std::size_t>(n));
      }
    }
  }

  // All remaining output, up to the end of output or `limit`.
  std::string read_rest(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::string all;
    while (auto line = read_line(limit)) all += *line + "\n";
    all += m_buffer;
    m_buffer.clear();
    return all;
  }

  // Waits for the end of the child; kills it when `limit` passes first.
  exit_info wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (m_pid > 0 && std::chrono::steady_clock::now() < deadline) {
      if (reap(false)) return m_exit;
      ::usleep(10000);
    }
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      reap(true);
      m_exit.exited = false;
    }
    return m_exit;
  }

  void terminate() {
    if (m_pid > 0) ::kill(m_pid, SIGTERM);
  }

  pid_t pid() const { return m_pid; }

 private:
  bool reap(bool block) {
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    if (r != m_pid) return false;
    m_pid = -1;
    m_exit.exited = WIFEXITED(status);
    m_exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }

  pid_t m_pid = -1;
  int m_out = -1;
  std::string m_buffer;
  exit_info m_exit;
};

}  // namespace kelto::test
