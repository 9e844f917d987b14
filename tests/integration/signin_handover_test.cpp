// The hand-over into a real window labelled `main`, through the framework,
// under Xvfb: a POST to the sign-in server sends the window to the builder
// origin with the secret and brings it forward.
#include <gtest/gtest.h>

#include <regex>

#include "event_loop.hpp"
#include "fixture_server.hpp"
#include "framework/framework.hpp"
#include "kelto/build_settings.hpp"
#include "kelto/app/signin.hpp"
#include "masking.hpp"
#include "private_dirs.hpp"
#include "signin_support.hpp"
#include "test_app.hpp"

namespace {

using namespace signin_test;
using namespace std::chrono_literals;

struct handover_app {
  kelto::test::private_dirs dirs;
  kelto::test::fixture_server builder;  // stands in for the builder origin
  fw::app_handle app;
};

handover_app& test_app() {
  static handover_app* t = [] {
    auto* made = new handover_app;
    made->builder.add("/", "<!doctype html><title>builder</title><p>signed in here");
    made->builder.add("/start.html", "<!doctype html><title>start</title><p>before sign-in");
    made->builder.add("/other.html", "<!doctype html><title>other</title><p>another window");
    fw::AppContext ctx;
    ctx.config.product_name = "Kelto Test";
    ctx.config.identifier = "ai.kelto.signin-test";
    made->app = kelto::test::start_test_app(std::move(ctx));
    return made;
  }();
  return *t;
}

fw::window open_window(const std::string& label, const std::string& address,
                       const std::function<void(fw::window_builder&)>& configure = {}) {
  auto b = fw::new_window_builder(test_app().app, label, address);
  fw::set_window_size(b, 400, 300);
  if (configure) configure(b);
  return kelto::test::build_test_window(std::move(b));
}

// The window's page address once its document has finished loading; "" while
// it is still loading. A script sent while a navigation replaces the page is
// lost, so each try waits only briefly.
std::string loaded_address(const fw::window& w) {
  auto r = fw::testing::call_page(w, "return location.href + ' ' + document.readyState;", nlohmann::json::object(), 500ms);
  if (!r || !r->is_string()) return {};
  const std::string text = *r;
  return text.ends_with(" complete") ? text.substr(0, text.size() - 9) : std::string();
}

bool focused(const fw::window& w) {
  auto f = fw::is_window_focused(w);
  return f && *f;
}
bool minimized(const fw::window& w) {
  auto m = fw::is_minimized(w);
  return m && *m;
}

std::string post_secret(const std::string& token, const std::string& secret) {
  return "POST /token?st=" + token + " HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(secret.size()) + "\r\n\r\n" + secret;
}

class SigninHandOverWindow : public testing::Test {
 protected:
  void SetUp() override { test_app(); }
  void TearDown() override {
    kelto::test::close_all_windows(test_app().app);
  }
};

TEST_F(SigninHandOverWindow, MainWindowOpensTheBuilderOriginWithTheSecretAndComesForward) {
  auto& t = test_app();
  const fw::window main = open_window("main", t.builder.url("/start.html"));
  ASSERT_TRUE(kelto::test::run_until([&] { return loaded_address(main) == t.builder.url("/start.html"); }));
  const fw::window other = open_window("other", t.builder.url("/other.html"));
  ASSERT_TRUE(kelto::test::run_until([&] { return loaded_address(other) == t.builder.url("/other.html"); }));
  ASSERT_TRUE(kelto::test::run_until([&] { return focused(other); }));
  ASSERT_TRUE(fw::minimize_window(main));
  ASSERT_TRUE(kelto::test::run_until([&] { return minimized(main); }));

  auto s = start_recording_server([&](signin::server_options& o) {
    o.request.builder_origin = t.builder.origin();
    o.request.hand_over = kelto::signin::main_window_hand_over(fw::clone_app_handle(t.app));
  });
  ASSERT_NE(s.port, 0);

  // The event loop does not run during the request: "ok" comes once the
  // hand-over is queued, before the window has changed.
  EXPECT_EQ(round_trip(s.port, post_secret(s.token, "\r\n sec-RET_1.x \r\n")).bytes, ok);
  EXPECT_EQ(fw::window_url(main), t.builder.url("/start.html"));

  const std::regex handed(std::regex_replace(t.builder.origin(), std::regex("[.]"), "\\.") +
                          "/\\?signin=([0-9]+)#s=sec-RET_1\\.x");
  EXPECT_TRUE(kelto::test::run_until([&] {
    return std::regex_match(fw::window_url(main), handed) && !minimized(main) && focused(main) &&
           std::regex_match(loaded_address(main), handed);
  }));
  EXPECT_TRUE(std::regex_match(loaded_address(main), handed)) << fw::window_url(main);
  EXPECT_FALSE(minimized(main));
  EXPECT_TRUE(focused(main));
  EXPECT_FALSE(focused(other));
  auto visible = fw::is_visible(main);
  EXPECT_TRUE(visible && *visible);

  // Behind another window but not minimized, main is brought to the front too.
  ASSERT_TRUE(fw::focus_window(other));
  ASSERT_TRUE(kelto::test::run_until([&] { return focused(other); }));
  EXPECT_EQ(round_trip(s.port, post_secret(s.token, "second")).bytes, ok);
  const std::regex again(std::regex_replace(t.builder.origin(), std::regex("[.]"), "\\.") +
                         "/\\?signin=([0-9]+)#s=second");
  EXPECT_TRUE(kelto::test::run_until([&] {
    return std::regex_match(fw::window_url(main), again) && focused(main) && std::regex_match(loaded_address(main), again);
  }));
  EXPECT_TRUE(focused(main));

  // The builder site saw the query; the secret stays in the fragment.
  const auto seen = t.builder.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::regex_match(seen.back(), std::regex("/\\?signin=[0-9]+"))) << seen.back();
}

