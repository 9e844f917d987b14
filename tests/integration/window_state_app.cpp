// A minimal application with the window-geometry facility and one window
// `main` (built at 640 x 480), driven by a list of steps, for tests that run
// it more than once against the same config folder.
//
//   window_state_app IDENTIFIER STEP...
//
// Steps (each waits until the window manager has carried it out, then prints
// one line "<step> ok" or "<step> got <actual>"):
//   move X Y | size W H | maximize | fullscreen
//   expect-size W H | expect-position X Y | expect-maximized 0|1 | expect-fullscreen 0|1
//   expect-hidden-at-creation   the window was not yet shown when the
//                    facilities were told of it
//   print            prints the geometry (and the first monitor's size) as one
//                    JSON line
//   quit             ends the run as the Quit command does
//   close            closes the window (the last one: the run ends)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/framework.hpp"

namespace {

using namespace std::chrono_literals;

// The window manager works asynchronously; give it this long per step.
constexpr auto step_limit = 10s;

// Whether the window was already on screen when the facilities were told of
// it (before the window-state facility restored it).
std::atomic<bool> g_shown_at_creation{false};

// The last move and resize reported to the facilities (registered before
// the window-state facility, so it sees each event just before it does).
std::mutex g_events_lock;
fw::position g_reported_position{-1, -1};
fw::size g_reported_size;

class event_watch final : public fw::plugin {
 public:
  std::string name() const override { return "event-watch"; }
  void on_window_created(const fw::window& w) override { g_shown_at_creation = fw::is_visible(w).value_or(true); }
  void on_window_event(const fw::window&, const fw::window_event& e) override {
    std::lock_guard lock(g_events_lock);
    if (e.kind == fw::window_event_kind::moved) g_reported_position = e.new_position;
    if (e.kind == fw::window_event_kind::resized) g_reported_size = e.new_size;
  }
};

bool reported(fw::position p) {
  std::lock_guard lock(g_events_lock);
  return g_reported_position == p;
}
bool reported(fw::size s) {
  std::lock_guard lock(g_events_lock);
  return g_reported_size == s;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string describe(const fw::window& w) {
  nlohmann::json j;
  if (auto s = fw::inner_size(w)) j["size"] = {s->width, s->height};
  if (auto p = fw::outer_position(w)) j["position"] = {p->x, p->y};
  if (auto m = fw::is_maximized(w)) j["maximized"] = *m;
  if (auto f = fw::is_fullscreen(w)) j["fullscreen"] = *f;
  if (const auto screens = fw::list_monitors(w.app()); !screens.empty()) {
    j["screen"] = {screens.front().extent.width, screens.front().extent.height};
  }
  return j.dump();
}

// Polls the window (through the framework, from this worker thread) until
// `holds` is true or the limit passes.
bool wait_for(const std::function<bool()>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + step_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (holds()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return holds();
}

void report(const std::string& step, const fw::window& w, const std::function<bool()>& holds) {
  say(step + (wait_for(holds) ? " ok" : " got " + describe(w)));
}

void drive(const fw::app_handle& app, std::vector<std::string> steps) {
  const fw::window w(app, "main");
  const auto number = [&](std::size_t i) { return i < steps.size() ? std::atol(steps[i].c_str()) : 0L; };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string& step = steps[i];
    if (step == "move" || step == "expect-position") {
      const fw::position p{static_cast<std::int32_t>(number(i + 1)), static_cast<std::int32_t>(number(i + 2))};
      i += 2;
      if (step == "move") (void)fw::set_outer_position(w, p);
      // A move is done when the facilities have been told of it, as a
      // user's move always is before their next action.
      report(step, w, [&] { return fw::outer_position(w).value_or(fw::position{-1, -1}) == p && reported(p); });
    } else if (step == "size" || step == "expect-size") {
      const fw::size s{static_cast<std::uint32_t>(number(i + 1)), static_cast<std::uint32_t>(number(i + 2))};
      i += 2;
      if (step == "size") (void)fw::set_inner_size(w, s);
      report(step, w, [&] { return fw::inner_size(w).value_or(fw::size{}) == s && reported(s); });
    } else if (step == "maximize") {
      (void)fw::maximize_window(w);
      report(step, w, [&] { return fw::is_maximized(w).value_or(false); });
    } else if (step == "fullscreen") {
      (void)fw::set_fullscreen(w, true);
      report(step, w, [&] { return fw::is_fullscreen(w).value_or(false); });
    } else if (step == "expect-maximized" || step == "expect-fullscreen") {
      const bool want = number(++i) != 0;
      const auto query = step == "expect-maximized" ? fw::is_maximized : fw::is_fullscreen;
      report(step, w, [&] { return query(w).value_or(!want) == want; });
    } else if (step == "expect-hidden-at-creation") {
      say(step + (g_shown_at_creation.load() ? " got shown" : " ok"));
    } else if (step == "print") {
      say(describe(w));
    } else if (step == "quit") {
      fw::request_exit(app);
    } else if (step == "close") {
      (void)fw::close_window(w);
    } else {
      say("unknown step " + step);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  fw::set_thread_name("main");
  std::vector<std::string> steps(argv + 2, argv + argc);
  auto builder = fw::new_app_builder();
  fw::add_plugin(builder, std::make_shared<event_watch>());
  fw::add_plugin(builder, fw::window_state_plugin());
  fw::set_setup_hook(builder, [steps](const fw::app_handle& app) -> fw::result<void> {
    auto b = fw::new_window_builder(app, "main", "about:blank");
    fw::set_window_size(b, 640, 480);
    auto w = fw::build_window(std::move(b));
    if (!w) return kelto::unexpected(w.error());
    std::thread(drive, fw::clone_app_handle(app), steps).detach();
    return {};
  });

  fw::AppContext context;
  context.config.product_name = "Kelto";
  context.config.identifier = argv[1];
  auto built = fw::build_app(std::move(builder), std::move(context));
  if (!built) {
    std::fprintf(stderr, "build failed: %s\n", built.error().message.c_str());
    return 2;
  }
  fw::run_app(std::move(*built));
}
