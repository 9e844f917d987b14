// The callback page in real headless Chromium against the real sign-in server.
//
// The server serves a copy of the page built from the same file whose
// signed-in address is http://product.invalid/app-signed-in; Chromium sends
// that request to a proxy on 127.0.0.1 that this test runs.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "kelto/build_settings.hpp"
#include "signin_chromium.hpp"
#include "signin_support.hpp"

namespace kelto::signin_test_page {
extern const std::string_view CALLBACK_PAGE_FOR_TEST;
}

namespace {

using namespace signin_test;
using namespace std::chrono_literals;
using nlohmann::json;

// How long to wait for the browser; generous, since a loaded machine can
// slow Chromium down a lot. Nothing waits this long when all is well.
constexpr auto patience = 90s;
constexpr std::string_view signed_in_address = "http://product.invalid/app-signed-in";
const std::string_view test_page = kelto::signin_test_page::CALLBACK_PAGE_FOR_TEST;

// Stands in for the whole network outside the loopback interface: answers the
// product site's signed-in page and refuses everything else.
class proxy_fixture {
 public:
  proxy_fixture() {
    auto l = signin::open_listener();
    if (!l) return;
    m_port = l->port;
    m_listen = std::move(l->fd);
    ::pipe2(m_wake, O_CLOEXEC);
    m_thread = std::thread([this] { serve(); });
  }
  ~proxy_fixture() {
    if (m_thread.joinable()) {
      (void)!::write(m_wake[1], "x", 1);
      m_thread.join();
    }
    for (int fd : m_wake)
      if (fd >= 0) ::close(fd);
  }
  std::uint16_t port() const { return m_port; }
  std::vector<std::string> requests() {
    std::lock_guard g(m_lock);
    return m_requests;
  }

