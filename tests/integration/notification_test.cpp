// Notifications against the desktop session's real notification server
// (dunst): what show_notification delivers, and the page's window.Notification
// as the facility's script replaces it. dunst is shared by the session, so
// these tests run alone (RUN_SERIAL) and find their notifications by a token.

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "menu_harness.hpp"

namespace {

using kelto_test::build_test_app;
using kelto_test::make_context;
using kelto_test::pump_until;

std::optional<std::string> run_dunstctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"dunstctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  gchar* out = nullptr;
  gint status = -1;
  if (!g_spawn_sync(nullptr, raw.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
                    &out, nullptr, &status, nullptr)) {
    return std::nullopt;
  }
  std::string text = out ? out : "";
  g_free(out);
  if (!g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
  return text;
}

struct received {
  std::string app_name;
  std::string summary;
  std::string body;
  std::string message;  // what dunst shows: its format filled in, as Pango markup
};

// Closes what dunst shows, so it moves to the history, and reads the history.
std::vector<received> server_history() {
  (void)run_dunstctl({"close-all"});
  std::vector<received> out;
  auto text = run_dunstctl({"history"});
  if (!text) return out;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.contains("data")) return out;
  for (const auto& group : doc["data"]) {
    for (const auto& n : group) {
      const auto field = [&](const char* key) {
        return n.contains(key) && n[key].contains("data") && n[key]["data"].is_string()
                   ? n[key]["data"].get<std::string>()
                   : std::string();
      };
      out.push_back({field("appname"), field("summary"), field("body"), field("message")});
    }
  }
  return out;
}

std::optional<received> find_received(const std::string& token) {
  // Each look starts two processes; a few looks a second are plenty.
  static auto last = std::chrono::steady_clock::time_point{};
  const auto now = std::chrono::steady_clock::now();
  if (now - last < std::chrono::milliseconds(100)) g_usleep(100000);
  last = std::chrono::steady_clock::now();
  for (const auto& r : server_history()) {
    if (r.summary.find(token) != std::string::npos || r.body.find(token) != std::string::npos) return r;
  }
  return std::nullopt;
}

std::string unique_token(const char* what) {
  return std::string(what) + "-" + std::to_string(getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

class Notification : public testing::Test {
 protected:
  kelto::test::private_dirs home;
};

TEST_F(Notification, ShowReachesTheServerUnderTheProductName) {
  ASSERT_TRUE(run_dunstctl({"count"})) << "needs the session's notification server";
  auto t = build_test_app(make_context("Kelto Test"), {fw::notification_plugin()});
  const std::string title = unique_token("title");
  const std::string body = "Body with <b>text</b> & ünïcode";
  auto r = fw::show_notification(t.handle, title, body);
  ASSERT_TRUE(r) << r.error().message;

  std::optional<received> seen;
  ASSERT_TRUE(pump_until([&] { return (seen = find_received(title)).has_value(); }));
  EXPECT_EQ(seen->summary, title);
  EXPECT_EQ(seen->app_name, "Kelto Test");
  EXPECT_NE(seen->body.find("ünïcode"), std::string::npos) << seen->body;
}

// The text a user sees of Pango markup, or nullopt when it is not markup
// that Pango reads (dunst then shows something other than the text).
std::optional<std::string> shown_text(const std::string& markup) {
  gchar* text = nullptr;
  if (!pango_parse_markup(markup.c_str(), -1, 0, nullptr, &text, nullptr, nullptr)) return std::nullopt;
  std::string out = text;
  g_free(text);
  return out;
}

// dunst reads bodies as markup (it says so among its capabilities), and
// shows the summary in bold above the body: a body is shown as the text
// the app was given, whatever characters of markup it holds.
TEST_F(Notification, TheServerShowsTheBodyAsTheTextGiven) {
  auto t = build_test_app(make_context("Kelto Test"), {fw::notification_plugin()});
  const std::vector<std::string> bodies = {
      "3 < 4 & 5 > 2",
      "Save 50% on <domains> & hosting",
      R"(<a href="https://outside.invalid/">a link</a> and <b>bold</b>)",
      R"(quotes " and ' and an entity &amp; as written)",
      "plain text, ünïcode",
  };
  std::vector<std::string> titles;
  for (const auto& body : bodies) {
    titles.push_back(unique_token("markup"));
    ASSERT_TRUE(fw::show_notification(t.handle, titles.back(), body));
  }
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    std::optional<received> seen;
    ASSERT_TRUE(pump_until([&] { return (seen = find_received(titles[i])).has_value(); })) << bodies[i];
    EXPECT_EQ(shown_text(seen->message), titles[i] + "\n" + bodies[i]) << seen->message;
  }
}

TEST_F(Notification, ShowReturnsWithoutWaitingForTheServer) {
  // A notification sent from a thread other than the loop's also arrives,
  // and the call never touches the loop.
  auto t = build_test_app(make_context("Kelto Test"), {fw::notification_plugin()});
  const std::string title = unique_token("thread");
  bool ok = false;
  std::thread worker([&] { ok = fw::show_notification(t.handle, title, "from a thread").has_value(); });
  worker.join();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(pump_until([&] { return find_received(title).has_value(); }));
}

TEST(NotificationPlugin, NamesItselfAndAddsOnePageScript) {
  auto p = fw::notification_plugin();
  EXPECT_EQ(p->name(), "notification");
  ASSERT_EQ(p->page_scripts().size(), 1u);
}

// The page reports what it saw in its title once its calls have settled.
constexpr const char* probe_page = R"html(<!doctype html><title>loading</title><script>
const seen = [];
function finish(last) {
  seen.push(last);
  seen.push('permission=' + Notification.permission);
  document.title = 'done ' + seen.join(',');
}
function probe() {
  // With the query granted, wait for its answer before the first look.
  if (WAIT_FOR_ANSWER && Notification.permission === 'default') return setTimeout(probe, 10);
  seen.push('permission=' + Notification.permission);
  try { new Notification(TOKEN, { body: 'page body' }); seen.push('constructed'); }
  catch (e) { seen.push('threw ' + e); }
  Notification.requestPermission().then(p => finish('resolved ' + p), () => finish('rejected'));
}
window.addEventListener('load', probe);
</script>)html";

