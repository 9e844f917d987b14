// The application's behaviour that depends on which window is active, under
// Xvfb with openbox, with the desktop session's notification server (dunst):
// notify, the attention notice (on the test clock), the reload command and
// the second-start callback. RUN_SERIAL: focus and the notification server
// are shared by the whole desktop.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>

#include "app_harness.hpp"
#include "instance_socket.hpp"

namespace kelto::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// ---- the notification server -------------------------------------------------

std::string dunstctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/dunstctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_child(argv, 10s);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r.out;
}

struct shown {
  std::string title, body;
  friend bool operator==(const shown&, const shown&) = default;
  friend std::ostream& operator<<(std::ostream& o, const shown& s) { return o << "{" << s.title << " | " << s.body << "}"; }
};

// Every notification the server has shown and closed, by id.
std::vector<std::pair<int, shown>> history() {
  const auto h = json::parse(dunstctl({"history"}), nullptr, false);
  std::vector<std::pair<int, shown>> rows;
  if (h.is_object() && h.contains("data") && !h["data"].empty()) {
    for (const auto& n : h["data"][0])
      rows.push_back({n["id"]["data"].get<int>(), {n["summary"]["data"], n["body"]["data"]}});
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return rows;
}

// The server's history cannot be emptied; later notifications are told apart
// by their ids, which only grow.
class notification_log {
 public:
  notification_log() {
    dunstctl({"close-all"});
    for (const auto& [id, n] : history()) m_last_before = std::max(m_last_before, id);
  }

  // Everything shown since the log was made, oldest first, once at least
  // `count` have arrived (or after 20 s).
  std::vector<shown> wait_for(std::size_t count) const {
    std::vector<shown> out;
    poll([&] {
      out = since();
      return out.size() >= count;
    });
    return out;
  }

  // Shows a notification of the app's own as a marker and waits until the
  // server has it: the app hands its notifications to the server in order,
  // so what it sent before is in by then. Hands back what was shown since
  // the log was made.
  std::vector<shown> through_marker() {
    const shown marker{std::string(marker_title) + std::to_string(++m_markers), "marker"};
    EXPECT_TRUE(fw::show_notification(env().app, marker.title, marker.body));
    std::vector<shown> all;
    EXPECT_TRUE(poll([&] {
      all = since_with_markers();
      return std::find(all.begin(), all.end(), marker) != all.end();
    })) << "the marker notification never reached the server";
    return without_markers(all);
  }

  // Everything shown since the log was made, marker notifications left out.
  std::vector<shown> since() const { return without_markers(since_with_markers()); }

 private:
  static constexpr std::string_view marker_title = "log marker ";

  static std::vector<shown> without_markers(std::vector<shown> all) {
    std::erase_if(all, [](const shown& n) { return n.title.starts_with(marker_title); });
    return all;
  }

  std::vector<shown> since_with_markers() const {
    dunstctl({"close-all"});
    std::vector<shown> out;
    for (auto& [id, n] : history())
      if (id > m_last_before) out.push_back(std::move(n));
    return out;
  }

  // Runs the loop until `done` holds (looking every 100 ms) or 20 s pass.
  static bool poll(const std::function<bool()>& done) {
    auto last_poll = std::chrono::steady_clock::now() - 1s;
    return run_until(
        [&] {
          if (std::chrono::steady_clock::now() - last_poll < 100ms) return false;
          last_poll = std::chrono::steady_clock::now();
          return done();
        },
        20s);
  }

  int m_last_before = 0;
  int m_markers = 0;
};

// ---- focus ------------------------------------------------------------------------

bool focused(const fw::window& w) {
  auto f = fw::is_window_focused(w);
  return f && *f;
}

void bring_forward(const fw::window& w) {
  (void)fw::unminimize_window(w);
  (void)fw::show_window(w);
  (void)fw::focus_window(w);
  ASSERT_TRUE(run_until([&] { return focused(w); }, 10s)) << w.label() << " never became active";
}

// Puts every app window in the background (minimised).
void background_all() {
  for (const auto& w : fw::list_app_windows(env().app)) (void)fw::minimize_window(w);
  ASSERT_TRUE(run_until(
      [] {
        for (const auto& w : fw::list_app_windows(env().app))
          if (focused(w)) return false;
        return true;
      },
      10s))
      << "an app window stayed active";
}

fw::window open_pop_up() {
  in_page(window_named("main"), "document.getElementById('pop-a').click(); return null;");
  EXPECT_TRUE(run_until([] { return fw::find_window(env().app, "pop1").has_value(); }, 10s));
  auto pop = window_named("pop1");
  EXPECT_TRUE(wait_loaded(pop, env().builder.url("/preview?n=1")));
  return pop;
}

const json fulfilled_null = {{"ok", true}, {"value", nullptr}};

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// ---- notify -------------------------------------------------------------------------

TEST_F(AppTest, NotifyRaisesOnlyWhileNoAppWindowIsActive) {
  auto main = window_named("main");
  auto pop = open_pop_up();
  bring_forward(pop);
  notification_log log;

  // A pop-up is active: nothing, although the page that asks is in main.
  EXPECT_EQ(invoke_from(main, "notify", {{"title", "while a pop-up is active"}, {"body", "x"}}), fulfilled_null);
  EXPECT_EQ(invoke_from(main, "notify", {{"title", "without body"}}),
            (json{{"ok", false},
                  {"type", "string"},
                  {"error", "invalid args `body` for command `notify`: command notify missing required key body"}}));

  background_all();
  const std::string emoji = "\xF0\x9F\x98\x80";
  EXPECT_EQ(invoke_from(main, "notify", {{"title", repeat("t", 81)}, {"body", repeat("b", 241)}}), fulfilled_null);
  EXPECT_EQ(invoke_from(pop, "notify", {{"title", repeat(emoji, 80)}, {"body", ""}}), fulfilled_null);

  EXPECT_EQ(log.wait_for(2), (std::vector<shown>{{repeat("t", 80), repeat("b", 240)}, {repeat(emoji, 80), ""}}));
}

// ---- attention notice ------------------------------------------------------------------

TEST_F(AppTest, AttentionNoticeAtMostEvery121SecondsWhileMainIsInTheBackground) {
  auto& e = env();
  auto main = window_named("main");
  auto pop = open_pop_up();
  background_all();
  notification_log log;

  const shown notice{"Kelto needs your answer", "Your AI asked a question about your site."};
  const std::string ask = "\xE2\x97\x8F Your answer needed";
  const auto set_title = [&](const fw::window& w, const std::string& t) {
    ASSERT_TRUE(fw::testing::call_page(w, "document.title = args.t; return null;", {{"t", t}}));
  };
  // Ends a step begun when the clock had been read `from` times. Main's
  // title changes reach the app in order, so a marker question set after
  // the step's titles, which reaches the clock (main is in the background)
  // without raising a notice (one was raised less than 121 s before), tells
  // when the step's titles have been handled; a marker notification then
  // tells when their notices would be at the server. By then the step must
  // have read the clock `reads` times, and `raised` notices must have been
  // shown in all. Each notice is closed once seen: the server would stack an
  // identical one onto a notice still on screen.
  int markers = 0;
  const auto step_ends = [&](int from, int reads, std::size_t raised) {
    set_title(main, ask + " (marker " + std::to_string(++markers) + ")");
    ASSERT_TRUE(run_until([&] { return e.clock_reads >= from + reads + 1; }, 10s));
    EXPECT_EQ(log.through_marker(), std::vector<shown>(raised, notice));
    EXPECT_EQ(e.clock_reads, from + reads + 1);
  };
  // Sets main's title to `t` and ends the step.
  const auto title = [&](const std::string& t, int reads, std::size_t raised) {
    SCOPED_TRACE(t);
    const int from = e.clock_reads;
    set_title(main, t);
    step_ends(from, reads, raised);
  };

  title(ask, 1, 1);  // the first of the run: at once
  e.advance(120500ms);
  title(ask + " (2)", 1, 1);  // 120.5 s later: nothing
  e.advance(500ms);
  title(ask + " (3)", 1, 2);  // 121 s after the first: the second notice
  title("Your answer needed", 0, 2);
  title("\xE2\x97\x8F your answer needed", 0, 2);

  // Main active: its question reads nothing and the instant stays, so the
  // pop-up's turn in front, 300 s on, gives the third notice.
  e.advance(300s);
  const int from = e.clock_reads;
  bring_forward(main);
  set_title(main, ask + " (4)");
  bring_forward(pop);  // only main's focus counts
  set_title(main, ask + " (5)");
  step_ends(from, 1, 3);
}

// Only the main window carries the title watcher: a pop-up's question
// raises no notice and leaves the notice's instant alone. Main's question
// right after it is the marker that the pop-up's title has been handled.
TEST_F(AppTest, PopUpTitlesRaiseNoAttentionNotice) {
  auto& e = env();
  auto main = window_named("main");
  auto pop = open_pop_up();
  background_all();
  notification_log log;

  const shown notice{"Kelto needs your answer", "Your AI asked a question about your site."};
  const std::string ask = "\xE2\x97\x8F Your answer needed";
  const auto set_title = [](const fw::window& w, const std::string& t) {
    ASSERT_TRUE(fw::testing::call_page(w, "document.title = args.t; return null;", {{"t", t}}));
  };
  const int reads = e.clock_reads;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    set_title(pop, ask + " (pop-up " + std::to_string(round) + ")");
    set_title(main, ask + " (main " + std::to_string(round) + ")");
    ASSERT_TRUE(run_until([&] { return e.clock_reads >= reads + round; }, 10s));
    // Main's notice is in; a marker notification shows when one of the
    // pop-up's would be too.
    EXPECT_EQ(log.through_marker(), std::vector<shown>(round, notice));
    EXPECT_EQ(e.clock_reads, reads + round);
    e.advance(121s);
  }
}