 private:
  void serve() {
    for (;;) {
      pollfd p[2] = {{m_listen.get(), POLLIN, 0}, {m_wake[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      unique_fd c{::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC)};
      if (!c) continue;
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd q{c.get(), POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        char buf[4096];
        const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const std::string line = head.substr(0, head.find("\r\n"));
      {
        std::lock_guard g(m_lock);
        m_requests.push_back(line);
      }
      if (line == "GET " + std::string(signed_in_address) + " HTTP/1.1")
        send_all(c.get(), answer("200 OK", "text/html; charset=utf-8",
                                 "<!doctype html><title>Signed in</title><p id=done>signed in</p>"));
      else
        send_all(c.get(), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
  }

  unique_fd m_listen;
  std::uint16_t m_port = 0;
  int m_wake[2] = {-1, -1};
  std::mutex m_lock;
  std::vector<std::string> m_requests;
  std::thread m_thread;
};

struct page_state {
  std::string href;
  std::string heading;
  std::string paragraph;
};

// One browser, proxy and server for the whole run: starting Chromium is the
// slow part.
struct browser_environment : testing::Environment {
  void SetUp() override {
    proxy = std::make_unique<proxy_fixture>();
    browser = chromium::launch(proxy->port());
    server = start_recording_server([](signin::server_options& o) { o.request.page = test_page; });
  }
  void TearDown() override {
    browser.reset();  // reaps Chromium before its proxy goes
    proxy.reset();
    // The sign-in server has no shutdown; its listener ends with the process.
  }
  std::unique_ptr<proxy_fixture> proxy;
  std::unique_ptr<chromium> browser;
  running_server server;
};
browser_environment* const environment =
    static_cast<browser_environment*>(testing::AddGlobalTestEnvironment(new browser_environment));

class SigninCallbackPage : public testing::Test {
 protected:
  SigninCallbackPage() : proxy(environment->proxy.get()), browser(environment->browser.get()), server(&environment->server) {}

  void SetUp() override {
    ASSERT_NE(browser, nullptr);
    ASSERT_NE(server->port, 0);
  }
  void TearDown() override {
    if (!m_target.empty()) browser->call("Target.closeTarget", {{"targetId", m_target}});
  }

  // Opens a fresh tab, watching its network requests, and loads `address`.
  void open(const std::string& address) {
    auto target = browser->call("Target.createTarget", {{"url", "about:blank"}});
    ASSERT_TRUE(target);
    m_target = (*target)["targetId"];
    auto attached = browser->call("Target.attachToTarget", {{"targetId", m_target}, {"flatten", true}});
    ASSERT_TRUE(attached);
    m_session = (*attached)["sessionId"];
    ASSERT_TRUE(browser->call("Network.enable", json::object(), m_session));
    ASSERT_TRUE(browser->call("Page.enable", json::object(), m_session));
    ASSERT_TRUE(browser->call("Page.navigate", {{"url", address}}, m_session));
  }

  std::optional<page_state> state() {
    auto r = browser->call("Runtime.evaluate",
                           {{"expression",
                             "JSON.stringify([location.href,"
                             " (document.getElementById('h') || {}).textContent || '',"
                             " (document.getElementById('p') || {}).textContent || ''])"},
                            {"returnByValue", true}},
                           m_session, 5s);
    if (!r || !(*r)["result"].contains("value")) return std::nullopt;
    auto v = json::parse((*r)["result"]["value"].get<std::string>(), nullptr, false);
    if (!v.is_array() || v.size() != 3) return std::nullopt;
    return page_state{v[0], v[1], v[2]};
  }

  // Waits until the page has failed or has left for the signed-in page.
  std::optional<page_state> settled() {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = state();
      if (s && (s->heading == "That didn't work" || s->href.starts_with(signed_in_address))) return s;
      browser->pump(50ms);
    }
    return state();
  }

  // The POST requests this tab has made.
  std::vector<json> posts() {
    browser->pump(100ms);
    std::vector<json> out;
    for (const auto& e : browser->events())
      if (e.value("sessionId", "") == m_session && e["method"] == "Network.requestWillBeSent" &&
          e["params"]["request"]["method"] == "POST")
        out.push_back(e["params"]["request"]);
    return out;
  }

  std::vector<std::string> history() {
    std::vector<std::string> out;
    if (auto h = browser->call("Page.getNavigationHistory", json::object(), m_session))
      for (const auto& entry : (*h)["entries"]) out.push_back(entry["url"]);
    return out;
  }

  proxy_fixture* proxy;
  chromium* browser;
  running_server* server;
  std::string m_target, m_session;
};

TEST(SigninCallbackPageText, TestCopyDiffersOnlyInTheSignedInAddress) {
  std::string copy(test_page);
  const auto at = copy.find(signed_in_address);
  ASSERT_NE(at, std::string::npos);
  copy.replace(at, signed_in_address.size(), std::string(kelto::settings::product_site) + "/app-signed-in");
  EXPECT_EQ(copy, kelto::CALLBACK_PAGE);
}

TEST_F(SigninCallbackPage, PostsTheDecodedSecretOnceThenReplacesTheLocation) {
  open(server->callback + "#s=ab%2Dcd%2E%5Fef");
  const auto s = settled();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->href, signed_in_address);

  const auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["url"], "http://127.0.0.1:" + std::to_string(server->port) + "/token?st=" + server->token);
  EXPECT_EQ(sent[0]["headers"].value("Content-Type", ""), "text/plain");
  EXPECT_EQ(sent[0].value("postData", ""), "ab-cd._ef");

  const auto handed = server->log->snapshot();
  ASSERT_FALSE(handed.empty());
  EXPECT_TRUE(handed.back().ends_with("#s=ab-cd._ef")) << handed.back();

  // The callback page was replaced, not left behind in the history.
  for (const auto& url : history()) EXPECT_EQ(url.find("/cb?"), std::string::npos) << url;
  const auto seen = proxy->requests();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "GET " + std::string(signed_in_address) + " HTTP/1.1"), seen.end());
}

TEST_F(SigninCallbackPage, RefusedSecretShowsFailureAndTheAddressLosesItsFragment) {
  // "&" and what follows stay part of the secret, which the server refuses.
  open(server->callback + "#s=abc%2B1&next=2");
  const auto s = settled();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->heading, "That didn't work");
  EXPECT_EQ(s->paragraph, "Please go back to the Kelto app and try again.");
  EXPECT_EQ(s->href, server->callback);
  for (const auto& url : history()) EXPECT_EQ(url.find('#'), std::string::npos) << url;
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value("postData", ""), "abc+1&next=2");

  // Reloading finds no secret any more and posts nothing.
  ASSERT_TRUE(browser->call("Page.reload", json::object(), m_session));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::size_t loads = 0;
  while (loads < 2 && std::chrono::steady_clock::now() < deadline) {
    browser->pump(50ms);
    loads = 0;
    for (const auto& e : browser->events())
      if (e.value("sessionId", "") == m_session && e["method"] == "Page.loadEventFired") ++loads;
  }
  EXPECT_EQ(loads, 2u);
  const auto again = settled();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->heading, "That didn't work");
  EXPECT_EQ(posts().size(), 1u);
}

