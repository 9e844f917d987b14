// Single instance with real processes: a first instance of a small app
// listens, later starts hand over and end with status 0, and a peer of
// another user is neither answered nor obeyed.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "single_instance_protocol.hpp"

namespace {

using namespace std::chrono_literals;
using kelto::test::child_process;

constexpr const char* nobody = "65534";

class SingleInstance : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelto_si_it_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_root = tmpl;
    for (const char* d : {"/home", "/config", "/data", "/cache", "/work dir"})
      std::filesystem::create_directories(m_root + d);
    // One identifier per test, so parallel tests never share a socket.
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    identifier = "ai.kelto.si-test." + std::to_string(::getpid()) + "." + info->name();
    path = fw::single_instance::socket_path(identifier);
    // NO_AT_BRIDGE: the accessibility bus, slow to answer on a busy test
    // machine, has nothing to do with these tests.
    env = {{"NO_AT_BRIDGE", "1"},
           {"HOME", m_root + "/home"},
           {"XDG_CONFIG_HOME", m_root + "/config"},
           {"XDG_DATA_HOME", m_root + "/data"},
           {"XDG_CACHE_HOME", m_root + "/cache"}};
  }
  void TearDown() override {
    std::filesystem::remove_all(m_root);
    ::unlink(path.c_str());
  }

  std::unique_ptr<child_process> start_app(std::vector<std::string> args = {}, const std::string& cwd = {}) {
    std::vector<std::string> argv = {SINGLE_INSTANCE_APP, identifier};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<child_process>(argv, env, cwd);
  }

  // A start that must find the first instance: ends with 0, prints nothing.
  void hand_over(std::vector<std::string> args, const std::string& cwd = {}) {
    auto second = start_app(std::move(args), cwd);
    EXPECT_EQ(second->read_rest(30s), "");
    const auto end = second->wait(30s);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
  }

  std::string work_dir() const { return m_root + "/work dir"; }
  const std::string& root() const { return m_root; }

  std::string identifier;
  std::string path;
  std::map<std::string, std::string> env;

 private:
  std::string m_root;
};

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

nlohmann::json second_start(const std::optional<std::string>& line) {
  if (!line) return "no line";
  return nlohmann::json::parse(*line, nullptr, false);
}

TEST_F(SingleInstance, SecondStartHandsOverItsDirectoryAndArgumentsAndEndsWithZero) {
  auto first = start_app();
  ASSERT_EQ(first->read_line(), "ready");
  EXPECT_TRUE(exists(path));

  hand_over({"one", "two words", ""}, work_dir());
  EXPECT_EQ(second_start(first->read_line()),
            (nlohmann::json{{"cwd", work_dir()}, {"args", {SINGLE_INSTANCE_APP, identifier, "one", "two words", ""}}}));

  // The first instance keeps listening; this start also ends its run.
  hand_over({"--quit"});
  const auto line = second_start(first->read_line());
  EXPECT_EQ(line["args"], (nlohmann::json{SINGLE_INSTANCE_APP, identifier, "--quit"}));
  const auto end = first->wait(30s);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.status, 0);
  EXPECT_FALSE(exists(path)) << "the socket file is removed at the end of the run";
}

TEST_F(SingleInstance, ASocketFileLeftByACrashedRunIsTakenOver) {
  {
    // Bound and closed without removing: what a crashed first instance leaves.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(exists(path));

  auto first = start_app();
  ASSERT_EQ(first->read_line(), "ready");
  hand_over({"--quit"});
  EXPECT_NE(second_start(first->read_line()).dump().find("--quit"), std::string::npos);
  EXPECT_EQ(first->wait(30s).status, 0);
  EXPECT_FALSE(exists(path));
}

// The socket's path does not depend on the user; another user may be there
// first. These tests run a peer under another uid, which needs root.
class SingleInstanceOtherUser : public SingleInstance {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    SingleInstance::SetUp();
    // The build folder may lie where the other user cannot reach it.
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    m_peer = root() + "/peer";
    std::filesystem::copy_file(SINGLE_INSTANCE_PEER, m_peer);
    std::filesystem::permissions(m_peer, std::filesystem::perms(0755));
  }

  std::unique_ptr<child_process> peer_as_other_user(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", std::string("--reuid=") + nobody,
                                     std::string("--regid=") + nobody, "--clear-groups", "--", m_peer};
    argv.insert(argv.end(), args.begin(), args.end());
    // Somewhere the other user may be.
    return std::make_unique<child_process>(argv, std::map<std::string, std::string>{}, "/");
  }

 private:
  std::string m_peer;
};

TEST_F(SingleInstanceOtherUser, AnotherUsersListenerIsNeitherAnsweredNorRemoved) {
  auto foreign = peer_as_other_user({"listen", path});
  ASSERT_EQ(foreign->read_line(), "listening");

  // The start runs as an ordinary instance: it does not end at the build.
  auto app = start_app({"--secret-argument"}, work_dir());
  EXPECT_EQ(app->read_line(), "ready");

  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << "another user's socket file is left alone";
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(std::stoi(nobody)));

  // It does not listen either: a further start also runs on its own.
  auto another = start_app();
  EXPECT_EQ(another->read_line(), "ready");

  // The foreign listener got not one byte from either start: every
  // connection it reports before this probe's seven bytes is empty.
  const std::string probe = "probe!!";
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::write(fd, probe.data(), probe.size()), static_cast<ssize_t>(probe.size()));
    ::close(fd);
  }
  for (;;) {
    const auto line = foreign->read_line();
    ASSERT_TRUE(line);
    if (*line == "received 7") break;
    EXPECT_EQ(*line, "received 0");
  }
}

TEST_F(SingleInstanceOtherUser, MessagesFromAnotherUserAreNotActedOn) {
  auto first = start_app();
  ASSERT_EQ(first->read_line(), "ready");
  // As if our umask let every user connect to the socket.
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);

  auto forged = peer_as_other_user({"send", path, "/forged", "kelto", "--quit"});
  const auto sent = forged->wait(30s);
  ASSERT_TRUE(sent.exited);
  ASSERT_EQ(sent.status, 0) << "the other user's peer could not connect";

  // Our own start, served after the forged one, is the first one acted on.
  hand_over({"mine"}, work_dir());
  const auto line = second_start(first->read_line());
  EXPECT_EQ(line["cwd"], work_dir());
  EXPECT_EQ(line["args"], (nlohmann::json{SINGLE_INSTANCE_APP, identifier, "mine"}));

  hand_over({"--quit"});
  (void)first->read_line();
  EXPECT_EQ(first->wait(30s).status, 0);
}

}  // namespace
