// Both ends of the single-instance connection over real Unix sockets (the
// peers here are threads and forked children of this test, some running as
// another user).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fstream>
#include <functional>
#include <grp.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "single_instance_protocol.hpp"

namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
namespace si = fw::single_instance;

// ---- sockets ------------------------------------------------------------------------------

std::string unique_path(const char* tag) {
  static int counter = 0;
  return "/tmp/kelto_si_unit_" + std::to_string(::getpid()) + "_" + tag + std::to_string(++counter) + ".sock";
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Collects what the listener hands to its callback.
struct inbox {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<si::message> messages;

  si::listener::on_message sink() {
    return [this](si::message m) {
      std::lock_guard g(lock);
      messages.push_back(std::move(m));
      changed.notify_all();
    };
  }
  std::optional<si::message> next() {
    std::unique_lock g(lock);
    if (!changed.wait_for(g, 10s, [&] { return !messages.empty(); })) return std::nullopt;
    auto m = std::move(messages.front());
    messages.pop_front();
    return m;
  }
  std::size_t size() {
    std::lock_guard g(lock);
    return messages.size();
  }
};

int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SingleInstanceSocket, NoFileOrNobodyListeningMakesAFirstInstance) {
  const auto path = unique_path("stale");
  EXPECT_EQ(si::try_hand_over(path, "x"), si::start_role::first_instance);

  // A socket file left by a crashed run: bound once, nobody listening.
  {
    auto crashed = si::listener::bind(path);
    ASSERT_TRUE(crashed);
    // Simulate the crash: the file stays although the socket is gone.
    ASSERT_EQ(::link(path.c_str(), (path + ".keep").c_str()), 0);
  }
  ASSERT_EQ(::rename((path + ".keep").c_str(), path.c_str()), 0);
  ASSERT_TRUE(exists(path));
  EXPECT_EQ(si::try_hand_over(path, "x"), si::start_role::first_instance);
  EXPECT_TRUE(si::clear_stale_socket_file(path));
  EXPECT_FALSE(exists(path));

  auto fresh = si::listener::bind(path);
  EXPECT_TRUE(fresh);
}

TEST(SingleInstanceSocket, HandsTheMessageToTheListenersCallback) {
  const auto path = unique_path("roundtrip");
  auto l = si::listener::bind(path);
  ASSERT_TRUE(l);
  inbox got;
  ASSERT_TRUE(l->start(got.sink()));

  EXPECT_EQ(si::try_hand_over(path, si::encode_message("/w", {"kelto", "one"})), si::start_role::handed_over);
  EXPECT_EQ(got.next(), (si::message{"/w", {"kelto", "one"}}));
  // Connections are served one after another, for as long as it runs.
  EXPECT_EQ(si::try_hand_over(path, si::encode_message("/v", {"kelto"})), si::start_role::handed_over);
  EXPECT_EQ(got.next(), (si::message{"/v", {"kelto"}}));

  l->stop();
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(si::try_hand_over(path, "x"), si::start_role::first_instance);
}

TEST(SingleInstanceSocket, DropsOversizeSilentAndNonUtf8PeersAndServesTheNext) {
  const auto path = unique_path("limits");
  auto l = si::listener::bind(path);
  ASSERT_TRUE(l);
  inbox got;
  ASSERT_TRUE(l->start(got.sink(), /*max_bytes=*/32, /*timeout=*/100ms));

  EXPECT_EQ(si::try_hand_over(path, std::string(33, 'a')), si::start_role::handed_over);
  EXPECT_EQ(si::try_hand_over(path, "/d\0\0\xFF"s), si::start_role::handed_over);
  // A peer that connects and never closes holds the listener only until the
  // time limit; the start queued behind it is then served.
  const int silent = connect_to(path);
  ASSERT_GE(silent, 0);
  EXPECT_EQ(si::try_hand_over(path, si::encode_message("/after", {"k"})), si::start_role::handed_over);
  EXPECT_EQ(got.next(), (si::message{"/after", {"k"}}));
  EXPECT_EQ(got.size(), 0u);
  ::close(silent);
}

TEST(SingleInstanceSocket, ReadMessageStopsAtItsLimits) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(::write(sv[1], "abc", 3), 3);
  ::shutdown(sv[1], SHUT_WR);
  EXPECT_EQ(si::read_message(sv[0], 3, 1s), "abc");
  ::close(sv[0]);
  ::close(sv[1]);

  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(::write(sv[1], "abcd", 4), 4);
  ::shutdown(sv[1], SHUT_WR);
  EXPECT_EQ(si::read_message(sv[0], 3, 1s), std::nullopt) << "one byte over the limit";
  ::close(sv[0]);
  ::close(sv[1]);

  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(si::read_message(sv[0], 3, 20ms), std::nullopt) << "silent peer";
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  EXPECT_EQ(si::read_message(sv[0], 3, 10s, stop[0]), std::nullopt) << "stop requested";
  for (int fd : {sv[0], sv[1], stop[0], stop[1]}) ::close(fd);
}

TEST(SingleInstanceSocket, StopLeavesAFileThatIsNoLongerItsOwn) {
  const auto path = unique_path("replaced");
  auto l = si::listener::bind(path);
  ASSERT_TRUE(l);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  { std::ofstream(path) << "another instance's"; }
  l->stop();
  EXPECT_TRUE(exists(path));
  ::unlink(path.c_str());
}

