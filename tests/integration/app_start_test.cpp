// How start-up ends when it cannot go on: the real binary without a display,
// a builder origin that does not parse, and a second start.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "child_process.hpp"
#include "fixture_server.hpp"
#include "instance_socket.hpp"
#include "private_dirs.hpp"
#include "process_tree.hpp"

namespace kelto::test {
namespace {

using namespace std::chrono_literals;

// Anything the app started (and left behind when it ended) is handed to this
// process, which reaps it at the end of each test: none may still run 10 s
// after the test.
class AppStart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    m_before = own_children();
  }
  void TearDown() override {
    EXPECT_EQ(reap_children(m_before, std::chrono::steady_clock::now() + 10s), 0u)
        << "a process the app started was still running";
  }

 private:
  std::set<pid_t> m_before;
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

TEST_F(AppStart, BuildFailureEndsWithKeltoCouldNotStartAndStatus101) {
  private_dirs dirs;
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

TEST_F(AppStart, RunEndsWithStatus0WhenTheLastWindowCloses) {
  private_dirs dirs;
  fixture_server builder;
  builder.add("/", "<!doctype html><title>Builder</title>");
  const std::string identifier = "ai.kelto.append" + std::to_string(::getpid());
  const auto r = run_child({KELTO_APP_START_HELPER, builder.origin(), identifier, "close"}, 60s);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "window main\n");
  // The run released its resources: the single-instance socket is gone.
  const auto path = instance_socket_path(identifier);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  ::unlink(path.c_str());
}

TEST_F(AppStart, BuilderOriginThatDoesNotParseEndsBeforeAnyWindow) {
  private_dirs dirs;
  const std::string identifier = "ai.kelto.appstart" + std::to_string(::getpid());
  const auto r = run_child({KELTO_APP_START_HELPER, "not a full address", identifier}, 60s);
  ::unlink(instance_socket_path(identifier).c_str());  // a fatal stop releases nothing

  EXPECT_EQ(r.exit_status, 101) << r.err;
  const auto line = message_line(r.err);
  EXPECT_TRUE(line.starts_with("KELTO_URL is a full https address: ")) << r.err;
  EXPECT_GT(line.size(), std::string("KELTO_URL is a full https address: ").size()) << r.err;
  EXPECT_EQ(r.out, "");  // no window was created
}

// Everything that happened to one file while it was watched.
class file_watch {
 public:
  explicit file_watch(const std::string& path) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(m_fd, path.c_str(), IN_ALL_EVENTS), 0) << path;
  }
  ~file_watch() { ::close(m_fd); }
  file_watch(const file_watch&) = delete;
  file_watch& operator=(const file_watch&) = delete;

  // The events since the watch began, as inotify masks.
  std::vector<std::uint32_t> events() const {
    std::vector<std::uint32_t> out;
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = ::read(m_fd, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        out.push_back(e->mask);
        p += sizeof(inotify_event) + e->len;
      }
    }
    return out;
  }

 private:
  int m_fd;
};

// A start from a terminal while the app runs: it hands over without opening
// the display (so nothing starts the accessibility bus, which would print
// its warnings), prints nothing, ends with 0, and brings the running
// instance's main window forward. It ends before the window-geometry file is
// even opened: the single-instance facility is set up before the
// window-state facility reads the file.
TEST_F(AppStart, ASecondStartWithoutADisplayHandsOverSilently) {
  private_dirs dirs;
  fixture_server builder;
  builder.add("/", "<!doctype html><title>Builder</title>");
  const std::string identifier = "ai.kelto.second" + std::to_string(::getpid());
  const std::string geometry = dirs.config_home() + "/" + identifier + "/.window-state.json";
  std::filesystem::create_directories(std::filesystem::path(geometry).parent_path());
  std::ofstream(geometry) << R"({"main": [1000, 700, 40, 30, 0, 0, false, true, true, false]})";

  {
    kelto::test::child_process first({KELTO_APP_START_HELPER, builder.origin(), identifier, "minimize"});
    ASSERT_EQ(first.read_line(60s), "window main");
    ASSERT_EQ(first.read_line(60s), "minimized");

    const file_watch watch(geometry);
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    ::unsetenv("DISPLAY");
    const auto second = run_child({KELTO_APP_START_HELPER, builder.origin(), identifier}, 60s);
    ::setenv("DISPLAY", display.c_str(), 1);

    EXPECT_EQ(second.exit_status, 0) << second.err;
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(first.read_line(60s), "forward");
    EXPECT_EQ(watch.events(), std::vector<std::uint32_t>{}) << "the second start touched the geometry file";
  }
  ::unlink(instance_socket_path(identifier).c_str());  // the first instance was killed
}

}  // namespace
}  // namespace kelto::test