std::string probe(const std::string& token, bool wait_for_answer) {
  return "<script>const TOKEN = '" + token + "', WAIT_FOR_ANSWER = " + (wait_for_answer ? "true" : "false") +
         ";</script>" + probe_page;
}

TEST_F(Notification, PageNotificationsAreRefusedShowNothingAndStayDefault) {
  const std::string token = unique_token("page");
  // A handler that shows the page's notification (its title is the token),
  // as the app's handler shows what notify asks for: a call that got past
  // the permission tables would reach the server.
  std::vector<std::string> commands;
  auto t = build_test_app(make_context("Kelto Test", {{"/page", probe(token, false)}}),
                          {fw::notification_plugin()}, {}, [&](fw::command_invocation& call) {
                            commands.push_back(fw::command_name(call));
                            if (commands.back() == "plugin:notification|notify")
                              (void)fw::show_notification(fw::command_app_handle(call), token, "page body");
                            fw::resolve_command(call, nullptr);
                            return true;
                          });
  std::vector<std::string> titles;
  kelto_test::open_window(t.handle, "main", std::string(fw::asset_origin) + "/page", &titles);
  ASSERT_TRUE(pump_until([&] { return !titles.empty() && titles.back().starts_with("done "); })) << (titles.empty() ? "no title" : titles.back());
  // The engine's own interface would resolve requestPermission(); the
  // replacement's refused command rejects it.
  EXPECT_EQ(titles.back(), "done permission=default,constructed,rejected,permission=default");
  // A notification of the app's own as the marker: the facility delivers in
  // order, so once it has reached the server, a notification the page's
  // calls had let through would have too.
  const std::string marker = unique_token("marker");
  ASSERT_TRUE(fw::show_notification(t.handle, marker, "marker"));
  ASSERT_TRUE(pump_until([&] { return find_received(marker).has_value(); }));
  EXPECT_FALSE(find_received(token).has_value());
  EXPECT_TRUE(commands.empty());
}

TEST_F(Notification, PageScriptCallsTheFacilitysCommands) {
  // Granted here (the application grants none of them) so the calls can be
  // seen: the load-time query, the construction and the permission request.
  fw::RuntimeAuthority authority;
  for (const char* c : {"plugin:notification|is_permission_granted", "plugin:notification|notify",
                        "plugin:notification|request_permission"}) {
    kelto_test::grant_local(authority, c);
  }
  std::vector<std::string> commands;
  auto t = build_test_app(make_context("Kelto Test", {{"/page", probe("granted", true)}}, std::move(authority)),
                          {fw::notification_plugin()}, {}, [&](fw::command_invocation& call) {
                            const auto& name = fw::command_name(call);
                            commands.push_back(name);
                            if (name == "plugin:notification|is_permission_granted") {
                              fw::resolve_command(call, true);
                            } else if (name == "plugin:notification|request_permission") {
                              fw::resolve_command(call, "granted");
                            } else {
                              fw::resolve_command(call, nullptr);
                            }
                            return true;
                          });
  std::vector<std::string> titles;
  kelto_test::open_window(t.handle, "main", std::string(fw::asset_origin) + "/page", &titles);
  ASSERT_TRUE(pump_until([&] { return !titles.empty() && titles.back().starts_with("done "); })) << (titles.empty() ? "no title" : titles.back());
  EXPECT_EQ(titles.back(), "done permission=granted,constructed,resolved granted,permission=granted");
  EXPECT_EQ(commands, (std::vector<std::string>{"plugin:notification|is_permission_granted",
                                                "plugin:notification|notify",
                                                "plugin:notification|request_permission"}));
}

}  // namespace
