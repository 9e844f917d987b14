// Starts the application the way app_main does, but with the builder origin
// given as the first argument and a context of its own (identifier from the
// second argument). Prints "window <label>" for every window created, so the
// test can tell that none was. A third argument:
//   close      closes the main window as soon as it exists, which ends the run;
//   minimize   minimizes the main window once it has the focus and prints
//              "minimized", then prints "forward" when the window is back
//              and focused (a second start brings it forward).

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "framework/framework.hpp"
#include "kelto/app.hpp"

namespace {

using namespace std::chrono_literals;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Polls (through the framework, from a worker thread) until `holds`.
bool wait_for(const std::function<bool()>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (holds()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void minimize_then_watch(fw::window w) {
  const auto focused = [&] { return fw::is_window_focused(w).value_or(false); };
  const auto minimized = [&] { return fw::is_minimized(w).value_or(false); };
  if (!wait_for(focused)) return say("never focused");
  (void)fw::minimize_window(w);
  if (!wait_for(minimized)) return say("never minimized");
  say("minimized");
  say(wait_for([&] { return !minimized() && focused(); }) ? "forward" : "still minimized");
}

class window_reporter : public fw::plugin {
 public:
  explicit window_reporter(std::string mode) : m_mode(std::move(mode)) {}
  std::string name() const override { return "window-reporter"; }
  void on_window_created(const fw::window& w) override {
    say("window " + w.label());
    if (w.label() != "main") return;
    if (m_mode == "close") fw::post_to_event_loop(w.app(), [w] { (void)fw::close_window(w); });
    if (m_mode == "minimize") std::thread(minimize_then_watch, w).detach();
  }

 private:
  std::string m_mode;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  const std::string mode = argc == 4 ? argv[3] : "";
  fw::set_thread_name("main");
  auto settings = kelto::compiled_settings();
  settings.builder_origin = argv[1];

  fw::AppContext context;
  context.config.product_name = "Kelto";
  context.config.version = "0.1.0";
  context.config.identifier = argv[2];

  auto builder = fw::new_app_builder();
  kelto::configure_app(builder, settings);
  fw::add_plugin(builder, std::make_shared<window_reporter>(mode));
  auto app = fw::build_app(std::move(builder), std::move(context));
  if (!app) fw::fatal("Kelto could not start: " + kelto::debug_rendering(app.error()));
  fw::run_app(std::move(*app));
}
