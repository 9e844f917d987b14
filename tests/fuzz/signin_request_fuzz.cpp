// The sign-in server's request handling on arbitrary bytes, through a real
// socket pair: the bytes are the whole request (the peer then closes its
// sending side), and the handler runs on this thread.
//
// Checks: no crash; the answer is nothing at all or exactly one of the four
// answers; "ok" comes with exactly one hand-over to a well-formed address and
// nothing else hands over; the handler leaves no descriptor open. The text
// helpers the handler uses are checked on the same bytes.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kelto/signin/server.hpp"

namespace signin = kelto::signin;

namespace {

constexpr std::string_view token = "fuzzTOKENfuzzTOKENfuzz12";
static_assert(token.size() == signin::token_length);
constexpr std::string_view builder_origin = "https://build.example";
// Descriptors checked for leaks: everything this process could have open.
constexpr int watched_fds = 64;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

std::bitset<watched_fds> open_fds() {
  std::bitset<watched_fds> open;
  for (int fd = 0; fd < watched_fds; ++fd) open[static_cast<std::size_t>(fd)] = ::fcntl(fd, F_GETFD) != -1;
  return open;
}

bool is_secret_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

bool within(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// The helpers that read a request, on the raw bytes.
void check_text_helpers(std::string_view bytes) {
  const std::string lossy = signin::decode_utf8_lossy(bytes);
  if (!signin::is_valid_utf8(lossy)) fail("decode_utf8_lossy gave bytes that are not UTF-8");
  const bool valid = signin::is_valid_utf8(bytes);
  if (valid && lossy != bytes) fail("decode_utf8_lossy changed UTF-8 text");

  if (const auto secret = signin::signin_secret(bytes)) {
    if (secret->empty() || !std::all_of(secret->begin(), secret->end(), is_secret_char))
      fail("signin_secret accepted a secret outside the allowed set", *secret);
  }
  if (!valid) return;  // the rest take UTF-8 only
  const std::string_view trimmed = signin::trim_white_space(bytes);
  if (!within(trimmed, bytes)) fail("trim_white_space left the text");
  if (signin::trim_white_space(trimmed) != trimmed) fail("trimming twice trims more");
  const auto [method, target] = signin::method_and_target(bytes);
  if (!within(method, bytes) || !within(target, bytes)) fail("method_and_target left the line");
  if (method.empty() && !target.empty()) fail("a target without a method");
  (void)signin::content_length_of(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  check_text_helpers(request);

  const auto before = open_fds();
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) fail("socketpair");
  const int peer = ends[0];

  // The peer sends what the socket takes (a few hundred KiB; larger inputs
  // are cut) and closes its sending side.
  ::fcntl(peer, F_SETFL, O_NONBLOCK);
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(peer, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(peer, SHUT_WR);

  std::vector<std::string> hand_overs;
  signin::request_options options;
  options.builder_origin = std::string(builder_origin);
  options.hand_over = [&](const kelto::url::url& address) { hand_overs.push_back(address.href()); };
  // Every receive ends at the closed side at once; the limit only guards a
  // handler that would wait for bytes that never come.
  options.receive_time_limit = std::chrono::milliseconds(2000);
  signin::handle_signin_request(signin::unique_fd(ends[1]), token, options);

  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) fail("the handler returned without closing the connection");
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(peer);
  if (open_fds() != before) fail("the handler left a descriptor open");

  const std::string page = signin::format_answer("200 OK", "text/html; charset=utf-8", kelto::CALLBACK_PAGE);
  const std::string ok = signin::format_answer("200 OK", "text/plain", "ok");
  const std::string bad = signin::format_answer("400 Bad Request", "text/plain", "bad");
  const std::string not_found = signin::format_answer("404 Not Found", "text/plain", "not found");
  if (!answer.empty() && answer != page && answer != ok && answer != bad && answer != not_found)
    fail("an answer that is none of the four", answer);

  if ((answer == ok) != (hand_overs.size() == 1) || hand_overs.size() > 1)
    fail("\"ok\" and the hand-over do not go together", answer);
  if (answer == ok) {
    const std::string& address = hand_overs.front();
    const std::string prefix = std::string(builder_origin) + "/?signin=";
    const auto hash = address.find("#s=");
    if (address.compare(0, prefix.size(), prefix) != 0 || hash == std::string::npos)
      fail("a hand-over address of the wrong form", address);
    const std::string_view millis = std::string_view(address).substr(prefix.size(), hash - prefix.size());
    if (millis.empty() || !std::all_of(millis.begin(), millis.end(), [](char c) { return c >= '0' && c <= '9'; }))
      fail("a hand-over time that is not a number", address);
    const std::string_view secret = std::string_view(address).substr(hash + 3);
    if (secret.empty() || !std::all_of(secret.begin(), secret.end(), is_secret_char))
      fail("a hand-over secret outside the allowed set", address);
  }

  // What the request line asked for, as the router reads it.
  const std::string_view delivered = request.substr(0, sent);
  const auto newline = delivered.find('\n');
  const std::string_view line = delivered.substr(0, newline == std::string_view::npos ? delivered.size() : newline + 1);
  const std::string suffix = "?st=" + std::string(token);
  if (!signin::is_valid_utf8(line)) {
    if (!answer.empty()) fail("an answer to an unreadable request line", answer);
    return 0;
  }
  const auto [method, target] = signin::method_and_target(line);
  if (answer == ok && (method != "POST" || !target.starts_with("/token?") || !target.ends_with(suffix)))
    fail("a hand-over for another request", line);
  if (answer == page && (method != "GET" || !target.starts_with("/cb?") || !target.ends_with(suffix)))
    fail("the page for another request", line);
  if (answer.empty() && line.size() <= signin::max_request_line_bytes)
    fail("no answer to a readable request line", line);
  return 0;
}
