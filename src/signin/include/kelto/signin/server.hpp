#pragma once
// Internals of the sign-in server, apart from the framework so that they can be
// driven over real sockets with a stand-in for the window hand-over.
//
// Threads: `start_server` runs on the caller's thread; the listener runs on a
// detached thread of its own and serves every connection there. Nothing here
// logs, and no function prints the token or the secret.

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
#include "kelto/unique_fd.hpp"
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

// ---- our own bounds (so that local peers cannot stall or exhaust the server) --
//
// The request bounds are far above anything a browser sends to this server,
// so no answer to a well-formed request changes. Beyond them: a longer request
// line is closed without an answer like an unreadable one; a longer header
// line, or a header section past its total, ends the header section like a
// failed read.

inline constexpr std::size_t max_request_line_bytes = 64 * 1024;
inline constexpr std::size_t max_header_line_bytes = 64 * 1024;
inline constexpr std::size_t max_header_section_bytes = 1024 * 1024;
// A whole request, from its accept, gets this long besides the limit on each
// receive: a peer that trickles a byte now and then cannot hold its place
// for ever. When it runs out, reading ends as if a receive had failed (no
// answer during the request line; routed on the headers read so far; "bad"
// during a body). It is twice the receive limit, so a request that waits out
// the receive limit once in its headers and once in its body still gets its
// answer.
inline constexpr std::chrono::milliseconds request_time_limit{10000};
// Connections held at once, all read by the one listener thread. When it is
// full, the connection held longest is dropped for the newcomer: a browser's
// request is read within milliseconds, so the oldest is a peer that has sent
// nothing useful for the longest time. Each holds one descriptor, and
// together they always leave the rest of the app (the toolkit, the web
// engine's connections to its processes) a share of the descriptors the
// process may open; see held_connection_bound.
inline constexpr std::size_t max_connections = 1024;
// That share: this many descriptors, or half of the limit when it is lower
// than twice this (a window of the app uses a few dozen).
inline constexpr std::size_t descriptors_left_to_the_app = 256;
// Request bytes held across all connections (lines, bodies and answers not
// yet written). Past it the oldest connections are dropped.
inline constexpr std::size_t max_held_request_bytes = 16 * 1024 * 1024;
// After two or more accept failures in a row (such as running out of
// descriptors while holding no connection to give up) the listener pauses
// before the next try, doubling from the first pause up to the longest; a
// success resets it.
inline constexpr std::chrono::milliseconds accept_pause_first{5};
inline constexpr std::chrono::milliseconds accept_pause_longest{1000};

// ---- descriptors ------------------------------------------------------------------

// The descriptor owner the server and its callers share.
using ::kelto::unique_fd;

// ---- token and address ------------------------------------------------------------

// Each byte b becomes token_alphabet[b % 62], in order. Top values are not
// rejected, so bytes 248..255 give "A".."H" again.
std::string token_from_bytes(std::span<const std::uint8_t, token_length> bytes);

// Where the token's bytes come from; system_random_bytes is the kernel's
// source (kelto::fill_system_random), tests pass fixed bytes.
using random_source = std::function<result<void>(std::span<std::uint8_t, token_length> out)>;
[[nodiscard]] result<void> system_random_bytes(std::span<std::uint8_t, token_length> out);

// "http://127.0.0.1:<port>/cb?st=<token>".
std::string callback_url(std::uint16_t port, std::string_view token);

// ---- one request ---------------------------------------------------------------------

// Gets the checked hand-over address (builder origin, "?signin=<ms>",
// "#s=<secret>") and brings it to the main window. Called on the listener
// thread, which serves every other connection too: it must only queue work,
// never wait for the main thread.
using hand_over_fn = std::function<void(const kelto::url::url& address)>;

struct request_options {
  std::string builder_origin;  // raw text, parsed per hand-over
  hand_over_fn hand_over;
  std::string_view page = CALLBACK_PAGE;  // static storage
  std::chrono::milliseconds receive_time_limit = signin::receive_time_limit;
  std::chrono::milliseconds request_time_limit = signin::request_time_limit;
};

// One request, read from whatever bytes arrive: the request line, the header
// lines and, on the hand-over route, the body; then the answer. Feeding it
// never blocks, so one thread can read many connections; the caller does the
// receiving and keeps the time limits. Once the body is read and the secret
// passes, the hand-over is made from the feeding call.
//
// `token` and `options` must outlive the reader. Not thread-safe.
class request_reader {
 public:
  request_reader(std::string_view token, const request_options& options);

  // Received bytes, in order. Bytes past the end of the request are ignored.
  void take(std::string_view bytes);
  // The peer has closed its sending side.
  void take_end_of_stream();
  // A receive failed: it waited out the receive limit, or the peer reset.
  // Reading may go on (a body after headers cut short).
  void take_failed_receive();
  // The whole request's time is up: reading ends at whatever stage.
  void give_up();

  bool finished() const noexcept { return m_stage == stage::finished; }
  // Once finished: the answer's bytes, or nullopt when the connection is to
  // be closed without one.
  const std::optional<std::string>& answer() const noexcept { return m_answer; }
  // Memory this request holds for its connection.
  std::size_t held_bytes() const noexcept;

 private:
  enum class stage { request_line, headers, body, finished };
  void header_line_read();
  void end_headers();
  void body_read();
  void finish(std::optional<std::string> answer);

  std::string_view m_token;
  const request_options* m_options;
  stage m_stage = stage::request_line;
  std::string m_request_line;
  std::string m_line;  // the header line being read
  std::size_t m_header_bytes = 0;
  std::uint64_t m_declared_length = 0;
  std::string m_body;
  std::optional<std::string> m_answer;
};

// The target ends with "?st=" and the token, compared in constant time.
bool target_carries_token(std::string_view target, std::string_view token);

// An answer's bytes: "HTTP/1.1 <status>", the fixed header lines (its type,
// its length, no caching, no referrer, the connection closes) and `body`.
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
  std::size_t max_connections = signin::max_connections;
  std::size_t max_held_request_bytes = signin::max_held_request_bytes;
  thread_starter start_thread = start_detached_thread;  // the listener thread
};

struct listener_socket {
  unique_fd fd;
  std::uint16_t port = 0;
};

// An IPv4 stream socket on 127.0.0.1 at a port the system picks (address
// reuse on, close-on-exec, backlog 128), with its port; an error when any
// step fails, with nothing left open.
[[nodiscard]] result<listener_socket> open_listener();

// The connections the listener holds at most: `most` (server_options'
// max_connections), but leaving descriptors_left_to_the_app of
// `descriptor_limit`, or half of it when that is less, for the rest of the
// app; at least one. `descriptor_limit` is the number of descriptors the
// process may open: its soft limit, as the server finds it when it starts
// (the server never changes it, since every program the app starts inherits
// it).
std::size_t held_connection_bound(std::size_t most, std::uint64_t descriptor_limit);

// Opens the listener, draws the token and starts the detached listener
// thread, which accepts and reads every connection in one poll loop, holding
// at most held_connection_bound(options.max_connections, the process's soft
// limit on open descriptors now). Gives the callback address; "" when the
// listener cannot be opened (no random bytes drawn, no thread); or an error
// whose message is the fatal report's text: "random: ..." (code "random") or
// "failed to spawn thread: ..." (code "spawn"), after which the listening
// socket is closed.
[[nodiscard]] result<std::string> start_server(server_options options, const random_source& random);

}  // namespace kelto::signin
