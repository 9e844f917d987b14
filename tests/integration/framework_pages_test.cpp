// Windows and their pages: start scripts, navigation and new-window hooks,
// title changes and the asset scheme.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "framework_test_app.hpp"

namespace kelto::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// ---- start scripts ------------------------------------------------------------------

TEST_F(framework_test, StartScriptRunsBeforePageScriptsInTopFrameOnlyOnEveryLoad) {
  auto& t = test_app();
  // The page's first script and a same-origin frame both report what they saw.
  const std::string page =
      "<!doctype html><script>window.sawAtFirstScript = window.startRuns;</script>"
      "<iframe src='/start-frame.html'></iframe>";
  t.permitted.add("/start-a.html", page);
  t.permitted.add("/start-b.html", page);
  t.permitted.add("/start-frame.html",
                  "<!doctype html><script>parent.frameSaw = window.startRuns === undefined ? 'none' : 'ran';</script>");

  auto w = open_window("main", t.permitted.url("/start-a.html"), [](fw::window_builder& b) {
    fw::add_start_script(b, "window.startRuns = (window.startRuns || 0) + 1;");
  });
  for (const char* path : {"/start-a.html", "/start-b.html"}) {
    SCOPED_TRACE(path);
    if (std::string(path) != "/start-a.html") {
      ASSERT_TRUE(fw::navigate_window(w, *kelto::url::parse_url(t.permitted.url(path))));
    }
    ASSERT_TRUE(wait_loaded(w, t.permitted.url(path)));
    ASSERT_TRUE(run_until([&] { return call_page(w, "return window.frameSaw !== undefined;").value_or(false) == true; }));
    auto seen = call_page(w, "return [window.sawAtFirstScript, window.startRuns, window.frameSaw];");
    ASSERT_TRUE(seen) << seen.error().message;
    EXPECT_EQ(*seen, json::parse(R"([1, 1, "none"])"));
  }
}

// ---- navigation hook ------------------------------------------------------------------

TEST_F(framework_test, NavigationHookSeesSubframeAndAppLoadsAndCancels) {
  auto& t = test_app();
  t.permitted.add("/nav.html", "<!doctype html><title>nav</title><iframe src='/nav-frame.html'></iframe>");
  t.permitted.add("/nav-frame.html", "<!doctype html><p>frame");
  t.permitted.add("/nav-blocked.html", "<!doctype html><title>blocked</title>");
  std::vector<std::string> asked;
  auto w = open_window("main", t.permitted.url("/nav.html"), [&](fw::window_builder& b) {
    fw::set_navigation_hook(b, [&](const kelto::url::url& u) {
      asked.push_back(u.href());
      return u.pathname() != "/nav-blocked.html";
    });
  });
  ASSERT_TRUE(wait_loaded(w, t.permitted.url("/nav.html")));
  ASSERT_TRUE(run_until([&] { return asked.size() >= 2; }));
  EXPECT_EQ(asked[0], t.permitted.url("/nav.html"));  // the app's own first load
  EXPECT_EQ(asked[1], t.permitted.url("/nav-frame.html"));  // a frame inside the page

  // An app-initiated navigation that the hook cancels leaves the page alone.
  ASSERT_TRUE(fw::navigate_window(w, *kelto::url::parse_url(t.permitted.url("/nav-blocked.html"))));
  ASSERT_TRUE(run_until([&] { return asked.back() == t.permitted.url("/nav-blocked.html"); }));
  // A frame's cancelled navigation: the frame keeps its page.
  ASSERT_TRUE(call_page(w, "document.querySelector('iframe').src = '/nav-blocked.html';"));
  ASSERT_TRUE(run_until([&] { return std::count(asked.begin(), asked.end(), t.permitted.url("/nav-blocked.html")) == 2; }));
  // A later load shows that nothing else happened in between.
  ASSERT_TRUE(call_page(w, "location.href = '/nav-frame.html';"));
  ASSERT_TRUE(wait_loaded(w, t.permitted.url("/nav-frame.html")));
  for (const auto& r : t.permitted.requests()) EXPECT_EQ(r.find("nav-blocked"), std::string::npos) << r;
}

// ---- new windows --------------------------------------------------------------------------

