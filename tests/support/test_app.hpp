#pragma once
// Building an application for a test: the caller hands in what differs (its
// context, plug-ins, menu hook, command handler, and anything else it sets
// on the builder); a build that fails is reported and ends the process (and
// so the test).

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "framework/framework.hpp"

namespace kelto::test {

struct built_test_app {
  fw::app application;
  fw::app_handle handle;
};

// What a test sets on the app builder besides the context.
struct app_parts {
  std::vector<std::shared_ptr<fw::plugin>> plugins;
  fw::menu_event_hook menu_hook;
  fw::command_handler commands;
  std::function<void(fw::app_builder&)> configure;  // anything else, after the above
};

// Builds the application (not started).
built_test_app build_test_app(fw::AppContext context, app_parts parts);
inline built_test_app build_test_app(fw::AppContext context, std::vector<std::shared_ptr<fw::plugin>> plugins = {},
                                     fw::menu_event_hook hook = {}, fw::command_handler handler = {}) {
  return build_test_app(std::move(context), app_parts{std::move(plugins), std::move(hook), std::move(handler), {}});
}

// Builds and starts the application, and runs what its start left pending.
fw::app_handle start_test_app(fw::AppContext context, app_parts parts = {});

// Builds the window; a build that fails is reported and ends the process.
fw::window build_test_window(fw::window_builder builder);
// Closes every window of the app and runs the loop until they are gone.
void close_all_windows(const fw::app_handle& app);

}  // namespace kelto::test
