// Runs the framework to the end of a run in one of several ways, for the
// lifecycle tests that need a process of their own:
//   framework_exit_helper <mode>
// Modes: setup-error, fatal, context-fatal, duplicate-state, last-window, quit.

#include <cstdio>
#include <string>

#include "framework/framework.hpp"

namespace {

class recording_plugin : public fw::plugin {
 public:
  explicit recording_plugin(std::string name) : m_name(std::move(name)) {}
  std::string name() const override { return m_name; }
  fw::result<void> setup(const fw::app_handle&) override {
    std::printf("setup:%s\n", m_name.c_str());
    return {};
  }
  void on_exit(const fw::app_handle&) override { std::printf("exit:%s\n", m_name.c_str()); }

 private:
  std::string m_name;
};

fw::AppContext context() {
  fw::AppContext ctx;
  ctx.config.product_name = "Kelto Test";
  ctx.config.identifier = "ai.kelto.test";
  return ctx;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  if (mode == "fatal") fw::fatal("something went wrong");
  if (mode == "context-fatal") {
    fw::run_on_context_thread_erased("context-maker", 8 * 1024 * 1024, [] { fw::fatal("the context broke"); });
    return 0;
  }

  auto builder = fw::new_app_builder();
  fw::add_plugin(builder, std::make_shared<recording_plugin>("first"));
  fw::add_plugin(builder, std::make_shared<recording_plugin>("second"));
  fw::add_plugin(builder, std::make_shared<recording_plugin>("third"));
  // Registering a name again drops the earlier one and appends the new one.
  fw::add_plugin(builder, std::make_shared<recording_plugin>("first"));
  if (mode == "duplicate-state") {
    fw::manage_state(builder, 1);
    fw::manage_state(builder, 2);
  }

  int setups = 0;
  fw::set_setup_hook(builder, [&, mode](const fw::app_handle& app) -> fw::result<void> {
    std::printf("setup hook %d main=%d\n", ++setups, fw::on_main_thread() ? 1 : 0);
    if (mode == "setup-error") return kelto::unexpected("test", "the hook failed");
    if (mode == "quit") {
      fw::request_exit(app);
      return {};
    }
    auto b = fw::new_window_builder(app, "main", "about:blank");
    auto w = fw::build_window(std::move(b));
    if (!w) return kelto::unexpected(w.error());
    fw::post_to_event_loop(app, [w = *w] { (void)fw::close_window(w); });
    return {};
  });

  auto built = fw::build_app(std::move(builder), context());
  if (!built) fw::fatal("Kelto could not start: " + built.error().message);
  fw::add_resource_release(built->handle(), [] { std::printf("release\n"); });
  fw::run_app(std::move(*built));
}
