#pragma once
// The application menu and its three commands: reload, web, help.

#include "framework/menu.hpp"
#include "kelto/app/settings.hpp"
#include "kelto/result.hpp"

namespace kelto {

// The menu bar: "Kelto", "Edit", "View", "Window", "Help". Returns the first
// error of a menu operation. Main thread.
result<fw::menu> build_app_menu(const fw::app_handle& app);

// The app-wide menu-event handler. Ids are compared exactly:
//   "reload": location.reload() in the focused app window, else in `main`,
//             else nothing;
//   "web":    the raw builder origin to the browser;
//   "help":   the help page to the browser.
// Failures are ignored. Main thread.
void handle_menu_event(const fw::app_handle& app, const fw::menu_event& event);
void handle_menu_event(const fw::app_handle& app, const fw::menu_event& event, const shell_settings& settings);

}  // namespace kelto