TEST_F(SigninHandOverWindow, WithoutMainTheAnswerIsOkAndNoWindowChanges) {
  auto& t = test_app();
  const fw::window other = open_window("other", t.builder.url("/other.html"));
  ASSERT_TRUE(kelto::test::run_until([&] { return loaded_address(other) == t.builder.url("/other.html"); }));

  auto s = start_recording_server([&](signin::server_options& o) {
    o.request.builder_origin = t.builder.origin();
    o.request.hand_over = kelto::signin::main_window_hand_over(fw::clone_app_handle(t.app));
  });
  ASSERT_NE(s.port, 0);
  EXPECT_EQ(round_trip(s.port, post_secret(s.token, "abc")).bytes, ok);
  // The hand-over was queued before "ok" was written; let it run.
  kelto::test::run_pending();
  kelto::test::run_until([] { return false; }, 100ms);
  EXPECT_EQ(loaded_address(other), t.builder.url("/other.html"));
  EXPECT_EQ(fw::list_app_windows(t.app).size(), 1u);
  EXPECT_FALSE(fw::find_window(t.app, "main"));
}

// The application's own entry hands over to the builder origin it is given
// (the app's settings record), not to one it reads elsewhere: here the
// fixture's loopback origin, which the compiled-in one never is.
TEST_F(SigninHandOverWindow, StartSigninServerHandsOverToTheGivenBuilderOrigin) {
  auto& t = test_app();
  auto asked = std::make_shared<std::vector<std::string>>();
  const fw::window main = open_window("main", t.builder.url("/start.html"), [&](fw::window_builder& b) {
    fw::set_navigation_hook(b, [asked](const kelto::url::url& u) {
      asked->push_back(u.href());
      return u.host == "127.0.0.1";
    });
  });
  ASSERT_TRUE(kelto::test::run_until([&] { return loaded_address(main) == t.builder.url("/start.html"); }));

  auto origin = kelto::url::parse_url(t.builder.url("/"));
  ASSERT_TRUE(origin);
  ASSERT_NE(origin->origin(), kelto::url::parse_url(kelto::settings::builder_origin)->origin());
  const std::string callback = kelto::start_signin_server(t.app, origin->origin());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(callback, m, std::regex("http://127\\.0\\.0\\.1:([1-9][0-9]*)/cb\\?st=([A-Za-z0-9]{24})")))
      << kelto::test::masked(callback);
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
  EXPECT_EQ(round_trip(port, post_secret(m[2].str(), "s3cr3t")).bytes, ok);

  const std::string prefix = origin->origin() + "/?signin=";
  const auto handed = [&] {
    for (const auto& a : *asked)
      if (a.starts_with(prefix) && a.ends_with("#s=s3cr3t")) return true;
    return false;
  };
  EXPECT_TRUE(kelto::test::run_until(handed));
}

}  // namespace
