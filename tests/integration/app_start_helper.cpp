// Starts the application the way app_main does, but with the builder origin
// given as the first argument and a context of its own (identifier from the
// second argument). Prints "window <label>" for every window created, so the
// test can tell that none was. With a third argument "close", it closes the
// main window as soon as it exists, which ends the run.

#include <cstdio>
#include <memory>
#include <string>

#include "framework/framework.hpp"
#include "kelto/app.hpp"

namespace {

class window_reporter : public fw::plugin {
 public:
  explicit window_reporter(bool close_main) : m_close_main(close_main) {}
  std::string name() const override { return "window-reporter"; }
  void on_window_created(const fw::window& w) override {
    std::printf("window %s\n", w.label().c_str());
    std::fflush(stdout);
    if (m_close_main && w.label() == "main") {
      fw::post_to_event_loop(w.app(), [w] { (void)fw::close_window(w); });
    }
  }

 private:
  bool m_close_main;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  const bool close_main = argc == 4 && std::string(argv[3]) == "close";
  fw::set_thread_name("main");
  auto settings = kelto::compiled_settings();
  settings.builder_origin = argv[1];

  fw::AppContext context;
  context.config.product_name = "Kelto";
  context.config.version = "0.1.0";
  context.config.identifier = argv[2];

  auto builder = fw::new_app_builder();
  kelto::configure_app(builder, settings);
  fw::add_plugin(builder, std::make_shared<window_reporter>(close_main));
  auto app = fw::build_app(std::move(builder), std::move(context));
  if (!app) fw::fatal("Kelto could not start: " + kelto::debug_rendering(app.error()));
  fw::run_app(std::move(*app));
}
