#pragma once
// A small application for integration tests of the menu, opener and
// notification code: a private HOME/XDG folder, a context with pages served by
// the asset scheme, and a pump that runs the GTK loop until a condition holds.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/framework.hpp"
#include "event_loop.hpp"
#include "memory_assets.hpp"
#include "private_dirs.hpp"
#include "test_app.hpp"

namespace kelto_test {

inline fw::AppContext make_context(std::string product, std::map<std::string, std::string> pages = {},
                                   fw::RuntimeAuthority authority = {}) {
  static const std::uint8_t pixel[4] = {0x20, 0x40, 0x80, 0xff};
  fw::AppContext c;
  c.config.product_name = std::move(product);
  c.config.version = "1.0.0";
  c.config.identifier = "ai.kelto.desktop.test";
  c.default_window_icon = fw::window_icon{1, 1, std::span<const std::uint8_t>(pixel, 4)};
  c.authority = std::move(authority);
  c.assets = std::make_unique<kelto::test::memory_assets>(std::move(pages));
  return c;
}

// Grants `command` to the app's own pages in every window.
inline void grant_local(fw::RuntimeAuthority& authority, const std::string& command) {
  fw::CommandGrant g;
  g.context = fw::local_context{};
  g.windows.push_back(fw::label_pattern::compile("*").value());
  g.webviews.push_back(fw::label_pattern::compile("*").value());
  authority.allowed[command].push_back(std::move(g));
}

using kelto::test::pump_idle;
using kelto::test::pump_until;

// The top-level GTK window of an application window (found by its title,
// which the tests make unique).
inline GtkWindow* gtk_window_titled(std::string_view title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(w);
    if (t && title == t && gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL) found = w;
  }
  g_list_free(all);
  return found;
}

// Builds an application with the given facilities and menu-event hook.
using kelto::test::build_test_app;
using test_app = kelto::test::built_test_app;

// Opens a window titled `label` at `address`; reports the page's titles to
// `titles` when given.
inline fw::window open_window(const fw::app_handle& app, const std::string& label, const std::string& address,
                              std::vector<std::string>* titles = nullptr) {
  auto b = fw::new_window_builder(app, label, address);
  fw::set_window_title(b, label);
  fw::set_window_size(b, 640, 480);
  if (titles) {
    fw::set_title_changed_hook(b, [titles](const fw::window&, std::string t) { titles->push_back(std::move(t)); });
  }
  return kelto::test::build_test_window(std::move(b));
}

}  // namespace kelto_test
