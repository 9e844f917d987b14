#pragma once
// Runs a helper program as a child, collects its output and exit status, and
// always reaps it (killing it when it outlives the limit), together with the
// processes it leaves behind: this process becomes their subreaper. Meant for
// test processes that run no web engine themselves (it would also wait for
// engine helpers that start during the call).

#include <chrono>
#include <string>
#include <vector>

namespace kelto::test {

struct child_result {
  int exit_status = -1;  // the status passed to exit, or -1 when killed by a signal
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

child_result run_child(const std::vector<std::string>& argv,
                       std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace kelto::test
