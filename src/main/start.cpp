#include "kelto/app/start.hpp"

#include <chrono>
#include <cstdlib>

#include "framework/framework.hpp"
#include "kelto/app_context.hpp"
#include "kelto/app/attention.hpp"
#include "kelto/app/menu.hpp"
#include "kelto/app/page_commands.hpp"
#include "kelto/app/setup.hpp"
#include "kelto/json_quote.hpp"

namespace kelto {

namespace {

// The generated context is one very large straight-line construction: it gets
// a thread with a stack larger than a default thread's.
constexpr std::size_t context_stack_bytes = std::size_t{8} * 1024 * 1024;

// Asked starts this far in the past, so the first question of a run raises
// the attention notice at once.
constexpr std::chrono::seconds asked_head_start{600};

}  // namespace

std::string debug_rendering(const error& e) {
  return "Error { code: " + json_quote(e.code) + ", message: " + json_quote(e.message) + " }";
}

void configure_app(fw::app_builder& builder, const shell_settings& settings) {
  fw::add_plugin(builder, fw::single_instance_plugin(on_second_instance));
  // The page script routes links itself; the opener's own link-click script
  // would send same-origin target=_blank links to the browser before the
  // new-window rule could keep them in the app.
  fw::add_plugin(builder, fw::opener_plugin({.link_click_script = false}));
  fw::add_plugin(builder, fw::notification_plugin());
  fw::add_plugin(builder, fw::window_state_plugin());
  fw::manage_state(builder, Asked(settings.clock() - asked_head_start));
  fw::set_command_handler(builder, invoke_page_command);
  fw::set_setup_hook(builder, [settings](const fw::app_handle& app) { return setup_app(app, settings); });
  fw::add_menu_event_hook(builder, [settings](const fw::app_handle& app, const fw::menu_event& event) {
    handle_menu_event(app, event, settings);
  });
}

void app_main() {
  auto builder = fw::new_app_builder();
  configure_app(builder, compiled_settings());
  auto slot = std::make_shared<config::context_slot>();
  fw::run_on_context_thread_erased(
      "create-generated-context", context_stack_bytes,
      [start = config::context_start{config::embedded_assets(), slot}] { config::context_thread_main(start); });
  fw::AppContext context = std::move(*slot->context);
  context.test_certificate = compiled_test_certificate();
  auto app = fw::build_app(std::move(builder), std::move(context));
  if (!app) fw::fatal("Kelto could not start: " + debug_rendering(app.error()));
  fw::run_app(std::move(*app));
}

void on_second_instance(const fw::app_handle& app, std::vector<std::string> /*args*/, std::string /*cwd*/) {
  const auto main_window = fw::find_window(app, "main");
  if (!main_window) return;
  (void)fw::unminimize_window(*main_window);
  (void)fw::show_window(*main_window);
  (void)fw::focus_window(*main_window);
}

}  // namespace kelto
