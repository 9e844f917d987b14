// Windows and their web views on GTK 3 + WebKitGTK 4.1: the geometry and
// reports the other window sources share, and finding windows by label.
// The signal handlers, the operations and the builder have files of their own.

#include <algorithm>

#include "gtk_window.hpp"
#include "gtk_window_internal.hpp"

namespace fw {

namespace gtk::window_internal {

double scale_of(const window_record& r) { return gtk_widget_get_scale_factor(GTK_WIDGET(r.window)); }

position physical_position(const window_record& r) {
  gint x = 0, y = 0;
  gtk_window_get_position(r.window, &x, &y);
  const double s = scale_of(r);
  return {static_cast<std::int32_t>(x * s), static_cast<std::int32_t>(y * s)};
}

// The height of what the window shows above or below its web view (the menu
// bar), in logical points. Sizes the framework speaks of (the builder's, a
// pop-up's requested size, inner_size) are the web view's; the window is this
// much taller.
gint chrome_height(const window_record& r) {
  GtkWidget* box = gtk_widget_get_parent(GTK_WIDGET(r.view.get()));
  if (!GTK_IS_BOX(box)) return 0;
  gint total = 0;
  const gtk::list_ptr children(gtk_container_get_children(GTK_CONTAINER(box)));
  for (GList* c = children.get(); c; c = c->next) {
    GtkWidget* child = GTK_WIDGET(c->data);
    if (child == GTK_WIDGET(r.view.get()) || !gtk_widget_get_visible(child)) continue;
    gint natural = 0;
    gtk_widget_get_preferred_height(child, nullptr, &natural);
    total += natural;
  }
  return total;
}

// The web view's size in physical pixels.
size physical_size(const window_record& r) {
  gint w = 0, h = 0;
  gtk_window_get_size(r.window, &w, &h);
  h = std::max(0, h - chrome_height(r));
  const double s = scale_of(r);
  return {static_cast<std::uint32_t>(w * s), static_cast<std::uint32_t>(h * s)};
}

GdkWindowState gdk_state(const window_record& r) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(r.window));
  return g ? gdk_window_get_state(g) : GdkWindowState(0);
}

void report_event(window_record& r, const window_event& e) {
  const window w(r.app, r.label);
  for (const auto& p : r.app.state().plugins) guarded([&] { p->on_window_event(w, e); });
}

void report_created(window_record& r) {
  if (r.created_reported) return;
  r.created_reported = true;
  const window w(r.app, r.label);
  for (const auto& p : r.app.state().plugins) guarded([&] { p->on_window_created(w); });
}

void show_once(window_record& r) {
  if (r.shown) return;
  r.shown = true;
  gtk_widget_show_all(GTK_WIDGET(r.window));
}

}  // namespace gtk::window_internal

// ---- lookup -------------------------------------------------------------------------

namespace gtk {

std::shared_ptr<window_record> find_record(app_state& state, std::string_view label) {
  for (const auto& r : state.windows)
    if (r->label == label) return r;
  return nullptr;
}

window_record* find_record_by_token(app_state& state, std::string_view token) {
  for (const auto& r : state.windows)
    if (r->view_token == token) return r.get();
  return nullptr;
}

}  // namespace gtk

std::optional<window> find_window(const app_handle& app, std::string_view label) {
  auto& s = app.state();
  std::lock_guard lock(s.labels_lock);
  for (const auto& l : s.labels)
    if (l == label) return window(app, l);
  return std::nullopt;
}

std::vector<window> list_app_windows(const app_handle& app) {
  auto& s = app.state();
  std::lock_guard lock(s.labels_lock);
  std::vector<window> out;
  for (const auto& l : s.labels) out.emplace_back(app, l);
  return out;
}

window window_of(const window& w) { return w; }

}  // namespace fw
