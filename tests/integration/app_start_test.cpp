// How start-up ends when it cannot go on: the real binary without a display,
// and a builder origin that does not parse.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "child_process.hpp"
#include "fixture_server.hpp"
#include "private_dirs.hpp"

namespace kelto::test {
namespace {

using namespace std::chrono_literals;

// Anything the app started (and left behind when it ended) is handed to this
// process, which reaps it.
class reaper {
 public:
  reaper() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  ~reaper() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
      if (pid < 0) return;  // no children left
      if (pid == 0) ::usleep(20'000);
    }
    ADD_FAILURE() << "a process the app started is still running";
  }
};

// The message line of the fatal report (the line after the one naming the
// thread and the source position).
std::string message_line(const std::string& err) {
  const auto at = err.find("panicked at ");
  if (at == std::string::npos) return "";
  const auto start = err.find('\n', at);
  if (start == std::string::npos) return "";
  return err.substr(start + 1, err.find('\n', start + 1) - start - 1);
}

TEST(AppStart, BuildFailureEndsWithKeltoCouldNotStartAndStatus101) {
  private_dirs dirs;
  reaper adopted;
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  const auto r = run_child({KELTO_APP_BINARY}, 60s);
  if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);

  EXPECT_EQ(r.exit_status, 101) << r.err;
  EXPECT_TRUE(r.err.starts_with("\nthread 'main' ")) << r.err;
  const auto line = message_line(r.err);
  EXPECT_TRUE(line.starts_with("Kelto could not start: Error { code: \"")) << r.err;
  EXPECT_EQ(r.out, "");
}

// Where the single-instance facility keeps its socket for `identifier`.
std::string socket_file(const std::string& identifier) {
  std::string path = "/tmp/";
  for (char c : identifier) path += (c == '.' || c == '-') ? '_' : c;
  return path + "_si.sock";
}

TEST(AppStart, RunEndsWithStatus0WhenTheLastWindowCloses) {
  private_dirs dirs;
  reaper adopted;
  fixture_server builder;
  builder.add("/", "<!doctype html><title>Builder</title>");
  const std::string identifier = "ai.kelto.append" + std::to_string(::getpid());
  const auto r = run_child({KELTO_APP_START_HELPER, builder.origin(), identifier, "close"}, 60s);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "window main\n");
  // The run released its resources: the single-instance socket is gone.
  const auto path = socket_file(identifier);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  ::unlink(path.c_str());
}

TEST(AppStart, BuilderOriginThatDoesNotParseEndsBeforeAnyWindow) {
  private_dirs dirs;
  reaper adopted;
  const std::string identifier = "ai.kelto.appstart" + std::to_string(::getpid());
  const auto r = run_child({KELTO_APP_START_HELPER, "not a full address", identifier}, 60s);
  ::unlink(socket_file(identifier).c_str());  // a fatal stop releases nothing

  EXPECT_EQ(r.exit_status, 101) << r.err;
  const auto line = message_line(r.err);
  EXPECT_TRUE(line.starts_with("KELTO_URL is a full https address: ")) << r.err;
  EXPECT_GT(line.size(), std::string("KELTO_URL is a full https address: ").size()) << r.err;
  EXPECT_EQ(r.out, "");  // no window was created
}

}  // namespace
}  // namespace kelto::test