struct popup_log {
  std::vector<std::string> asked;
  std::vector<fw::window_features> features;
  int count = 0;
};

void allow_popups(fw::window_builder& b, popup_log& log) {
  fw::set_new_window_hook(b, [&log](const kelto::url::url& u, fw::window_features f) {
    log.asked.push_back(u.href());
    if (u.pathname().find("deny") != std::string::npos) return fw::new_window_answer::deny();
    auto pb = fw::new_window_builder(test_app().app, "pop" + std::to_string(++log.count), "about:blank");
    fw::apply_window_features(pb, f);
    auto made = fw::build_window(std::move(pb));
    // A hook that changes its mind after building: the window must not linger.
    if (!made || u.pathname().find("regret") != std::string::npos) return fw::new_window_answer::deny();
    return fw::new_window_answer::create(*made);
  });
}

TEST_F(framework_test, NewWindowCreateKeepsOpenerAndDenyGivesNull) {
  auto& t = test_app();
  t.permitted.add("/opener.html", "<!doctype html><title>the opener</title>");
  t.permitted.add("/child.html", "<!doctype html><title>child</title>");
  popup_log log;
  auto w = open_window("main", t.permitted.url("/opener.html"), [&](fw::window_builder& b) { allow_popups(b, log); });
  ASSERT_TRUE(wait_loaded(w, t.permitted.url("/opener.html")));

  // Opened after an asynchronous step, when the page's own gesture is gone.
  auto opened = call_page(w, R"JS(
    await new Promise((r) => setTimeout(r, 10));
    window.child = window.open('/child.html');
    return window.child !== null;
  )JS");
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, true);
  ASSERT_EQ(log.asked, std::vector<std::string>{t.permitted.url("/child.html")});
  auto pop = fw::find_window(t.app, "pop1");
  ASSERT_TRUE(pop.has_value());
  ASSERT_TRUE(wait_loaded(*pop, t.permitted.url("/child.html")));
  EXPECT_TRUE(run_until([&] { return fw::testing::is_shown(*pop); }));
  auto opener = call_page(*pop, "return window.opener ? window.opener.document.title : null;");
  ASSERT_TRUE(opener) << opener.error().message;
  EXPECT_EQ(*opener, "the opener");

  auto denied = call_page(w, "return window.open('/deny.html') === null;");
  ASSERT_TRUE(denied);
  EXPECT_EQ(*denied, true);
  EXPECT_EQ(log.asked.back(), t.permitted.url("/deny.html"));
  EXPECT_FALSE(fw::find_window(t.app, "pop2").has_value());

  auto regretted = call_page(w, "return window.open('/regret.html') === null;");
  ASSERT_TRUE(regretted);
  EXPECT_EQ(*regretted, true);
  EXPECT_FALSE(fw::find_window(t.app, "pop2").has_value());
  EXPECT_EQ(fw::list_app_windows(t.app).size(), 2u);
}

TEST_F(framework_test, NewWindowGetsThePageSizeOnlyWhenBothNumbersAreGiven) {
  auto& t = test_app();
  t.permitted.add("/sizes.html", "<!doctype html><title>sizes</title>");
  popup_log log;
  auto w = open_window("main", t.permitted.url("/sizes.html"), [&](fw::window_builder& b) { allow_popups(b, log); });
  ASSERT_TRUE(wait_loaded(w, t.permitted.url("/sizes.html")));

  ASSERT_TRUE(call_page(w, "window.open('/blank.html', '', 'width=420,height=310'); return true;"));
  ASSERT_TRUE(run_until([&] { auto p = fw::find_window(t.app, "pop1"); return p && fw::testing::is_shown(*p); }));
  ASSERT_TRUE(call_page(w, "window.open('/blank.html', '', 'width=420'); return true;"));
  ASSERT_TRUE(run_until([&] { auto p = fw::find_window(t.app, "pop2"); return p && fw::testing::is_shown(*p); }));
  run_until([] { return false; }, 200ms);  // let the window manager settle the sizes

  auto sized = fw::inner_size(*fw::find_window(t.app, "pop1"));
  ASSERT_TRUE(sized);
  EXPECT_EQ(*sized, (fw::size{420, 310}));
  auto unsized = fw::inner_size(*fw::find_window(t.app, "pop2"));
  ASSERT_TRUE(unsized);
  EXPECT_EQ(*unsized, (fw::size{800, 600}));  // the framework's default
  // Regression: the size was given to the whole window, so the menu bar took
  // its height from the page's viewport.
  for (const auto& [label, expected] : {std::pair{"pop1", json::array({420, 310})}, std::pair{"pop2", json::array({800, 600})}}) {
    SCOPED_TRACE(label);
    auto p = *fw::find_window(t.app, label);
    ASSERT_TRUE(wait_loaded(p, t.permitted.url("/blank.html")));
    auto viewport = call_page(p, "return [innerWidth, innerHeight];");
    ASSERT_TRUE(viewport) << viewport.error().message;
    EXPECT_EQ(*viewport, expected);
  }
}

