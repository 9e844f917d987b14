/*
 * Starts headless Chromium as a child process that speaks the DevTools protocol over two pipes,
 * writing JSON commands each ended by a NUL byte and reading NUL-separated messages back. call
 * matches a command to its answer by id, and any message carrying a method (an event) read on the
 * way is kept in m_events; pump only collects events. launch must succeed before call or pump are
 * used. stop, run by the destructor, closes the browser, reaps it and the helpers it left, and
 * deletes the temporary profile.
 */
#include "signin_chromium.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process_tree.hpp"
#include "child_process.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace signin_test {

using namespace std::chrono_literals;

std::unique_ptr<chromium> chromium::launch(std::uint16_t proxy_port) {
  // Chromium's helper processes outlive its main process for a moment; they
  // become this process's children so that they can be reaped.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  std::unique_ptr<chromium> c(new chromium);
  // mkdtemp fills in the six X's in place, so profile then names a newly created directory, giving
  // each launch a fresh profile.
  char profile[] = "/tmp/kelto-signin-chromium.XXXXXX";
  if (!::mkdtemp(profile)) {
    ADD_FAILURE() << "mkdtemp failed";
    return nullptr;
  }
  c->m_profile = profile;

  int to[2], from[2];
  if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With --remote-debugging-pipe Chromium reads commands from descriptor 3 and writes to
  // descriptor 4; the dup2 copies lose O_CLOEXEC and survive exec, while the originals close.
  posix_spawn_file_actions_adddup2(&actions, to[0], 3);
  posix_spawn_file_actions_adddup2(&actions, from[1], 4);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string log = c->m_profile + "/chromium.log";
  // Chromium's stderr goes into the profile directory, so stop deletes it along with the profile.
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  const std::vector<std::string> args = {
      "chromium",
      "--headless=new",
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--user-data-dir=" + c->m_profile,
      "--remote-debugging-pipe",
      // Loopback addresses bypass the proxy; everything else reaches the
      // test's proxy on 127.0.0.1, and no host name is ever resolved.
      "--proxy-server=http://127.0.0.1:" + std::to_string(proxy_port),
      "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
      "--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable,MediaRouter,OptimizationHints",
      "about:blank",
  };
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Headless needs no display or session bus; without them Chromium starts
  // no accessibility or other desktop services.
  const kelto::test::exec_strings envp(kelto::test::environment_with(
      {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}}, {"DISPLAY", "WAYLAND_DISPLAY"}));

  // posix_spawnp searches PATH and returns an error number instead of setting errno, hence
  // strerror(rc).
  const int rc = ::posix_spawnp(&c->m_pid, "chromium", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(to[0]);
  ::close(from[1]);
  // Only the parent's ends are kept; closing the child's ends lets a read see end of stream once
  // Chromium exits.
  c->m_to = to[1];
  c->m_from = from[0];
  if (rc != 0) {
    // Returning nullptr destroys c, whose stop still closes the pipes and deletes the profile;
    // m_pid of -1 skips Browser.close and waitpid.
    c->m_pid = -1;
    ADD_FAILURE() << "cannot start chromium: " << std::strerror(rc);
    return nullptr;
  }
  // This first command doubles as a readiness check, with a long limit for a slow first start.
  if (!c->call("Target.setDiscoverTargets", {{"discover", false}}, {}, 180s)) {
    ADD_FAILURE() << "chromium does not answer on its DevTools pipe";
    return nullptr;
  }
  return c;
}

chromium::~chromium() { stop(); }

void chromium::stop() {
  if (m_pid > 0) {
    // The answer is never awaited; waitpid is polled every 20ms for up to 10s, then SIGKILL.
    send({{"id", m_next_id++}, {"method", "Browser.close"}});
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    m_pid = -1;
  }
  if (m_to >= 0) ::close(m_to);
  if (m_from >= 0) ::close(m_from);
  m_to = m_from = -1;

  // Reap the helpers that the browser left behind (this process reaps
  // orphans); stop those that linger.
  kelto::test::reap_children({}, std::chrono::steady_clock::now() + 10s);
  if (!m_profile.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(m_profile, ignored);
    m_profile.clear();
  }
}

bool chromium::send(const nlohmann::json& message) {
  if (m_to < 0) return false;
  std::string bytes = message.dump();
  // The NUL byte frames the message; short writes continue with the remaining bytes.
  bytes.push_back('\0');
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(m_to, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<nlohmann::json> chromium::next_message(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // A whole message may already be buffered from an earlier read, so the pipe is polled only
    // when none is; a frame that fails to parse is dropped.
    if (const auto end = m_pending.find('\0'); end != std::string::npos) {
      auto message = nlohmann::json::parse(m_pending.substr(0, end), nullptr, false);
      m_pending.erase(0, end + 1);
      if (!message.is_discarded()) return message;
      continue;
    }
    // Recomputed on every pass so retries after EINTR or partial reads still respect the one
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || m_from < 0) return std::nullopt;
    pollfd p{m_from, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::read(m_from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read of zero means Chromium closed its end of the pipe.
    if (n <= 0) return std::nullopt;
    m_pending.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<nlohmann::json> chromium::call(const std::string& method, nlohmann::json params,
                                             const std::string& session, std::chrono::milliseconds limit) {
  const int id = m_next_id++;
  nlohmann::json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = session;
  if (!send(message)) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (auto in = next_message(deadline)) {
    // Answers with other ids, such as the one to stop's Browser.close, are dropped; an error
    // answer gives nullopt and a missing result an empty object.
    if (in->contains("id") && (*in)["id"] == id) {
      if (in->contains("error")) return std::nullopt;
      return in->value("result", nlohmann::json::object());
    }
    if (in->contains("method")) m_events.push_back(std::move(*in));
  }
  return std::nullopt;
}

void chromium::pump(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Stops at the deadline or when the pipe closes or fails.
  while (auto in = next_message(deadline))
    if (in->contains("method")) m_events.push_back(std::move(*in));
}

}  // namespace signin_test
