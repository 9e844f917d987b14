#pragma once
// Internals of the sign-in server, apart from the framework so that they can be
// driven over real sockets with a stand-in for the window hand-over.
//
// Threads: `start_server` runs on the caller's thread; the listener and each
// connection run on detached threads of their own. Nothing here logs, and no
// function prints the token or the secret.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kelto/result.hpp"
#include "kelto/signin/page.hpp"
#include "kelto/url/url.hpp"

namespace kelto::signin {

// ---- fixed by the protocol ----------------------------------------------------

inline constexpr std::string_view token_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t token_length = 24;
inline constexpr int listen_backlog = 128;
// Every single receive on a connection gives up after this long.
inline constexpr std::chrono::milliseconds receive_time_limit{5000};
inline constexpr std::size_t reader_buffer_bytes = 8192;
// A hand-over body is 1 to this many bytes; other lengths are not read.
inline constexpr std::uint64_t max_body_bytes = 4095;

// ---- our own bounds (so that a flood cannot exhaust the process) -------------
//
// They are far above anything a browser sends to this server, so no answer to
// a well-formed request changes. Beyond them: a longer request line is closed
// without an answer like an unreadable one; a longer header line, or a header
// section past its total, ends the header section like a failed read.

inline constexpr std::size_t max_request_line_bytes = 64 * 1024;
inline constexpr std::size_t max_header_line_bytes = 64 * 1024;
inline constexpr std::size_t max_header_section_bytes = 1024 * 1024;
// Connection threads alive at once. At the bound the listener stops accepting
// until one ends; later peers wait in the socket's backlog and are then served.
inline constexpr std::size_t max_connection_threads = 64;
// After two or more accept failures in a row (such as running out of
// descriptors) the listener pauses before the next try, doubling from the
// first pause up to the longest; a success resets it.
inline constexpr std::chrono::milliseconds accept_pause_first{5};
inline constexpr std::chrono::milliseconds accept_pause_longest{1000};

// ---- descriptors ------------------------------------------------------------------

// Owns one file descriptor and closes it.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) noexcept : m_fd(fd) {}
  unique_fd(unique_fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.m_fd, -1));
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  int get() const noexcept { return m_fd; }
  explicit operator bool() const noexcept { return m_fd >= 0; }
  void reset(int fd = -1) noexcept;

 private:
  int m_fd = -1;
};

// ---- token and address ------------------------------------------------------------

// Each byte b becomes token_alphabet[b % 62], in order. Top values are not
// rejected, so bytes 248..255 give "A".."H" again.
std::string token_from_bytes(std::span<const std::uint8_t, token_length> bytes);

// Fills `out` from the system's random source in one request.
using random_source = std::function<result<void>(std::span<std::uint8_t, token_length> out)>;
[[nodiscard]] result<void> system_random_bytes(std::span<std::uint8_t, token_length> out);

// "http://127.0.0.1:<port>/cb?st=<token>".
std::string callback_url(std::uint16_t port, std::string_view token);

// ---- one request ---------------------------------------------------------------------

// Gets the checked hand-over address (builder origin, "?signin=<ms>",
// "#s=<secret>") and brings it to the main window. Called on the connection's
// thread; it must only queue work, never wait for the main thread.
using hand_over_fn = std::function<void(const kelto::url::url& address)>;

struct request_options {
  std::string builder_origin;  // raw text, parsed per hand-over
  hand_over_fn hand_over;
  std::string_view page = CALLBACK_PAGE;  // static storage
  std::chrono::milliseconds receive_time_limit = signin::receive_time_limit;
};

// Reads at most one request from `connection`, writes at most one answer and
// closes it. Never throws.
void handle_signin_request(unique_fd connection, std::string_view token, const request_options& options) noexcept;

// Writes "HTTP/1.1 <status>" with the fixed header lines and `body`, then
// closes the connection. A failed write is ignored.
void respond(unique_fd connection, std::string_view status, std::string_view content_type, std::string_view body);

// The bytes `respond` writes.
std::string format_answer(std::string_view status, std::string_view content_type, std::string_view body);

// The declared body length of a header line: nullopt when the line is not a
// "content-length:" line (name compared after folding A-Z only); otherwise
// its trimmed value as an unsigned decimal with an optional "+", and 0 for
// anything else (empty, a sign alone, "-", other characters, over 64 bits).
// `line` must be valid UTF-8.
std::optional<std::uint64_t> content_length_of(std::string_view line);

// The first two words of the request line, split at runs of Unicode white
// space; "" for a missing word. `line` must be valid UTF-8.
std::pair<std::string_view, std::string_view> method_and_target(std::string_view line);

// The sign-in secret of a hand-over body: the body decoded as UTF-8 (U+FFFD
// for invalid sequences) and trimmed of Unicode white space, accepted only
// when non-empty and made of ASCII letters, digits, "-", "_" and ".".
std::optional<std::string> signin_secret(std::string_view body);

// Whole milliseconds since the Unix epoch; 0 for an instant before it.
std::uint64_t unix_millis(std::chrono::system_clock::time_point now);

// `builder_origin` parsed, with the query "signin=<unix ms>" and the fragment
// "s=<secret>"; nullopt when the origin does not parse.
std::optional<kelto::url::url> hand_over_address(std::string_view builder_origin, std::string_view secret,
                                                 std::chrono::system_clock::time_point now);

// ---- text helpers (Unicode White_Space, strict UTF-8) -------------------------------

bool is_valid_utf8(std::string_view bytes);
std::string decode_utf8_lossy(std::string_view bytes);
bool is_white_space(char32_t c);
// `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// ---- the listener ------------------------------------------------------------------------

// Starts `body` on a new detached thread that owns it; an error (and `body`
// released) when the thread cannot start.
using thread_starter = std::function<result<void>(std::function<void()> body)>;
[[nodiscard]] result<void> start_detached_thread(std::function<void()> body);

struct server_options {
  request_options request;
  std::size_t max_connection_threads = signin::max_connection_threads;
  thread_starter start_thread = start_detached_thread;
};

struct listener_socket {
  unique_fd fd;
  std::uint16_t port = 0;
};

// An IPv4 stream socket on 127.0.0.1 at a port the system picks (address
// reuse on, close-on-exec, backlog 128), with its port; an error when any
// step fails, with nothing left open.
[[nodiscard]] result<listener_socket> open_listener();

// Opens the listener, draws the token and starts the detached listener
// thread. Gives the callback address; "" when the listener cannot be opened
// (no random bytes drawn, no thread); or an error whose message is the fatal
// report's text: "random: ..." (code "random") or "failed to spawn thread:
// ..." (code "spawn"), after which the listening socket is closed.
[[nodiscard]] result<std::string> start_server(server_options options, const random_source& random);

}  // namespace kelto::signin