// The builder's sizes and set_inner_size are the web view's, below the menu bar.
TEST_F(framework_test, WindowSizesAreThePageViewport) {
  auto& t = test_app();
  t.permitted.add("/viewport.html", "<!doctype html><title>viewport</title>");
  auto w = open_window("main", t.permitted.url("/viewport.html"), [](fw::window_builder& b) {
    fw::set_window_size(b, 640, 480);
    fw::set_min_window_size(b, 600, 400);
  });
  ASSERT_TRUE(wait_loaded(w, t.permitted.url("/viewport.html")));
  const auto viewport = [&] { return call_page(w, "return [innerWidth, innerHeight];").value_or(json()); };
  const struct {
    const char* name;
    fw::size requested;  // by set_inner_size; none for the built size
    json expected;
  } cases[] = {
      {"built", {}, json::array({640, 480})},
      {"resized", {700, 520}, json::array({700, 520})},
      {"below the minimum", {500, 300}, json::array({600, 400})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.requested.width > 0) {
      ASSERT_TRUE(fw::set_inner_size(w, c.requested));
    }
    run_until([&] { return viewport() == c.expected; }, 5s);
    EXPECT_EQ(viewport(), c.expected);
    auto inner = fw::inner_size(w);
    ASSERT_TRUE(inner);
    EXPECT_EQ(json::array({inner->width, inner->height}), c.expected);
  }
}

TEST_F(framework_test, WindowWithoutNewWindowHookOpensNothing) {
  auto& t = test_app();
  t.permitted.add("/lonely.html", "<!doctype html><title>lonely</title>");
  auto w = open_window("main", t.permitted.url("/lonely.html"));
  ASSERT_TRUE(wait_loaded(w, t.permitted.url("/lonely.html")));
  auto r = call_page(w, "return window.open('/blank.html') === null;");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, true);
  EXPECT_EQ(fw::list_app_windows(t.app).size(), 1u);
}

// ---- a load that fails -------------------------------------------------------------------

