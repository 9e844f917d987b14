#pragma once
// The one-time setup hook: application menu, sign-in listener, the start
// script every window carries, and the main window with its three hooks.

#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "framework/window.hpp"
#include "kelto/app/settings.hpp"
#include "kelto/result.hpp"
#include "kelto/url/url.hpp"

namespace kelto {

// The setup hook as app_main installs it (compiled-in settings). Main thread,
// once. Returns the first error of the menu or of building the main window;
// a builder origin that does not parse is a fatal report.
result<void> setup_app(const fw::app_handle& app);
result<void> setup_app(const fw::app_handle& app, const shell_settings& settings);

// BUILDER_ORIGIN parsed anew. A text that does not parse is a fatal report:
// "KELTO_URL is a full https address: <parser's error>". Only parsing is
// tested; any absolute address passes.
kelto::url::url builder_url();
kelto::url::url builder_url(std::string_view origin_text);

// Gives the window the title "Kelto", whatever its page's document title.
fw::window_builder& set_window_title(fw::window_builder& b);

// The start script: "window.__KELTO_CB=", the callback address as a JSON
// string, ";", a line feed, then PAGE_SCRIPT whole. Because the script runs in
// every page of every window, whatever site a window ends up on, the address
// (which carries the sign-in token) is handed only to pages whose
// location.origin is one of `origins`; any other page reads "". An empty
// address is written as "" for every page.
std::string compose_init_script(std::string_view callback_address, const std::vector<std::string>& origins);

// INIT_SCRIPT, a once-set cell. The first store wins (from any thread); a
// later one leaves the cell unchanged and returns false.
bool store_init_script(std::string text);
// The text every application window starts with: INIT_SCRIPT once stored,
// else PAGE_SCRIPT alone.
std::string start_script();

// Builds the window `main` as setup does: the builder origin's address, title
// "Kelto", 1440 x 900, minimum 960 x 620, start_script(), the navigation rule,
// the new-window rule and the title watcher (each with its own handle), and a
// visible title bar. Main thread.
result<fw::window> open_main_window(const fw::app_handle& app, const shell_settings& settings);

}  // namespace kelto
