#pragma once
// Start-up: registering the facilities and handlers, building the compiled-in
// context, building and running the application.

#include <string>
#include <vector>

#include "framework/app.hpp"
#include "kelto/app/settings.hpp"
#include "kelto/result.hpp"

namespace kelto {

// The application's main function. Never returns: the process ends in the
// event loop with status 0, or with a fatal report and status 101
// ("Kelto could not start: <error>" when building the application fails).
[[noreturn]] void app_main();

// Fills a builder the way app_main does, in this order: the single-instance
// facility (with on_second_instance), the opener (its link-click script off),
// notifications, window state (defaults), the managed state Asked (the
// settings' clock minus 600 s), invoke_page_command, the setup hook
// (setup_app with `settings`) and the menu-event hook (handle_menu_event).
// `settings` is copied into the hooks. Main thread.
void configure_app(fw::app_builder& builder, const shell_settings& settings);

// The second-start callback of the single-instance facility: restores, shows
// and focuses the window `main`, if there is one; results are ignored.
// Runs on a worker thread; the window operations are queued to the loop.
void on_second_instance(const fw::app_handle& app, std::vector<std::string> args, std::string cwd);

// The diagnostic rendering of a framework error used in the start-up fatal
// report: Error { code: "<code>", message: "<message>" }.
std::string debug_rendering(const error& e);

}  // namespace kelto