// A loopback port that refuses connections until `serve` starts listening on
// it and answers one request with `page`.
class late_server {
 public:
  late_server() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    m_port = ntohs(a.sin_port);
  }
  ~late_server() {
    ::shutdown(m_fd, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    ::close(m_fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }
  void serve(std::string page) {
    ASSERT_EQ(::listen(m_fd, 4), 0);
    m_thread = std::thread([this, page = std::move(page)] {
      const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                 std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }

 private:
  int m_fd;
  std::uint16_t m_port = 0;
  std::thread m_thread;
};

// The engine shows its own error for a page it cannot reach; the page's
// reload (the menu's Reload runs location.reload()) then asks for that
// address again, rather than reloading the error page into a blank one.
TEST_F(framework_test, ReloadAfterAFailedLoadTriesTheAddressAgain) {
  late_server server;
  auto w = open_window("main", server.url());
  const auto shown = [&] { return call_page(w, "return document.body ? document.body.innerText : '';"); };
  ASSERT_TRUE(run_until([&] {
    auto text = shown();
    return text && text->get<std::string>().find("Connection refused") != std::string::npos;
  }, 20s));
  EXPECT_EQ(fw::window_url(w), server.url());

  server.serve("<!doctype html><title>back</title><p>reachable again");
  ASSERT_TRUE(fw::run_page_script(w, "location.reload()"));
  EXPECT_TRUE(run_until([&] { return shown().value_or("") == "reachable again"; }, 20s))
      << "the window shows " << fw::window_url(w) << ": " << shown().value_or("?");
}

// Polled while the window changes documents: a call that the old document
// takes along is given up soon and asked again.
constexpr auto poll_limit = 1s;

// The address of the page the window shows, once that page has loaded.
std::string settled_url(const fw::window& w) {
  auto state = call_page(w, "return document.readyState;", json::object(), poll_limit);
  return state && *state == "complete" ? fw::window_url(w) : std::string();
}

// The error page is a blank document with a text, which the view shows under
// the failed address.
bool shows_error_page(const fw::window& w, const std::string& failed) {
  auto page =
      call_page(w, "return [location.href, document.body ? document.body.innerText : ''];", json::object(), poll_limit);
  return page && (*page)[0] == "about:blank" && !(*page)[1].get<std::string>().empty() && settled_url(w) == failed;
}

// A navigation hook that lets every address through and writes each down in
// `asked`, in the order the window asked.
fw::navigation_hook allow_all_recording(std::vector<std::string>& asked) {
  return [&asked](const kelto::url::url& u) {
    asked.push_back(u.href());
    return true;
  };
}

// The failed load is asked for again, and that request meets the window's
// navigation hook like any other.
TEST_F(framework_test, ReloadAfterAFailedWebLoadPassesTheNavigationHookAgain) {
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    late_server refusing;  // never listens
    const std::string address = scheme + refusing.url().substr(refusing.url().find(':'));
    std::vector<std::string> asked;
    auto w = open_window("main", address, [&](fw::window_builder& b) {
      fw::set_navigation_hook(b, allow_all_recording(asked));
    });
    ASSERT_TRUE(run_until([&] { return shows_error_page(w, address); }, 20s));
    ASSERT_EQ(std::count(asked.begin(), asked.end(), address), 1);
    ASSERT_TRUE(fw::run_page_script(w, "location.reload()"));
    EXPECT_TRUE(run_until([&] { return std::count(asked.begin(), asked.end(), address) == 2; }, 20s));
    EXPECT_TRUE(run_until([&] { return shows_error_page(w, address); }, 20s));
    close_all_windows();
  }
}

// A redirect to an address that is no web address fails in the engine as
// well, and the error page stands in for that address. Regression: Reload
// then loaded it by hand, so a javascript: address ran in whatever document
// the window held, and a data: address became a page of the window.
TEST_F(framework_test, ReloadAfterARedirectToAnotherSchemeLoadsAndRunsNothing) {
  auto& t = test_app();
  t.permitted.add("/after-redirect.html", "<!doctype html><title>after</title>");
  const struct {
    const char* scheme;
    const char* target;
  } cases[] = {
      {"data", "data:text/html,<title>ran</title><script>document.title='ran'</script>"},
      {"javascript", "javascript:void(document.title='ran')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    const std::string name = c.scheme;
    // The page goes to another server, which answers with the redirect.
    t.other.add("/to-" + name, fixture_page{.body = "",
                                                    .content_type = "text/html",
                                                    .status = 302,
                                                    .headers = std::string("Location: ") + c.target + "\r\n"});
    t.permitted.add("/redirected-" + name + ".html",
                    "<!doctype html><title>host</title><script>location.href = '" + t.other.url("/to-" + name) + "';</script>");
    std::vector<std::string> asked;
    std::vector<std::string> titles;
    auto w = open_window("main", t.permitted.url("/redirected-" + name + ".html"), [&](fw::window_builder& b) {
      fw::set_navigation_hook(b, allow_all_recording(asked));
      fw::set_title_changed_hook(b, [&](const fw::window&, std::string title) { titles.push_back(std::move(title)); });
    });
    ASSERT_TRUE(run_until([&] { return shows_error_page(w, c.target); }, 20s)) << "the window shows " << fw::window_url(w);

    ASSERT_TRUE(fw::run_page_script(w, "location.reload()"));
    // The engine reloads its stand-in, a blank page.
    EXPECT_TRUE(run_until([&] { return settled_url(w) == "about:blank"; }, 20s))
        << "the window shows " << fw::window_url(w);
    // A page loaded after it: whatever the reload set going has had its turn.
    ASSERT_TRUE(fw::navigate_window(w, *kelto::url::parse_url(t.permitted.url("/after-redirect.html"))));
    ASSERT_TRUE(wait_loaded(w, t.permitted.url("/after-redirect.html")));
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "ran"), 0);
    for (const auto& a : asked) EXPECT_FALSE(a.starts_with(name + ":")) << a;
    close_all_windows();
  }
}

// A navigation decision names no frame. Regression: while a failed address
// was remembered, the reload of any frame loaded it into the window; the
// frames of the page whose load failed live on until the error page
// replaces that page.
TEST_F(framework_test, ReloadOfAFrameNeverLoadsTheFailedAddress) {
  auto& t = test_app();
  t.permitted.add("/reloading-frame.html", R"(<!doctype html><title>frames</title><iframe></iframe>
<script>
  const frame = document.querySelector('iframe');
  setInterval(() => frame.contentWindow.location.reload(), 0);
</script>)");
  late_server refusing;  // never listens
  std::vector<std::string> asked;
  auto w = open_window("main", t.permitted.url("/reloading-frame.html"), [&](fw::window_builder& b) {
    fw::set_navigation_hook(b, allow_all_recording(asked));
  });
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(wait_loaded(w, t.permitted.url("/reloading-frame.html")));
    ASSERT_TRUE(run_until([&] { return !asked.empty() && asked.back() == "about:blank"; }));  // the frame reloads
    ASSERT_TRUE(call_page(w, "location.href = '" + refusing.url() + "';"));
    ASSERT_TRUE(run_until([&] { return shows_error_page(w, refusing.url()); }, 20s));
    // A later load shows that nothing else happened in between.
    ASSERT_TRUE(fw::navigate_window(w, *kelto::url::parse_url(t.permitted.url("/reloading-frame.html"))));
    ASSERT_TRUE(wait_loaded(w, t.permitted.url("/reloading-frame.html")));
    ASSERT_EQ(std::count(asked.begin(), asked.end(), refusing.url()), round);
  }
}

