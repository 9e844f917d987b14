// The sign-in server over real loopback sockets, with a recording stand-in for
// the window hand-over.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <ctime>
#include <latch>
#include <regex>
#include <thread>

#include "signin_support.hpp"

namespace {

using namespace signin_test;
using namespace std::chrono_literals;
using namespace std::string_literals;

std::string swap_case(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// "{T}" stands for the run's token, "{t}" for it in the other letter case.
std::string with_token(std::string text, const std::string& token) {
  for (auto [mark, value] : {std::pair{"{T}"s, token}, std::pair{"{t}"s, swap_case(token)}})
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
  return text;
}

enum class expect { page, ok, bad, not_found, no_answer };

struct request_case {
  const char* name;
  std::string request;
  expect answer;
  std::string secret = {};  // the handed-over secret, for `ok`
  bool half_close = false;  // the client stops sending after the request
};

void PrintTo(const request_case& row, std::ostream* os) { *os << row.name; }

class SigninRequests : public testing::TestWithParam<request_case> {
 protected:
  static void SetUpTestSuite() { server = new running_server(start_recording_server()); }
  static running_server* server;
};
running_server* SigninRequests::server = nullptr;

TEST_P(SigninRequests, AnswersExactlyAndClosesTheConnection) {
  ASSERT_NE(server->port, 0);
  const auto& row = GetParam();
  const auto before = server->log->snapshot().size();

  const reply r = round_trip(server->port, with_token(row.request, server->token), row.half_close);

  EXPECT_TRUE(r.closed) << "the server must end every connection";
  switch (row.answer) {
    case expect::page: EXPECT_EQ(r.bytes, page_answer(kelto::CALLBACK_PAGE)); break;
    case expect::ok: EXPECT_EQ(r.bytes, ok); break;
    case expect::bad: EXPECT_EQ(r.bytes, bad); break;
    case expect::not_found: EXPECT_EQ(r.bytes, not_found); break;
    case expect::no_answer: EXPECT_EQ(r.bytes, ""); break;
  }

  // The hand-over is queued before "ok" is written, so it is visible here.
  const auto log = server->log->snapshot();
  if (row.answer == expect::ok) {
    ASSERT_EQ(log.size(), before + 1);
    const std::regex handed("https://builder\\.invalid/\\?signin=([0-9]+)#s=(.*)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(log.back(), m, handed)) << log.back();
    EXPECT_EQ(m[2].str(), row.secret);
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    EXPECT_LE(std::stoll(m[1].str()), now_ms);
    EXPECT_GT(std::stoll(m[1].str()), now_ms - 60'000);
  } else {
    EXPECT_EQ(log.size(), before) << "no hand-over may happen";
  }
}

std::string post(std::string headers, std::string body) {
  return "POST /token?st={T} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n" + headers + "\r\n" + body;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SigninRequests,
    testing::Values(
        // The callback page.
        request_case{"get_page", "GET /cb?st={T} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", expect::page},
        request_case{"get_page_without_version", "GET /cb?st={T}\r\n\r\n", expect::page},
        request_case{"get_page_white_space_runs", " GET \t /cb?st={T}  HTTP/1.1 extra\r\n\r\n", expect::page},
        request_case{"get_page_other_query_before_token", "GET /cb?from=mail?st={T} HTTP/1.1\r\n\r\n",
                     expect::page},
        request_case{"get_page_body_ignored", "GET /cb?st={T} HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
                     expect::page},
        request_case{"page_icon", "GET /favicon.ico HTTP/1.1\r\n\r\n", expect::not_found},
        request_case{"token_other_case", "GET /cb?st={t} HTTP/1.1\r\n\r\n", expect::not_found},
        request_case{"token_after_ampersand", "GET /cb?from=mail&st={T} HTTP/1.1\r\n\r\n", expect::not_found},
        request_case{"text_after_token", "GET /cb?st={T}&x=1 HTTP/1.1\r\n\r\n", expect::not_found},
        request_case{"fragment_after_token", "GET /cb?st={T}#s=x HTTP/1.1\r\n\r\n", expect::not_found},
        request_case{"slash_before_question_mark", "GET /cb/?st={T} HTTP/1.1\r\n\r\n", expect::not_found},
        request_case{"percent_encoded_token_char", "GET /cb%3Fst={T} HTTP/1.1\r\n\r\n", expect::not_found},
        request_case{"no_token", "GET /cb HTTP/1.1\r\n\r\n", expect::not_found},
        request_case{"lower_case_get", "get /cb?st={T} HTTP/1.1\r\n\r\n", expect::not_found},
        request_case{"head", "HEAD /cb?st={T} HTTP/1.1\r\n\r\n", expect::not_found},
        request_case{"put", "PUT /token?st={T} HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", expect::not_found},
        request_case{"options", "OPTIONS /token?st={T} HTTP/1.1\r\n\r\n", expect::not_found},
        request_case{"post_to_page", "POST /cb?st={T} HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", expect::not_found},
        request_case{"get_token_path", "GET /token?st={T} HTTP/1.1\r\n\r\n", expect::not_found},
        // The hand-over and its declared length.
        request_case{"post_secret", post("Content-Length: 6\r\n", "secret"), expect::ok, "secret"},
        request_case{"length_plus_sign", post("Content-Length: +12\r\n", "abcdefghijkl"), expect::ok,
                     "abcdefghijkl"},
        request_case{"length_without_space", post("content-length:12\r\n", "abcdefghijkl"), expect::ok,
                     "abcdefghijkl"},
        request_case{"length_name_in_capitals_value_spaced", post("CONTENT-LENGTH:   12   \r\n", "abcdefghijkl"),
                     expect::ok, "abcdefghijkl"},
        request_case{"length_exponent_is_zero", post("Content-Length: 1e3\r\n", ""), expect::not_found},
        request_case{"length_negative_is_zero", post("Content-Length: -1\r\n", ""), expect::not_found},
        request_case{"length_hex_is_zero", post("Content-Length: 0x10\r\n", ""), expect::not_found},
        request_case{"length_zero", post("Content-Length: 0\r\n", ""), expect::not_found},
        request_case{"length_absent", post("", ""), expect::not_found},
        request_case{"length_4096", post("Content-Length: 4096\r\n", ""), expect::not_found},
        request_case{"length_4095_is_read", post("Content-Length: 4095\r\n", std::string(4095, 'q')), expect::ok,
                     std::string(4095, 'q')},
        request_case{"last_length_wins_even_invalid", post("Content-Length: 5\r\nContent-Length: x\r\n", ""),
                     expect::not_found},
        request_case{"last_length_wins", post("Content-Length: x\r\nContent-Length: 5\r\n", "abcde"), expect::ok,
                     "abcde"},
        request_case{"wrong_token_post", "POST /token?st={t} HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
                     expect::not_found},
        // The secret.
        request_case{"secret_white_space_around", post("Content-Length: 18\r\n", " \r\n\tabc.DEF-12_z\r\n"),
                     expect::ok, "abc.DEF-12_z"},
        request_case{"secret_only_white_space", post("Content-Length: 3\r\n", " \r\n"), expect::bad},
        request_case{"secret_with_space", post("Content-Length: 3\r\n", "a b"), expect::bad},
        request_case{"secret_with_plus", post("Content-Length: 3\r\n", "a+b"), expect::bad},
        request_case{"secret_with_slash", post("Content-Length: 3\r\n", "a/b"), expect::bad},
        request_case{"secret_with_equals", post("Content-Length: 3\r\n", "a=b"), expect::bad},
        request_case{"secret_with_percent", post("Content-Length: 4\r\n", "a%41"), expect::bad},
        request_case{"secret_non_ascii", post("Content-Length: 4\r\n", "ab\xC3\xA9"), expect::bad},
        request_case{"secret_invalid_utf8", post("Content-Length: 3\r\n", "ab\xFF"), expect::bad},
        // Reading.
        request_case{"short_body_then_close_is_bad_at_once", post("Content-Length: 10\r\n", "abc"), expect::bad, "",
                     true},
        request_case{"peer_closes_at_once", "", expect::not_found, "", true},
        request_case{"request_line_invalid_utf8", "GET /cb\xFF?st={T} HTTP/1.1\r\n\r\n", expect::no_answer},
        request_case{"request_line_overlong_utf8", "GET /cb\xC0\xAF?st={T} HTTP/1.1\r\n\r\n", expect::no_answer},
        // Bare LF does not end the header section; the body line is read as
        // a header and the body then meets the end of the stream.
        request_case{"bare_lf_headers_page", "GET /cb?st={T} HTTP/1.1\nHost: x\n\n", expect::page, "", true},
        request_case{"bare_lf_headers_post", "POST /token?st={T} HTTP/1.1\nContent-Length: 3\n\nabc", expect::bad,
                     "", true},
        // A header line that is not UTF-8 ends the headers; what follows its
        // line feed is the body.
        request_case{"invalid_header_line_ends_headers",
                     "POST /token?st={T} HTTP/1.1\r\nContent-Length: 3\r\nX: \xFF\r\n\r\nabc", expect::ok, "a"},
        request_case{"request_line_at_our_bound",
                     "GET /cb?" + std::string(signin::max_request_line_bytes - 47, 'p') + "?st={T} HTTP/1.1\r\n\r\n",
                     expect::page},
        request_case{"request_line_beyond_our_bound",
                     "GET /cb?" + std::string(signin::max_request_line_bytes - 46, 'p') + "?st={T} HTTP/1.1\r\n\r\n",
                     expect::no_answer}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(SigninListener, CallbackAddressNamesTheListeningPortAndTheToken) {
  auto s = start_recording_server();
  const std::regex form("http://127\\.0\\.0\\.1:([1-9][0-9]*)/cb\\?st=([A-Za-z0-9]{24})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(s.callback, m, form)) << s.callback;
  std::array<std::uint8_t, 24> bytes = fixed_token_bytes;
  EXPECT_EQ(m[2].str(), signin::token_from_bytes(bytes));
  EXPECT_EQ(round_trip(s.port, "GET /cb?st=" + s.token + " HTTP/1.1\r\n\r\n").bytes, page_answer(kelto::CALLBACK_PAGE));

  // Only 127.0.0.1 listens: another loopback address of the machine refuses.
  EXPECT_FALSE(connect_loopback(s.port, "127.0.0.2"));

  // Each start gets its own port, and with the system's source its own token.
  auto second = signin::start_server(recording_options(s.log), signin::system_random_bytes);
  auto third = signin::start_server(recording_options(s.log), signin::system_random_bytes);
  ASSERT_TRUE(second && third);
  EXPECT_NE(*second, s.callback);
  EXPECT_NE(second->substr(second->size() - 24), third->substr(third->size() - 24));
  EXPECT_NE(second->substr(0, second->size() - 24), third->substr(0, third->size() - 24));
}

// Keeps the process from opening any new descriptor while it lives.
//
// The sanitizers' runtime probes memory through a pipe of its own, so in a
// sanitizer build a shortage makes it report objects it cannot read; tests
// that need one skip there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool shortage_confuses_sanitizers = true;
#else
constexpr bool shortage_confuses_sanitizers = false;
#endif

class descriptor_shortage {
 public:
  descriptor_shortage() {
    ::getrlimit(RLIMIT_NOFILE, &m_saved);
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd)
      if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
    rlimit tight = m_saved;
    tight.rlim_cur = static_cast<rlim_t>(highest + 1);
    // Fill every free number below the limit so nothing new fits.
    for (int fd = 0; fd <= highest; ++fd)
      if (::fcntl(fd, F_GETFD) < 0) m_fillers.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }
  ~descriptor_shortage() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }

 private:
  rlimit m_saved{};
  std::vector<unique_fd> m_fillers;
};

TEST(SigninListener, SocketFailureGivesEmptyAddressWithoutRandomOrThread) {
  if (shortage_confuses_sanitizers) GTEST_SKIP() << "descriptor exhaustion breaks the sanitizer runtime";
  const auto threads = thread_count();
  int draws = 0, spawns = 0;
  signin::server_options options = recording_options(std::make_shared<hand_over_log>());
  options.start_thread = [&](std::function<void()> body) {
    ++spawns;
    return signin::start_detached_thread(std::move(body));
  };
  kelto::result<std::string> url = std::string("unset");
  {
    descriptor_shortage shortage;
    url = signin::start_server(std::move(options), [&](std::span<std::uint8_t, 24>) -> kelto::result<void> {
      ++draws;
      return {};
    });
  }
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "");
  EXPECT_EQ(draws, 0);
  EXPECT_EQ(spawns, 0);
  EXPECT_EQ(thread_count(), threads);
}

TEST(SigninListener, RandomOrThreadFailureIsAFatalStopWithTheSocketClosed) {
  const auto fds = open_fd_count();
  auto no_random = signin::start_server(recording_options(std::make_shared<hand_over_log>()),
                                        [](std::span<std::uint8_t, 24>) -> kelto::result<void> {
                                          return kelto::unexpected("io", "no entropy");
                                        });
  ASSERT_FALSE(no_random);
  EXPECT_EQ(no_random.error().message, "random: no entropy");
  EXPECT_EQ(open_fd_count(), fds);

  auto options = recording_options(std::make_shared<hand_over_log>());
  options.start_thread = [](std::function<void()>) -> kelto::result<void> {
    return kelto::unexpected("spawn", "Resource temporarily unavailable");
  };
  auto no_thread = signin::start_server(std::move(options), fixed_random());
  ASSERT_FALSE(no_thread);
  EXPECT_EQ(no_thread.error().message, "failed to spawn thread: Resource temporarily unavailable");
  EXPECT_EQ(open_fd_count(), fds);
}

TEST(SigninListener, ConnectionsBeforeTheFirstAcceptWaitInTheBacklog) {
  auto gate = std::make_shared<std::latch>(1);
  auto first = std::make_shared<std::atomic<bool>>(true);
  auto s = start_recording_server([&](signin::server_options& o) {
    o.start_thread = [gate, first](std::function<void()> body) {
      if (!first->exchange(false)) return signin::start_detached_thread(std::move(body));
      return signin::start_detached_thread([gate, body] {
        gate->wait();
        body();
      });
    };
  });
  ASSERT_NE(s.port, 0);
  std::vector<unique_fd> early;
  for (int i = 0; i < 3; ++i) {
    early.push_back(connect_loopback(s.port));
    ASSERT_TRUE(early.back());
    send_all(early.back().get(), "GET /cb?st=" + s.token + " HTTP/1.1\r\n\r\n");
  }
  gate->count_down();
  for (auto& fd : early) EXPECT_EQ(read_reply(fd.get()).bytes, page_answer(kelto::CALLBACK_PAGE));
}

TEST(SigninListener, AcceptFailuresAreRetriedUntilDescriptorsReturn) {
  if (shortage_confuses_sanitizers) GTEST_SKIP() << "descriptor exhaustion breaks the sanitizer runtime";
  // The listener first tries to accept once descriptors have run out.
  auto gate = std::make_shared<std::latch>(1);
  auto first = std::make_shared<std::atomic<bool>>(true);
  auto s = start_recording_server([&](signin::server_options& o) {
    o.start_thread = [gate, first](std::function<void()> body) {
      if (!first->exchange(false)) return signin::start_detached_thread(std::move(body));
      return signin::start_detached_thread([gate, body] {
        gate->wait();
        body();
      });
    };
  });
  ASSERT_NE(s.port, 0);
  const std::string get = "GET /cb?st=" + s.token + " HTTP/1.1\r\n\r\n";
  std::vector<unique_fd> clients;
  for (int i = 0; i < 3; ++i) clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  {
    descriptor_shortage shortage;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(s.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (auto& c : clients) {
      ASSERT_EQ(::connect(c.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
      send_all(c.get(), get);
    }
    gate->count_down();
    // While no descriptor can be made, accepting fails and nothing is served.
    for (auto& c : clients) {
      pollfd p{c.get(), POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 100), 0);
    }
  }
  for (auto& c : clients) EXPECT_EQ(read_reply(c.get()).bytes, page_answer(kelto::CALLBACK_PAGE));
}

// Out of descriptors while holding connections, the listener closes the one
// it has held longest to take the newcomer, rather than leave it waiting for
// as long as the old ones care to stay.
TEST(SigninListener, DescriptorShortageDropsTheOldestConnectionForTheNewcomer) {
  if (shortage_confuses_sanitizers) GTEST_SKIP() << "descriptor exhaustion breaks the sanitizer runtime";
  auto s = start_recording_server([](signin::server_options& o) { o.request.receive_time_limit = 60s; });
  ASSERT_NE(s.port, 0);
  std::vector<unique_fd> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(connect_loopback(s.port));
  // Held by the server once it has answered a later connection.
  EXPECT_EQ(round_trip(s.port, "GET /cb?st=" + s.token + " HTTP/1.1\r\n\r\n").bytes,
            page_answer(kelto::CALLBACK_PAGE));
  unique_fd client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  {
    descriptor_shortage shortage;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(s.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    send_all(client.get(), "GET /cb?st=" + s.token + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_reply(client.get()).bytes, page_answer(kelto::CALLBACK_PAGE));
  }
  const reply oldest = read_reply(silent[0].get());
  EXPECT_TRUE(oldest.closed);
  EXPECT_EQ(oldest.bytes, "");
  for (std::size_t i = 1; i < silent.size(); ++i) EXPECT_FALSE(readable_now(silent[i].get())) << "peer " << i;
}

// A peer that sends nothing is closed without an answer once one receive has
// waited the full receive limit; a peer that declares more body than it sends
// and keeps the connection open gets "bad" then. Others are served meanwhile,
// while both are still open.
TEST(SigninListener, SilentPeersTimeOutWhileOthersAreServed) {
  constexpr auto limit = 2s;
  auto s = start_recording_server([&](signin::server_options& o) { o.request.receive_time_limit = limit; });
  ASSERT_NE(s.port, 0);
  const auto start = std::chrono::steady_clock::now();
  unique_fd silent = connect_loopback(s.port);
  unique_fd short_body = connect_loopback(s.port);
  ASSERT_TRUE(silent && short_body);
  send_all(short_body.get(), "POST /token?st=" + s.token + " HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");

  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(round_trip(s.port, "GET /cb?st=" + s.token + " HTTP/1.1\r\n\r\n").bytes,
              page_answer(kelto::CALLBACK_PAGE));
  EXPECT_FALSE(readable_now(silent.get())) << "other connections waited for the silent one";
  EXPECT_FALSE(readable_now(short_body.get())) << "other connections waited for the short body";

  const reply quiet = read_reply(silent.get());
  EXPECT_TRUE(quiet.closed);
  EXPECT_EQ(quiet.bytes, "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, limit);

  const reply late = read_reply(short_body.get());
  EXPECT_EQ(late.bytes, bad);
  EXPECT_GE(std::chrono::steady_clock::now() - start, limit);
  EXPECT_TRUE(s.log->snapshot().empty());
}

// Local processes holding connections do not stall a sign-in: 64 peers that
// each send a byte now and then (never waiting out the receive limit) and 300
// that send nothing are all connected while a browser's request comes in. It
// is answered while every one of them is still connected, not once the
// server has given up on them.
TEST(SigninListener, ValidRequestIsAnsweredWhileSlowAndSilentPeersHoldConnections) {
  auto s = start_recording_server([](signin::server_options& o) {
    o.request.receive_time_limit = 30s;
    o.request.request_time_limit = 60s;
  });
  ASSERT_NE(s.port, 0);
  std::vector<unique_fd> slow, silent;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(connect_loopback(s.port));
    ASSERT_TRUE(slow.back());
    send_all(slow.back().get(), "GET /cb?st=");
  }
  for (int i = 0; i < 300; ++i) {
    silent.push_back(connect_loopback(s.port));
    ASSERT_TRUE(silent.back());
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (auto& fd : slow) send_all(fd.get(), "x");
      std::this_thread::sleep_for(100ms);
    }
  });

  const reply r = round_trip(s.port, "GET /cb?st=" + s.token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::size_t slow_open = 0, silent_open = 0;
  for (auto& fd : slow) slow_open += !readable_now(fd.get());
  for (auto& fd : silent) silent_open += !readable_now(fd.get());
  stop = true;
  trickle.join();
  EXPECT_EQ(r.bytes, page_answer(kelto::CALLBACK_PAGE));
  EXPECT_EQ(slow_open, slow.size());
  EXPECT_EQ(silent_open, silent.size());
}

// Peers that trickle their request, never waiting out the receive limit, are
// stopped by the whole request's limit: as if a receive had failed at that
// point.
struct trickle_case {
  const char* name;
  std::string head;     // sent at once ("{T}": the token)
  std::string trickle;  // then one byte at a time, over and over
  expect answer;
};
void PrintTo(const trickle_case& row, std::ostream* os) { *os << row.name; }

class SigninTrickle : public testing::TestWithParam<trickle_case> {};

TEST_P(SigninTrickle, WholeRequestLimitEndsReading) {
  const auto& row = GetParam();
  auto s = start_recording_server([](signin::server_options& o) {
    o.request.receive_time_limit = 60s;
    o.request.request_time_limit = 300ms;
  });
  ASSERT_NE(s.port, 0);
  unique_fd fd = connect_loopback(s.port);
  ASSERT_TRUE(fd);
  send_all(fd.get(), with_token(row.head, s.token));
  // Until the server answers or closes (a bound keeps a broken server from
  // holding the test for ever).
  for (std::size_t at = 0, sent = 0; !readable_now(fd.get()) && sent < 3000; at = (at + 1) % row.trickle.size(), ++sent) {
    send_all(fd.get(), row.trickle.substr(at, 1));
    std::this_thread::sleep_for(20ms);
  }
  const reply r = read_reply(fd.get());
  EXPECT_TRUE(r.closed);
  switch (row.answer) {
    case expect::page: EXPECT_EQ(r.bytes, page_answer(kelto::CALLBACK_PAGE)); break;
    case expect::bad: EXPECT_EQ(r.bytes, bad); break;
    default: EXPECT_EQ(r.bytes, ""); break;
  }
  EXPECT_TRUE(s.log->snapshot().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SigninTrickle,
    testing::Values(trickle_case{"request_line", "GET /cb?st=", "x", expect::no_answer},
                    trickle_case{"header_line", "GET /cb?st={T} HTTP/1.1\r\nX-Slow: ", "x", expect::page},
                    trickle_case{"header_lines", "GET /cb?st={T} HTTP/1.1\r\n", "X: y\r\n", expect::page},
                    trickle_case{"body", "POST /token?st={T} HTTP/1.1\r\nContent-Length: 4000\r\n\r\n", "x",
                                 expect::bad}),
    [](const auto& row) { return std::string(row.param.name); });

// A flood of silent peers costs no thread, never more held connections than
// the bound (the oldest gives way to the newcomer), and a well-formed request
// still gets in.
TEST(SigninListener, FloodOfSilentPeersKeepsThreadsAndConnectionsBounded) {
  constexpr std::size_t bound = 4;
  constexpr int peers = 60;
  auto s = start_recording_server([](signin::server_options& o) {
    o.max_connections = bound;
    // Longer than every wait below: only the bound closes a peer's connection.
    o.request.receive_time_limit = 60s;
    o.request.request_time_limit = 60s;
  });
  ASSERT_NE(s.port, 0);
  const auto threads = thread_count();
  const auto fds = open_fd_count();
  std::vector<unique_fd> flood;
  std::size_t most_threads = 0, most_fds = 0;
  for (int i = 0; i < peers; ++i) {
    flood.push_back(connect_loopback(s.port));
    most_threads = std::max(most_threads, thread_count());
    most_fds = std::max(most_fds, open_fd_count());
  }
  EXPECT_EQ(round_trip(s.port, "GET /cb?st=" + s.token + " HTTP/1.1\r\n\r\n").bytes,
            page_answer(kelto::CALLBACK_PAGE));
  most_fds = std::max(most_fds, open_fd_count());
  EXPECT_EQ(most_threads, threads);
  // This process holds the peers' ends too; the server holds one more than
  // the bound between taking a newcomer and dropping the oldest.
  EXPECT_LE(most_fds, fds + peers + bound + 1);
  // Those held are the newest, and the oldest of them made way for the
  // request.
  for (std::size_t i = 0; i + bound <= flood.size(); ++i) EXPECT_TRUE(read_reply(flood[i].get(), 10s).closed) << i;
  for (std::size_t i = flood.size() - bound + 1; i < flood.size(); ++i) EXPECT_FALSE(readable_now(flood[i].get())) << i;
}

// Whatever max_connections allows, the listener leaves the rest of the app
// its share of the descriptors the process may open, as it finds them when
// it starts, and leaves that limit as it is: every program the app starts
// inherits it.
TEST(SigninListener, HeldConnectionsLeaveTheAppItsShareOfTheDescriptorLimitFoundAtStart) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  constexpr rlim_t started_with = 640;
  constexpr std::size_t bound = started_with - signin::descriptors_left_to_the_app;
  static_assert(bound < signin::max_connections);
  constexpr std::size_t peers = bound + 16;
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
  // This process holds both ends of every connection.
  if (highest + 16 >= static_cast<int>(started_with) || saved.rlim_cur < highest + peers + bound + 16)
    GTEST_SKIP() << "too few descriptors for this test";
  rlimit tight = saved;
  tight.rlim_cur = started_with;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Limits longer than every wait below: only the bound closes a peer's
  // connection.
  auto s = start_recording_server([](signin::server_options& o) {
    o.request.receive_time_limit = 60s;
    o.request.request_time_limit = 60s;
  });
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  // Room again for this test's own ends of the connections.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_NE(s.port, 0);
  EXPECT_EQ(after.rlim_cur, started_with) << "the server changed the process's limit";

  std::vector<unique_fd> flood;
  for (std::size_t i = 0; i < peers; ++i) flood.push_back(connect_loopback(s.port));
  EXPECT_EQ(round_trip(s.port, "GET /cb?st=" + s.token + " HTTP/1.1\r\n\r\n").bytes,
            page_answer(kelto::CALLBACK_PAGE));
  // The newest are held; the oldest of them made way for the request.
  for (std::size_t i = 0; i + bound <= flood.size(); ++i) EXPECT_TRUE(read_reply(flood[i].get(), 10s).closed) << i;
  for (std::size_t i = flood.size() - bound + 1; i < flood.size(); ++i) EXPECT_FALSE(readable_now(flood[i].get())) << i;
}

// A copy of the process made by fork (the desktop's launcher starting the
// browser, the web engine starting a helper) holds every descriptor of the
// process until it execs, so the sockets of connections that the listener
// drops meanwhile stay open there. What their peers do next must reach the
// listener as nothing at all: no event of a connection it has let go, and no
// busy loop over them.
TEST(SigninListener, DroppedConnectionsStayQuietWhileAForkedCopyHoldsTheirSockets) {
  constexpr std::size_t bound = 4;
  auto s = start_recording_server([](signin::server_options& o) {
    o.max_connections = bound;
    o.request.receive_time_limit = 60s;
  });
  ASSERT_NE(s.port, 0);
  const std::string get = "GET /cb?st=" + s.token + " HTTP/1.1\r\n\r\n";
  // Held by the server once a later request has been answered.
  std::vector<unique_fd> held;
  for (std::size_t i = 0; i + 1 < bound; ++i) held.push_back(connect_loopback(s.port));
  ASSERT_EQ(round_trip(s.port, get).bytes, page_answer(kelto::CALLBACK_PAGE));

  // The copy waits for its pipe to close and leaves without running anything
  // of this process.
  int release[2];
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t copy = ::fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    ::close(release[1]);
    char c;
    while (::read(release[0], &c, 1) != 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(release[0]);
  unique_fd copy_lives(release[1]);

  // A flood above the bound drops the held connections; the answer to a
  // later request shows that the listener has taken the flood.
  std::vector<unique_fd> flood;
  for (std::size_t i = 0; i < 3 * bound; ++i) flood.push_back(connect_loopback(s.port));
  EXPECT_EQ(round_trip(s.port, get).bytes, page_answer(kelto::CALLBACK_PAGE));
  // The dropped peers speak and hang up; their server ends live on in the
  // copy, so to the system those sockets are still open and readable.
  for (auto& fd : held) {
    send_all(fd.get(), "GET /cb?st=" + s.token + " HTTP/1.1\r\n\r\n");
    ::shutdown(fd.get(), SHUT_WR);
  }
  EXPECT_EQ(round_trip(s.port, get).bytes, page_answer(kelto::CALLBACK_PAGE));

  // Nothing is left for the listener to do: it sleeps.
  timespec cpu_before{}, cpu_after{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_before);
  std::this_thread::sleep_for(1s);
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_after);
  const auto cpu = std::chrono::seconds(cpu_after.tv_sec - cpu_before.tv_sec) +
                   std::chrono::nanoseconds(cpu_after.tv_nsec - cpu_before.tv_nsec);
  EXPECT_LT(cpu, 300ms) << "the listener kept waking for connections it had dropped";
  EXPECT_EQ(round_trip(s.port, get).bytes, page_answer(kelto::CALLBACK_PAGE));

  // Once the copy is gone, the dropped peers see their connections end,
  // unanswered.
  copy_lives.reset();
  int status = -1;
  ASSERT_EQ(::waitpid(copy, &status, 0), copy);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (std::size_t i = 0; i < held.size(); ++i) {
    const reply r = read_reply(held[i].get(), 10s);
    EXPECT_TRUE(r.closed) << i;
    EXPECT_EQ(r.bytes, "") << i;
  }
  EXPECT_TRUE(s.log->snapshot().empty());
}

// Past the budget of held request bytes the oldest connection is dropped, so
// that many peers with long lines cannot hold memory without end.
TEST(SigninListener, HeldRequestBytesPastTheBudgetDropTheOldest) {
  auto s = start_recording_server([](signin::server_options& o) {
    o.max_held_request_bytes = 96 * 1024;
    o.request.receive_time_limit = 60s;
  });
  ASSERT_NE(s.port, 0);
  const std::string long_start = "GET /cb?" + std::string(40 * 1024, 'p');
  unique_fd older = connect_loopback(s.port);
  send_all(older.get(), long_start);
  // Sent and held before the newer one starts.
  EXPECT_EQ(round_trip(s.port, "GET /cb?st=" + s.token + " HTTP/1.1\r\n\r\n").bytes,
            page_answer(kelto::CALLBACK_PAGE));
  unique_fd newer = connect_loopback(s.port);
  send_all(newer.get(), long_start);
  const reply dropped = read_reply(older.get());
  EXPECT_TRUE(dropped.closed);
  EXPECT_EQ(dropped.bytes, "");
  send_all(newer.get(), "?st=" + s.token + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_reply(newer.get()).bytes, page_answer(kelto::CALLBACK_PAGE));
}

// Peers that pour endless request lines and header lines at the server cost
// it no more memory than the bounds allow, and it goes on serving.
TEST(SigninListener, FloodOfEndlessLinesKeepsMemoryBounded) {
  auto s = start_recording_server();
  ASSERT_NE(s.port, 0);
  const long rss_before = resident_kib();
  const std::string chunk(256 * 1024, 'x');
  constexpr int peers = 32;
  constexpr std::size_t per_peer = 8u * 1024 * 1024;  // far beyond every bound
  std::vector<std::thread> senders;
  std::atomic<std::size_t> delivered{0};
  for (int i = 0; i < peers; ++i) {
    senders.emplace_back([&, i] {
      unique_fd fd = connect_loopback(s.port);
      if (!fd) return;
      // Half the peers send an endless request line, half an endless header.
      std::string head = (i % 2) ? "GET /cb?st=" + s.token + " HTTP/1.1\r\nX-Fill: " : "GET /";
      if (!send_all(fd.get(), head)) return;
      std::size_t sent = 0;
      while (sent < per_peer && send_all(fd.get(), chunk)) sent += chunk.size();
      delivered += sent;
      read_reply(fd.get(), 10s);
    });
  }
  for (auto& t : senders) t.join();
  const long rss_after = resident_kib();
  EXPECT_LT(rss_after - rss_before, 48 * 1024) << "resident memory grew from " << rss_before << " to " << rss_after
                                               << " KiB after " << delivered.load() << " bytes";
  EXPECT_EQ(round_trip(s.port, "GET /cb?st=" + s.token + " HTTP/1.1\r\n\r\n").bytes, page_answer(kelto::CALLBACK_PAGE));
}

}  // namespace
