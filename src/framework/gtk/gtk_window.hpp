#pragma once
// Application windows on GTK: one GtkWindow holding a vertical box with the
// menu bar on top and the window's one web view below.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/window.hpp"
#include "gtk_app.hpp"
#include "gtk_object.hpp"

namespace fw {

struct window_builder::spec {
  app_handle app;
  std::string label;
  std::string address;
  std::optional<std::string> title;
  std::optional<std::pair<double, double>> size;
  std::optional<std::pair<double, double>> min_size;
  std::optional<std::pair<double, double>> position;
  title_bar_style style = title_bar_style::visible;
  std::vector<std::string> start_scripts;
  navigation_hook navigation;
  new_window_hook new_window;
  title_changed_hook title_changed;
  std::shared_ptr<void> engine;  // gtk::new_window_request
};

namespace gtk {

// What the engine hands over with a new-window request: the view that asks
// (the new view must be related to it).
struct new_window_request {
  object<WebKitWebView> opener;
  std::string built_label;  // the window build_window made for this request
};

}  // namespace gtk

struct window_record {
  app_handle app;
  std::string label;
  GtkWindow* window = nullptr;  // owned by GTK's toplevel list until destroyed
  gtk::object<WebKitWebView> view;
  gtk::object<WebKitUserContentManager> content;
  std::string view_token;  // names this view to the bridge in its top document
  navigation_hook navigation;
  new_window_hook new_window;
  title_changed_hook title_changed;
  bool engine_made = false;  // made for the engine's new-window request
  // The http or https address whose top-frame load failed, from the failure
  // until the next navigation or document; `error_page_shown` once the
  // engine's error page for it is the window's document.
  std::string failed_address;
  bool error_page_shown = false;
  bool shown = false;
  bool created_reported = false;
  std::optional<position> last_position;
  std::optional<size> last_size;
  std::vector<std::unique_ptr<gtk::connection>> connections;
};

namespace gtk {

// Main thread only.
std::shared_ptr<window_record> find_record(app_state& state, std::string_view label);
window_record* find_record_by_token(app_state& state, std::string_view token);

}  // namespace gtk
}  // namespace fw
