#include "processes.hpp"

#include "child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kelto::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The prctl result is ignored.
void become_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

pid_t launch(const std::vector<std::string>& argv, const kelto::test::private_dirs& home, const std::string& log) {
  // Everything the child needs is made before fork: the benchmark has threads.
  const kelto::test::exec_strings envp(kelto::test::environment_with(home.environment()));
  const kelto::test::exec_strings args(argv);
  const std::string log_copy = log;

  const pid_t pid = ::fork();
  // In the child, O_CLOEXEC closes the originals at exec while the dup2 copies stay open. If the
  // log cannot be opened, the child keeps the parent's stdout and stderr.
  if (pid == 0) {
    const int out = ::open(log_copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    if (in >= 0) ::dup2(in, 0);
    ::execve(argv[0].c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// waitpid returns 0 while the child runs. ECHILD also counts as ended, for a pid that was already
// reaped elsewhere, such as by reap_all_children.
bool has_ended(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

namespace {

// The *end check skips non-numeric entries like "self". A process that vanishes before its stat is
// read yields an empty line and is skipped.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: comm may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // Skips ") " to reach the state field. For "17 (a (b)) S 9 ...", rfind lands on the last ')',
    // giving state S and ppid 9.
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    out[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
  }
  ::closedir(d);
  return out;
}

// Takes the first line starting with key. strtol skips the spaces and stops at " kB". The result
// is 0 when the file or key is missing.
long field_kib(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

// The kernel truncates comm to 15 characters, which is why callers match by prefix.
std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Finds only direct children, from a fresh snapshot.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& [pid, ppid] : parents()) {
    if (ppid == parent) out.push_back(pid);
  }
  return out;
}

}  // namespace

// The index loop (not range-for) stays valid as push_back grows members and visits each child it
// adds, breadth first. Every member comes from the same snapshot.
std::vector<process_memory> process_tree_memory(pid_t root) {
  const auto tree = parents();
  std::vector<pid_t> members{root};
  for (std::size_t i = 0; i < members.size(); ++i) {
    for (const auto& [pid, ppid] : tree) {
      if (ppid == members[i]) members.push_back(pid);
    }
  }
  std::vector<process_memory> out;
  for (const pid_t pid : members) {
    const std::string dir = "/proc/" + std::to_string(pid);
    process_memory m;
    m.pid = pid;
    m.name = comm_of(pid);
    m.rss_kib = field_kib(dir + "/status", "VmRSS:");
    m.pss_kib = field_kib(dir + "/smaps_rollup", "Pss:");
    out.push_back(m);
  }
  return out;
}

// The first schedstat field is on-CPU nanoseconds. Threads that already exited are not counted.
std::uint64_t cpu_ns(pid_t pid) {
  std::uint64_t total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
    std::uint64_t on_cpu = 0;
    if (in >> on_cpu) total += on_cpu;
  }
  ::closedir(d);
  return total;
}

std::vector<pid_t> descendants_named(pid_t root, const std::string& prefix) {
  std::vector<pid_t> out;
  for (const auto& m : process_tree_memory(root)) {
    if (m.pid != root && m.name.starts_with(prefix)) out.push_back(m.pid);
  }
  return out;
}

// Loops until ECHILD, polling every 10 ms. After grace it sends SIGKILL once to the direct
// children, orphans included, then keeps waiting.
void reap_all_children(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  bool killed = false;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(-1, &status, WNOHANG);
    if (r > 0) continue;
    if (r < 0 && errno == ECHILD) return;
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      for (const pid_t pid : children_of(::getpid())) ::kill(pid, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Signals direct children only. Deeper descendants become children as their parents die and are
// reaped in the loop.
void terminate_children(std::chrono::milliseconds grace) {
  for (const pid_t pid : children_of(::getpid())) ::kill(pid, SIGTERM);
  reap_all_children(grace);
}

// Allows grace for the root, then a fresh grace for helpers orphaned by its death, so the total
// can exceed twice grace.
void stop_and_reap(pid_t root, std::chrono::milliseconds grace) {
  ::kill(root, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!has_ended(root)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(root, SIGKILL);
      int status = 0;
      ::waitpid(root, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  reap_all_children(grace);
}

}  // namespace kelto::bench
