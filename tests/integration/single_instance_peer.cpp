// A raw peer on a single-instance socket, run by tests as another user.
//
//   single_instance_peer listen PATH
//     binds PATH, prints "listening", then for every connection prints
//     "received N" with the number of bytes it got; runs until killed.
//   single_instance_peer send PATH CWD ARGS...
//     connects to PATH and writes a second start's message; exit 0 when the
//     connection was made, 2 when not. Does not check who listens.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "single_instance_protocol.hpp"

namespace {

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  return addr;
}

int listen_mode(const std::string& path) {
  const sockaddr_un addr = address_of(path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    std::perror("listen");
    return 2;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    const int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) continue;
    char buf[4096];
    long total = 0;
    ssize_t n = 0;
    while ((n = ::read(conn, buf, sizeof buf)) > 0) total += n;
    ::close(conn);
    std::printf("received %ld\n", total);
    std::fflush(stdout);
  }
}

int send_mode(const std::string& path, const std::string& cwd, const std::vector<std::string>& args) {
  const sockaddr_un addr = address_of(path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 2;
  const std::string message = fw::single_instance::encode_message(cwd, args);
  // The listener may hang up before reading; what matters is what it does.
  (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "listen") return listen_mode(argv[2]);
  if (argc >= 4 && std::string(argv[1]) == "send")
    return send_mode(argv[2], argv[3], std::vector<std::string>(argv + 4, argv + argc));
  return 64;
}
