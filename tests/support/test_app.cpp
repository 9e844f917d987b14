/*
 * Turns a context and a test's app_parts into a built or started application, and aborts with the
 * framework's message when a build fails. build_test_app adds the plug-ins in order, then the menu
 * hook and command handler only when they are set, and calls the caller's configure callback last.
 * start_test_app builds, starts through the framework's testing entry, and drains pending loop
 * work before it hands back the handle.
 */
#include "test_app.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "event_loop.hpp"

namespace kelto::test {

built_test_app build_test_app(fw::AppContext context, app_parts parts) {
  // No accessibility bus: the tests do not use it and it only slows start-up.
  ::setenv("NO_AT_BRIDGE", "1", 1);
  auto builder = fw::new_app_builder();
  for (auto& p : parts.plugins) fw::add_plugin(builder, std::move(p));
  if (parts.menu_hook) fw::add_menu_event_hook(builder, std::move(parts.menu_hook));
  if (parts.commands) fw::set_command_handler(builder, std::move(parts.commands));
  if (parts.configure) parts.configure(builder);
  auto built = fw::build_app(std::move(builder), std::move(context));
  if (!built) {
    std::fprintf(stderr, "build_app: %s\n", built.error().message.c_str());
    std::abort();
  }
  built_test_app t{std::move(*built), {}};
  // The handle is read from the application already moved into `t`, because `*built` has been
  // moved from.
  t.handle = t.application.handle();
  return t;
}

fw::app_handle start_test_app(fw::AppContext context, app_parts parts) {
  auto built = build_test_app(std::move(context), std::move(parts));
  auto app = fw::testing::start(std::move(built.application));
  run_pending();
  return app;
}

fw::window build_test_window(fw::window_builder builder) {
  auto w = fw::build_window(std::move(builder));
  if (!w) {
    std::fprintf(stderr, "build_window: %s\n", w.error().message.c_str());
    std::abort();
  }
  return *w;
}

void close_all_windows(const fw::app_handle& app) {
  using namespace std::chrono_literals;
  for (const auto& w : fw::list_app_windows(app)) (void)fw::close_window(w);
  run_until([&] { return fw::list_app_windows(app).empty(); }, 10s);
}

}  // namespace kelto::test
