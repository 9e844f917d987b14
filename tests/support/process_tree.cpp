/*
 * Finds this process's children by scanning /proc and waits for them in a polling loop, killing
 * those still running at a deadline.
 */
#include "process_tree.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace kelto::test {

std::set<pid_t> own_children() {
  std::set<pid_t> out;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self) {
      out.insert(static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return out;
}

std::size_t reap_children(const std::set<pid_t>& except, std::chrono::steady_clock::time_point deadline) {
  std::size_t killed = 0;
  for (;;) {
    std::set<pid_t> left;
    for (pid_t p : own_children())
      if (!except.count(p)) left.insert(p);
    if (left.empty()) return killed;
    const bool late = std::chrono::steady_clock::now() >= deadline;
    for (pid_t p : left) {
      // A non-zero waitpid result means the child was reaped or cannot be waited for; before the
      // deadline, a running child is left for the next round.
      if (::waitpid(p, nullptr, WNOHANG) != 0 || !late) continue;  // ended, or still has time
      if (::kill(p, SIGKILL) == 0) ++killed;
      ::waitpid(p, nullptr, 0);
    }
    // Past the deadline the loop rescans at once until /proc shows no children left outside
    // except.
    if (!late) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kelto::test
