#pragma once
// The menu bar on GTK: one GtkMenuBar per application window, rebuilt from the
// installed menu whenever `set_app_menu` replaces it. Main thread only.

#include <gtk/gtk.h>

#include "framework/app.hpp"

namespace fw {

// The application's menus: the installed menu, the windows that show it and
// the items by id. Lives in app_state::menus.
struct menu_registry;

// Builds the framework's default menu and installs it, so windows created
// before the application sets its own menu have a menu bar. Called once by
// build_app before the facilities are set up.
void install_default_menu(const app_handle& app);

// Puts the installed menu's bar at the top of `box` (a vertical box whose
// other child is the web view) and binds its shortcuts to `window`. The bar
// follows later `set_app_menu` calls and is forgotten when the window is
// destroyed.
void attach_menu_bar(const app_handle& app, GtkWindow* window, GtkBox* box);

}  // namespace fw