struct no_post_case {
  const char* name;
  const char* fragment;
};
void PrintTo(const no_post_case& row, std::ostream* os) { *os << row.name; }

class SigninCallbackPageNoSecret : public SigninCallbackPage, public testing::WithParamInterface<no_post_case> {};

TEST_P(SigninCallbackPageNoSecret, ShowsFailureWithoutAnyRequest) {
  const auto handed = server->log->snapshot().size();
  open(server->callback + GetParam().fragment);
  const auto s = settled();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->heading, "That didn't work");
  EXPECT_EQ(s->paragraph, "Please go back to the Kelto app and try again.");
  EXPECT_EQ(s->href, server->callback);
  EXPECT_TRUE(posts().empty());
  EXPECT_EQ(server->log->snapshot().size(), handed);
}

INSTANTIATE_TEST_SUITE_P(Table, SigninCallbackPageNoSecret,
                         testing::Values(no_post_case{"no_fragment", ""}, no_post_case{"empty_value", "#s="},
                                         no_post_case{"first_key_not_s", "#x=1&s=abc"},
                                         no_post_case{"upper_case_key", "#S=abc"},
                                         no_post_case{"malformed_escape", "#s=abc%E0%A4%A"}),
                         [](const auto& row) { return std::string(row.param.name); });

// Reads one request from `connection` with the listener's request reader,
// writes its answer and closes the connection.
void answer_once(unique_fd connection, std::string_view token, const signin::request_options& options) {
  signin::request_reader reader(token, options);
  char buffer[signin::reader_buffer_bytes];
  while (!reader.finished()) {
    pollfd p{connection.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(options.receive_time_limit.count())) <= 0) {
      reader.give_up();
      break;
    }
    const ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
    if (n > 0) reader.take(std::string_view(buffer, static_cast<std::size_t>(n)));
    else if (n == 0) reader.take_end_of_stream();
    else if (errno != EINTR) reader.take_failed_receive();
  }
  if (reader.answer()) send_all(connection.get(), *reader.answer());
}

// The application quit after the page loaded: the page was served by the real
// request reader on a socket that closes right after, so the POST finds no
// server.
TEST_F(SigninCallbackPage, GoneServerShowsFailure) {
  auto listener = signin::open_listener();
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->port;
  const std::string token(server->token);
  auto log = std::make_shared<hand_over_log>();
  std::atomic<bool> served{false};

  // Serves connections until one asks for the page, then closes everything.
  std::thread once([&, fd = std::move(listener->fd)]() mutable {
    std::vector<unique_fd> idle;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!served && std::chrono::steady_clock::now() < deadline) {
      std::vector<pollfd> watch{{fd.get(), POLLIN, 0}};
      for (auto& c : idle) watch.push_back({c.get(), POLLIN, 0});
      if (::poll(watch.data(), watch.size(), 100) <= 0) continue;
      if (watch[0].revents & POLLIN) idle.emplace_back(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      for (std::size_t i = 1; i < watch.size(); ++i) {
        if (!(watch[i].revents & POLLIN)) continue;
        char peek[8] = {};
        if (::recv(watch[i].fd, peek, 7, MSG_PEEK) == 7 && std::string_view(peek) == "GET /cb") {
          auto options = recording_options(log);
          options.request.page = test_page;
          answer_once(std::move(idle[i - 1]), token, options.request);
          served = true;
          break;
        }
      }
    }
    // Leaving closes the listening socket and any idle connection.
  });

  open("http://127.0.0.1:" + std::to_string(port) + "/cb?st=" + token + "#s=abc");
  const auto s = settled();
  once.join();
  EXPECT_TRUE(served);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->heading, "That didn't work");
  EXPECT_TRUE(log->snapshot().empty());
}

}  // namespace