// ---- titles --------------------------------------------------------------------------------

TEST_F(framework_test, TitleHookSeesEveryChange) {
  auto& t = test_app();
  t.permitted.add("/title.html", "<!doctype html><title>first</title>");
  std::vector<std::string> titles;
  auto w = open_window("main", t.permitted.url("/title.html"), [&](fw::window_builder& b) {
    fw::set_window_title(b, "Kelto");
    fw::set_title_changed_hook(b, [&](const fw::window& from, std::string title) {
      EXPECT_EQ(from.label(), "main");
      titles.push_back(std::move(title));
    });
  });
  ASSERT_TRUE(wait_loaded(w, t.permitted.url("/title.html")));
  ASSERT_TRUE(run_until([&] { return !titles.empty() && titles.back() == "first"; }));
  ASSERT_TRUE(call_page(w, R"JS(
    for (const t of ['second', 'third', 'fourth']) {
      document.title = t;
      await new Promise((r) => setTimeout(r, 5));
    }
  )JS"));
  ASSERT_TRUE(run_until([&] { return titles.back() == "fourth"; }));
  const std::vector<std::string> tail(titles.end() - 4, titles.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"first", "second", "third", "fourth"}));
}

// ---- asset scheme ----------------------------------------------------------------------------

TEST_F(framework_test, AssetSchemeServesTheTableAndCountsAsLocal) {
  const struct {
    const char* address;
    const char* title;
  } cases[] = {
      {"kelto://localhost/", "local index"},
      {"kelto://localhost/page", "local page"},
      {"kelto://localhost/no/such/page", "local index"},
      // Regression: a page named with its extension was served as bytes
      // (a download), not as a page.
      {"kelto://localhost/index.html", "local index"},
      {"kelto://localhost/page.html", "local page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto w = open_window("main", c.address);
    ASSERT_TRUE(wait_loaded(w, c.address));
    auto r = call_page(w, call_prelude + "return [document.title, await call('test_echo', {text: 'hi'})];");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, json::array({c.title, {{"ok", true}, {"value", "hi"}}}));
    close_all_windows();
  }
}

}  // namespace
}  // namespace kelto::test
