// The sign-in server's request reader, driven the way the listener's loop
// drives it: arbitrary bytes arrive in arbitrary pieces, with the end of the
// stream, failed receives (a receive that waited out its limit, or a reset)
// and the whole request's deadline in between.
//
// Input: one byte k, then k schedule bytes, then the stream's bytes. Each
// schedule byte is one step (its top three bits the kind, the low five its
// argument n):
//   0  take the next n + 1 bytes of the stream
//   1  take the next (n + 1) * 16 bytes
//   2  take the next (n + 1) * 512 bytes
//   3  take the next byte of the stream (n + 1) * 4096 times over
//   4  the end of the stream
//   5  a failed receive
//   6  the whole request's time is up
//   7  an empty piece (n even) or all the rest of the stream (n odd)
// After the schedule the rest of the stream arrives in one piece, and then
// the end of the stream, as when the peer closes.
//
// Checks: no crash; the reader finishes once and then keeps its answer; the
// answer is nothing at all or exactly one of the four answers; "ok" comes
// with exactly one hand-over to a well-formed address and nothing else hands
// over; the memory it holds stays within the request bounds; the end of the
// stream and the deadline always finish it; the route matches the request
// line; and the same bytes in other pieces (one piece between two other
// steps) give the same answer and the same secret. The text helpers the
// reader uses are checked on the stream's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto/signin/server.hpp"

namespace signin = kelto::signin;

namespace {

constexpr std::string_view token = "fuzzTOKENfuzzTOKENfuzz12";
static_assert(token.size() == signin::token_length);
constexpr std::string_view builder_origin = "https://build.example";
// Bytes fed to one reader at most; past it, repeats are cut short (far
// beyond every bound of a request).
constexpr std::size_t most_fed = 1152u * 1024;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(std::min<std::size_t>(detail.size(), 2000)),
               detail.data());
  std::abort();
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

const std::string page = signin::format_answer("200 OK", "text/html; charset=utf-8", kelto::CALLBACK_PAGE);
const std::string ok = signin::format_answer("200 OK", "text/plain", "ok");
const std::string bad = signin::format_answer("400 Bad Request", "text/plain", "bad");
const std::string not_found = signin::format_answer("404 Not Found", "text/plain", "not found");

// What a reader may hold while reading: the request line and one header line,
// each within its bound (a text may have twice its length reserved), and the
// body; once finished, only the answer.
constexpr std::size_t most_held_reading = 2 * signin::max_request_line_bytes + 2 * signin::max_header_line_bytes +
                                          static_cast<std::size_t>(signin::max_body_bytes) + 1;
const std::size_t most_held_answered = page.size() + 256;

enum class control { end_of_stream, failed_receive, give_up };

// One step as the reader gets it: bytes, or one of the controls.
struct step {
  std::string bytes;
  std::optional<control> what;
};

struct outcome {
  std::optional<std::string> answer;
  std::vector<std::string> hand_overs;
};

void apply(signin::request_reader& reader, const step& s) {
  if (!s.what) return reader.take(s.bytes);
  switch (*s.what) {
    case control::end_of_stream: return reader.take_end_of_stream();
    case control::failed_receive: return reader.take_failed_receive();
    case control::give_up: return reader.give_up();
  }
}

signin::request_options options_recording(std::vector<std::string>& hand_overs) {
  signin::request_options options;
  options.builder_origin = std::string(builder_origin);
  options.hand_over = [&hand_overs](const kelto::url::url& address) { hand_overs.push_back(address.href()); };
  return options;
}

// Runs the steps as they come, checking the reader after each one.
outcome drive(const std::vector<step>& steps, std::string& delivered_before_finish,
              bool& request_line_cut_by_failure) {
  outcome out;
  const signin::request_options options = options_recording(out.hand_overs);
  signin::request_reader reader(token, options);
  bool line_done = false;  // the request line has ended, by a line feed or the end of the stream
  for (const step& s : steps) {
    const bool was_finished = reader.finished();
    if (!was_finished) {
      if (s.what) {
        if (*s.what == control::end_of_stream) line_done = true;
        else if (!line_done) request_line_cut_by_failure = true;
      } else {
        delivered_before_finish += s.bytes;
        if (s.bytes.find('\n') != std::string::npos) line_done = true;
      }
    }
    const std::size_t hand_overs_before = out.hand_overs.size();
    apply(reader, s);

    if (was_finished) {
      if (!reader.finished()) fail("a finished reader started again");
      if (reader.answer() != out.answer) fail("the answer changed after the reader finished");
      if (out.hand_overs.size() != hand_overs_before) fail("a hand-over after the reader finished");
    } else if (reader.finished()) {
      out.answer = reader.answer();
    }
    if (s.what && (*s.what == control::end_of_stream || *s.what == control::give_up) && !reader.finished())
      fail("the end of the stream or of the request's time left the reader unfinished");
    if (out.hand_overs.size() != hand_overs_before && !(reader.finished() && reader.answer() == ok))
      fail("a hand-over without \"ok\"");
    const std::size_t held = reader.held_bytes();
    if (held > (reader.finished() ? most_held_answered : most_held_reading))
      fail("the reader holds more than the request bounds allow", std::to_string(held));
  }
  if (!reader.finished()) fail("the reader never finished");
  return out;
}