// ---- reload ----------------------------------------------------------------------------

TEST_F(AppTest, ReloadReachesTheActiveWindowElseMain) {
  auto& e = env();
  auto main = window_named("main");
  auto pop = open_pop_up();
  const std::string pop_page = "/preview?n=1";
  bring_forward(pop);
  auto pop_loads = requests_for(e.builder, pop_page);
  auto main_loads = requests_for(e.builder, "/");

  // The real shortcut, pressed while the pop-up is active.
  auto key = run_child({"/usr/bin/xdotool", "key", "ctrl+r"});
  ASSERT_EQ(key.exit_status, 0) << key.err;
  EXPECT_TRUE(run_until([&] { return requests_for(e.builder, pop_page) == pop_loads + 1; }, 10s));
  settle();
  EXPECT_EQ(requests_for(e.builder, "/"), main_loads);
  pop_loads = requests_for(e.builder, pop_page);

  // No app window active: main.
  background_all();
  fw::activate_menu_item(e.app, "reload");
  EXPECT_TRUE(run_until([&] { return requests_for(e.builder, "/") == main_loads + 1; }, 10s));
  settle();
  EXPECT_EQ(requests_for(e.builder, pop_page), pop_loads);

  // Main closed and the pop-up in the background: nothing.
  ASSERT_TRUE(fw::close_window(main));
  ASSERT_TRUE(run_until([&] { return !fw::find_window(e.app, "main").has_value(); }, 10s));
  ASSERT_FALSE(focused(pop));
  fw::activate_menu_item(e.app, "reload");
  // Another item of the menu as the marker: the app handles menu events in
  // order, so once its address is out, a reload would have been asked for.
  fw::activate_menu_item(e.app, "web");
  EXPECT_EQ(e.browser.take(1), std::vector<std::string>{e.builder_origin()});
  settle();
  EXPECT_EQ(requests_for(e.builder, pop_page), pop_loads);
}

// ---- second start ----------------------------------------------------------------------

TEST_F(AppTest, SecondStartBringsMainForward) {
  auto main = window_named("main");
  background_all();
  ASSERT_TRUE(run_until([&] { return fw::is_minimized(main).value_or(false); }, 10s));

  // What a second start sends: working directory, two zero bytes, arguments.
  const std::string path = instance_socket_path(env().identifier);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  const std::string message("/somewhere\0\0--flag", 18);
  ASSERT_EQ(::write(fd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
  ::close(fd);

  EXPECT_TRUE(run_until([&] { return focused(main) && !fw::is_minimized(main).value_or(true); }, 10s));
}

}  // namespace
}  // namespace kelto::test
