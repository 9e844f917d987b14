#pragma once
// The single-instance socket: its path, the second start's message, and the
// POSIX pieces on both ends of the connection. Platform-neutral apart from
// POSIX sockets; knows nothing of the application object, so it can be
// tested on its own.
//
// The path in the temporary folder does not depend on the user, so any local
// user could create it, listen on it or connect to it. Both ends therefore
// check the peer's credentials (SO_PEERCRED): a second start hands over only
// to a listener of its own user, and the listener acts only on messages from
// its own user.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace fw::single_instance {

// Limits on what a connecting peer can make the listener spend. A real second
// start writes a few hundred bytes and closes at once; arguments on Linux are
// bounded by ARG_MAX (2 MiB by default), far beyond any sensible start.
inline constexpr std::size_t max_message_bytes = 1024 * 1024;
// How long one peer may keep the listener waiting (later starts queue behind
// it), and how long a second start waits for a listener that does not take
// its connection or its bytes.
inline constexpr std::chrono::milliseconds peer_timeout{5000};
inline constexpr int listen_backlog = 16;

// "/tmp/" + identifier with '.' and '-' replaced by '_' + "_si.sock".
std::string socket_path(std::string_view identifier);

// Whether `path` fits a Unix socket address with its terminating zero byte.
bool socket_path_fits(std::string_view path);

bool is_valid_utf8(std::string_view bytes);
// Replaces every maximal ill-formed subsequence by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// What a second start sends: its working directory, two zero bytes, then the
// arguments (argument 0 first) separated by single zero bytes. Texts that are
// not UTF-8 are repaired with U+FFFD. No length field, no terminator.
std::string encode_message(std::string_view cwd, const std::vector<std::string>& args);

struct message {
  std::string cwd;
  std::vector<std::string> args;
  friend bool operator==(const message&, const message&) = default;
};

// nullopt when the bytes are not UTF-8. Without the pair of zero bytes the
// working directory is empty and the argument list holds one empty text.
std::optional<message> decode_message(std::string_view bytes);

// ---- the second start's side ---------------------------------------------

enum class start_role {
  handed_over,     // a listener of our own user took the message: exit 0
  first_instance,  // nothing at the path, or nobody listening there
  ordinary,        // any other failure, or a listener of another user
};

// Connects to `path`, checks that the file there and the listener behind it
// belong to our effective user, and writes `payload`. Never blocks longer
// than peer_timeout per step.
start_role try_hand_over(const std::string& path, std::string_view payload);

// Before listening: removes a socket file left behind by an earlier run.
// Returns false when the file belongs to another user (it is left alone and
// this start runs as an ordinary instance).
bool clear_stale_socket_file(const std::string& path);

// ---- the first instance's side ---------------------------------------------

// Reads until the peer closes. nullopt when it sends more than `max_bytes`,
// keeps the connection open past `timeout`, fails, or `stop_fd` (if >= 0)
// becomes readable.
std::optional<std::string> read_message(int fd, std::size_t max_bytes, std::chrono::milliseconds timeout,
                                        int stop_fd = -1);

// The effective uid of the process on the other end of a Unix stream socket.
std::optional<uid_t> peer_uid(int fd);

// A bound, listening socket at a path, served on a thread of its own.
class listener {
 public:
  using on_message = std::function<void(message)>;

  // Binds and listens at `path`; nullopt when that fails (the path stays as
  // it was).
  static std::unique_ptr<listener> bind(const std::string& path);

  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;
  ~listener();

  // Starts the accept loop on a new thread: connections are served one after
  // another; a message from our own user that decodes is handed to
  // `callback` on that thread. False when the thread cannot start.
  bool start(on_message callback, std::size_t max_bytes = max_message_bytes,
             std::chrono::milliseconds timeout = peer_timeout);

  // Ends the accept loop (and the reading of a peer) and removes the socket
  // file if it is still the one this listener bound. Does not wait for the
  // thread: a callback in progress may be waiting on the event loop, which
  // has already stopped when the run's resources are released. Safe to call
  // more than once; the destructor calls it.
  void stop();

  const std::string& path() const;

  struct state;

 private:
  explicit listener(std::shared_ptr<state> s);
  std::shared_ptr<state> m_state;
};

}  // namespace fw::single_instance