// The same steps with the bytes between two controls in one piece.
outcome coalesced(const std::vector<step>& steps) {
  outcome out;
  const signin::request_options options = options_recording(out.hand_overs);
  signin::request_reader reader(token, options);
  std::string pending;
  for (const step& s : steps) {
    if (!s.what) {
      pending += s.bytes;
      continue;
    }
    reader.take(pending);
    pending.clear();
    apply(reader, s);
  }
  reader.take(pending);
  out.answer = reader.answer();
  return out;
}

std::string secret_of(const std::string& address) { return address.substr(address.find("#s=") + 3); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const std::size_t k = std::min<std::size_t>(static_cast<std::uint8_t>(input[0]), input.size() - 1);
  const std::string_view schedule = input.substr(1, k);
  std::string_view stream = input.substr(1 + k);
  check_text_helpers(stream);

  std::vector<step> steps;
  std::size_t fed = 0;
  auto take_next = [&](std::size_t n) {
    n = std::min(n, stream.size());
    steps.push_back({std::string(stream.substr(0, n)), std::nullopt});
    stream.remove_prefix(n);
    fed += n;
  };
  for (const char c : schedule) {
    const auto b = static_cast<std::uint8_t>(c);
    const std::size_t n = (b & 31u) + 1;
    switch (b >> 5) {
      case 0: take_next(n); break;
      case 1: take_next(n * 16); break;
      case 2: take_next(n * 512); break;
      case 3: {
        if (stream.empty()) break;
        const std::size_t times = std::min(n * 4096, most_fed - std::min(fed, most_fed));
        steps.push_back({std::string(times, stream.front()), std::nullopt});
        stream.remove_prefix(1);
        fed += times;
        break;
      }
      case 4: steps.push_back({{}, control::end_of_stream}); break;
      case 5: steps.push_back({{}, control::failed_receive}); break;
      case 6: steps.push_back({{}, control::give_up}); break;
      default: take_next(n % 2 ? stream.size() : 0); break;
    }
  }
  take_next(stream.size());
  steps.push_back({{}, control::end_of_stream});

  std::string delivered;
  bool line_cut = false;
  const outcome driven = drive(steps, delivered, line_cut);
  const outcome whole = coalesced(steps);

  const auto& answer = driven.answer;
  if (answer && *answer != page && *answer != ok && *answer != bad && *answer != not_found)
    fail("an answer that is none of the four", *answer);
  if ((answer == ok) != (driven.hand_overs.size() == 1) || driven.hand_overs.size() > 1)
    fail("\"ok\" and the hand-over do not go together", answer.value_or("(none)"));
  if (answer == ok) {
    const std::string& address = driven.hand_overs.front();
    const std::string prefix = std::string(builder_origin) + "/?signin=";
    const auto hash = address.find("#s=");
    if (address.compare(0, prefix.size(), prefix) != 0 || hash == std::string::npos)
      fail("a hand-over address of the wrong form", address);
    const std::string_view millis = std::string_view(address).substr(prefix.size(), hash - prefix.size());
    if (millis.empty() || !std::all_of(millis.begin(), millis.end(), [](char c) { return c >= '0' && c <= '9'; }))
      fail("a hand-over time that is not a number", address);
    const std::string secret = secret_of(address);
    if (secret.empty() || !std::all_of(secret.begin(), secret.end(), is_secret_char))
      fail("a hand-over secret outside the allowed set", address);
  }

  // Where the pieces end does not matter.
  if (whole.answer != answer) fail("the same bytes in other pieces got another answer", whole.answer.value_or("(none)"));
  if (whole.hand_overs.size() != driven.hand_overs.size() ||
      (answer == ok && secret_of(whole.hand_overs.front()) != secret_of(driven.hand_overs.front())))
    fail("the same bytes in other pieces handed over something else");

  // What the request line asked for, as the router reads it.
  const std::string_view sent = delivered;
  const auto newline = sent.find('\n');
  const std::string_view line = sent.substr(0, newline == std::string_view::npos ? sent.size() : newline + 1);
  const std::string suffix = "?st=" + std::string(token);
  if (!signin::is_valid_utf8(line) || line.size() > signin::max_request_line_bytes) {
    if (answer) fail("an answer to an unreadable request line", *answer);
    return 0;
  }
  const auto [method, target] = signin::method_and_target(line);
  if (answer == ok && (method != "POST" || !target.starts_with("/token?") || !target.ends_with(suffix)))
    fail("a hand-over for another request", line);
  if (answer == page && (method != "GET" || !target.starts_with("/cb?") || !target.ends_with(suffix)))
    fail("the page for another request", line);
  if (!answer && !line_cut) fail("no answer to a readable request line", line);
  return 0;
}
