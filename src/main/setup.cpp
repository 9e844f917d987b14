/*
 * Prepares the app at start-up: it installs the menu, starts the sign-in server, builds the script
 * that every window runs at document start, and opens the main window with its navigation, pop-up
 * and title hooks. setup_app runs these steps in order. The script is stored before the main
 * window is built because start_script reads it at build time, and pop-ups read it the same way. A
 * window built before the script is stored gets only PAGE_SCRIPT.
 */
#include "kelto/app/setup.hpp"

#include <atomic>

#include "framework/menu.hpp"
#include "kelto/app/attention.hpp"
#include "kelto/app/menu.hpp"
#include "kelto/app/window_rules.hpp"
#include "kelto/json_quote.hpp"
#include "kelto/page_script.hpp"
#include "kelto/app/signin.hpp"

namespace kelto {

namespace {

// INIT_SCRIPT. Written once, before any window exists, and never freed: every
// window of the run copies the same text.
std::atomic<const std::string*> INIT_SCRIPT{nullptr};

constexpr double main_width = 1440, main_height = 900;
constexpr double main_min_width = 960, main_min_height = 620;

}  // namespace

url::url builder_url() { return builder_url(compiled_settings().builder_origin); }

url::url builder_url(std::string_view origin_text) {
  auto parsed = url::parse_url(origin_text);
  // An origin that does not parse goes to fw::fatal, so no fallback address is ever used.
  if (!parsed) fw::fatal("KELTO_URL is a full https address: " + parsed.error().message);
  return std::move(*parsed);
}

fw::window_builder& set_window_title(fw::window_builder& b) { return fw::set_window_title(b, "Kelto"); }

std::string compose_init_script(std::string_view callback_address, const std::vector<std::string>& origins) {
  std::string script = "window.__KELTO_CB=";
  if (callback_address.empty()) {
    script += "\"\"";
  } else {
    // The script runs in every page of every window, wherever a window is
    // sent; the address carries the sign-in token, so only the pages that may
    // also call the app's commands get to read it.
    script += "[";
    for (std::size_t i = 0; i < origins.size(); ++i) {
      if (i) script += ",";
      script += json_quote(origins[i]);
    }
    script += "].includes(location.origin)?" + json_quote(callback_address) + ":\"\"";
  }
  script += ";\n";
  script += PAGE_SCRIPT;
  return script;
}

// Only the first call stores its text. Any later call deletes its copy and returns false, so the
// script never changes once a window may have copied it.
bool store_init_script(std::string text) {
  auto* fresh = new std::string(std::move(text));
  const std::string* expected = nullptr;
  if (INIT_SCRIPT.compare_exchange_strong(expected, fresh)) return true;
  delete fresh;
  return false;
}

// Returns a copy each time. Before anything is stored, this is the page script alone, with no
// callback line.
std::string start_script() {
  if (const auto* stored = INIT_SCRIPT.load()) return *stored;
  return std::string(PAGE_SCRIPT);
}

result<fw::window> open_main_window(const fw::app_handle& app, const shell_settings& settings) {
  const auto address = builder_url(settings.builder_origin);
  // This handle is cloned once and shared by every pop-up the new-window hook opens.
  auto popups = fw::clone_app_handle(app);
  auto b = fw::new_window_builder(app, "main", address.href());
  set_window_title(b);
  fw::set_window_size(b, main_width, main_height);
  fw::set_min_window_size(b, main_min_width, main_min_height);
  fw::add_start_script(b, start_script());
  fw::set_navigation_hook(b, [nav = fw::clone_app_handle(app), hosts = settings.identity_hosts](const url::url& u) {
    return navigation_allowed(nav, u, hosts);
  });
  fw::set_new_window_hook(b, [popups, origin = settings.builder_origin](const url::url& u,
                                                                         fw::window_features features) {
    // The builder origin is parsed again on each pop-up request.
    return handle_new_window(popups, u, std::move(features), builder_url(origin));
  });
  fw::set_title_changed_hook(b, [clock = settings.clock](const fw::window& w, std::string title) {
    on_title_changed(w, title, clock);
  });
  fw::set_title_bar_style(b, fw::title_bar_style::visible);
  return fw::build_window(std::move(b));
}

result<void> setup_app(const fw::app_handle& app) { return setup_app(app, compiled_settings()); }

result<void> setup_app(const fw::app_handle& app, const shell_settings& settings) {
  const auto work = fw::clone_app_handle(app);
  auto menu = build_app_menu(work);
  if (!menu) return unexpected(std::move(menu).error());
  if (auto previous = fw::set_app_menu(work, std::move(*menu)); !previous)
    return unexpected(std::move(previous).error());

  // This is "" when the listener cannot open, and the script then gives every page "".
  const auto callback_address = start_signin_server(work, settings.builder_origin);
  store_init_script(compose_init_script(callback_address, settings.callback_origins));

  auto main_window = open_main_window(work, settings);
  if (!main_window) return unexpected(std::move(main_window).error());
  return {};
}

}  // namespace kelto
