// main() for integration tests that start a web engine: the tests run in a
// child process, and this process, a subreaper, waits for it and then for
// every process left behind (the engine's helpers outlive the test process
// for a moment), so that nothing a test started outlives the test.
//
// Link the target kelto_test_main to use it instead of GoogleTest's main.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "process_tree.hpp"

namespace {

// How long the left-behind processes get to end on their own.
constexpr auto linger_limit = std::chrono::seconds(10);

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t tests = ::fork();
  if (tests < 0) return 1;
  if (tests == 0) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  }
  int status = 0;
  while (::waitpid(tests, &status, 0) < 0 && errno == EINTR) {
  }
  kelto::test::reap_children({}, std::chrono::steady_clock::now() + linger_limit);
  return exit_code(status);
}