// ---- another user on the same path -------------------------------------------------------

constexpr uid_t other_uid = 65534;  // nobody

// Runs `body` in a child with the other user's ids; the child reports
// readiness by writing one byte to `ready` and then waits to be killed.
pid_t run_as_other_user(int ready_write, const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only system calls from here on: the parent has threads.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(other_uid, other_uid, other_uid) != 0 ||
      ::setresuid(other_uid, other_uid, other_uid) != 0)
    ::_exit(3);
  if (!body()) ::_exit(4);
  const char one = 1;
  if (::write(ready_write, &one, 1) != 1) ::_exit(5);
  for (;;) ::pause();
}

void reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

bool wait_ready(int ready_read) {
  char c = 0;
  return ::read(ready_read, &c, 1) == 1;
}

TEST(SingleInstanceSocket, AnotherUsersListenerGetsNothingAndKeepsItsFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  const auto path = unique_path("foreign_listener");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  int received[2];  // the foreign listener reports each connection's byte count
  ASSERT_EQ(::pipe(received), 0);
  const pid_t pid = run_as_other_user(ready[1], [&] {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) return false;
    const char one = 1;
    if (::write(ready[1], &one, 1) != 1) return false;
    for (;;) {
      const int conn = ::accept(fd, nullptr, nullptr);
      char buf[256];
      ssize_t total = 0, n = 0;
      while ((n = ::read(conn, buf, sizeof buf)) > 0) total += n;
      ::close(conn);
      const char count = static_cast<char>(total > 100 ? 100 : total);
      if (::write(received[1], &count, 1) != 1) return false;
    }
  });
  ASSERT_GT(pid, 0);
  ::close(ready[1]);  // so that a child that fails gives end-of-file
  ::close(received[1]);
  ASSERT_TRUE(wait_ready(ready[0]));

  EXPECT_EQ(si::try_hand_over(path, si::encode_message("/secret/dir", {"kelto", "token"})), si::start_role::ordinary);
  EXPECT_FALSE(si::clear_stale_socket_file(path));
  EXPECT_TRUE(exists(path)) << "another user's file is left alone";

  // A probe of seven bytes: every connection the listener saw before it
  // must have carried nothing.
  const int probe = connect_to(path);
  ASSERT_GE(probe, 0);
  ASSERT_EQ(::write(probe, "probe!!", 7), 7);
  ::close(probe);
  for (;;) {
    char count = -1;
    ASSERT_EQ(::read(received[0], &count, 1), 1);
    if (count == 7) break;
    EXPECT_EQ(count, 0) << "the foreign listener must receive no byte";
  }

  reap(pid);
  ::unlink(path.c_str());
  for (int fd : {ready[0], received[0]}) ::close(fd);
}

TEST(SingleInstanceSocket, ListenerIgnoresAnotherUsersMessage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  const auto path = unique_path("foreign_sender");
  auto l = si::listener::bind(path);
  ASSERT_TRUE(l);
  // As if our umask let everyone connect.
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  inbox got;
  ASSERT_TRUE(l->start(got.sink()));

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string forged = si::encode_message("/forged", {"kelto", "--evil"});
  const pid_t pid = run_as_other_user(ready[1], [&] {
    const int fd = connect_to(path);
    if (fd < 0) return false;
    // The listener may already have hung up on us: the send's result does
    // not matter, only that nothing is acted on.
    (void)!::send(fd, forged.data(), forged.size(), MSG_NOSIGNAL);
    ::close(fd);
    return true;
  });
  ASSERT_GT(pid, 0);
  ::close(ready[1]);
  ASSERT_TRUE(wait_ready(ready[0])) << "the foreign sender could not connect";

  // Our own start, queued after the forged one, is the only one acted on.
  EXPECT_EQ(si::try_hand_over(path, si::encode_message("/mine", {"kelto"})), si::start_role::handed_over);
  EXPECT_EQ(got.next(), (si::message{"/mine", {"kelto"}}));
  EXPECT_EQ(got.size(), 0u);

  reap(pid);
  ::close(ready[0]);
}

TEST(SingleInstanceSocket, AnotherUsersLinkToOurOwnSocketIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
  const auto target = unique_path("link_target");
  const auto path = unique_path("link");
  auto l = si::listener::bind(target);
  ASSERT_TRUE(l);
  inbox got;
  ASSERT_TRUE(l->start(got.sink()));
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  ASSERT_EQ(::lchown(path.c_str(), other_uid, other_uid), 0);

  EXPECT_EQ(si::try_hand_over(path, si::encode_message("/through/link", {"kelto"})), si::start_role::ordinary);
  EXPECT_FALSE(si::clear_stale_socket_file(path));
  EXPECT_TRUE(exists(path));

  EXPECT_EQ(si::try_hand_over(target, si::encode_message("/direct", {"kelto"})), si::start_role::handed_over);
  EXPECT_EQ(got.next(), (si::message{"/direct", {"kelto"}})) << "nothing arrived through the link";
  ::unlink(path.c_str());
}

}  // namespace
