// Windows on GTK: the operations on a built window and its geometry.

#include <algorithm>

#include "gtk_window.hpp"
#include "gtk_window_internal.hpp"

namespace fw {

using namespace gtk::window_internal;

// ---- operations ------------------------------------------------------------------------

result<bool> is_window_focused(const window& w) {
  // `query` answers on the main thread; from another thread the caller blocks until the loop runs
  // it, and an unknown label becomes the not-found error.
  return query<bool>(w, [](window_record& r) -> result<bool> { return gtk_window_is_active(r.window) != FALSE; });
}

result<void> unminimize_window(const window& w) {
  return change(w, [](window_record& r) { gtk_window_deiconify(r.window); });
}

// Either this or the engine's ready-to-show signal (`on_ready_to_show`) may reach `show_once`
// first; here it always runs before the widget is shown.
result<void> show_window(const window& w) {
  return change(w, [](window_record& r) {
    show_once(r);
    gtk_widget_show(GTK_WIDGET(r.window));
  });
}

result<void> focus_window(const window& w) {
  return change(w, [](window_record& r) { gtk_window_present(r.window); });
}

// The address is turned into text now, so a change queued from another thread keeps no reference
// to the caller's url object.
result<void> navigate_window(const window& w, const kelto::url::url& address) {
  return change(w, [href = address.href()](window_record& r) { webkit_web_view_load_uri(r.view.get(), href.c_str()); });
}

result<void> run_page_script(const window& w, std::string script) {
  return change(w, [script = std::move(script)](window_record& r) {
    // The length is passed explicitly, so the script is not read up to a NUL. With no callback,
    // neither the script's value nor its failure is reported: the call returns success either way.
    webkit_web_view_evaluate_javascript(r.view.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

// A missing window, an ended loop and a view with no address yet all come back as the same empty
// string.
std::string window_url(const window& w) {
  auto r = query<std::string>(w, [](window_record& rec) -> result<std::string> {
    const char* uri = webkit_web_view_get_uri(rec.view.get());
    return std::string(uri ? uri : "");
  });
  return r ? *r : std::string();
}

// GTK routes this through delete-event like a user's close, so `on_delete` reports close_requested
// before the window goes.
result<void> close_window(const window& w) {
  return change(w, [](window_record& r) { gtk_window_close(r.window); });
}

// ---- geometry ---------------------------------------------------------------------------

std::vector<monitor> list_monitors(const app_handle& app) {
  // No display gives an empty list, and so does any error from the loop.
  auto r = call_on_main<std::vector<monitor>>(app, []() -> result<std::vector<monitor>> {
    std::vector<monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g, work;
      gdk_monitor_get_geometry(m, &g);
      gdk_monitor_get_workarea(m, &work);
      const int s = gdk_monitor_get_scale_factor(m);
      // Logical lengths times the integer scale; a negative length becomes 0 before the unsigned
      // cast. Example: a 1920×1080 monitor at x=1920 with scale 2 gives size 3840×2160 at x=3840.
      // Positions are not clamped, because monitors left of or above the origin are negative.
      const auto physical = [s](int length) { return static_cast<std::uint32_t>(std::max(0, length) * s); };
      out.push_back(monitor{{g.x * s, g.y * s},
                            {physical(g.width), physical(g.height)},
                            static_cast<double>(s),
                            {physical(work.width), physical(work.height)}});
    }
    return out;
  });
  return r ? std::move(*r) : std::vector<monitor>{};
}

result<size> inner_size(const window& w) {
  return query<size>(w, [](window_record& r) -> result<size> { return physical_size(r); });
}
result<position> outer_position(const window& w) {
  return query<position>(w, [](window_record& r) -> result<position> { return physical_position(r); });
}
result<bool> is_maximized(const window& w) {
  return query<bool>(w, [](window_record& r) -> result<bool> { return gtk_window_is_maximized(r.window) != FALSE; });
}
result<bool> is_minimized(const window& w) {
  return query<bool>(w, [](window_record& r) -> result<bool> {
    // Minimized and fullscreen come from the GDK window's state bits, not from GtkWindow queries.
    return (gdk_state(r) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}
result<bool> is_fullscreen(const window& w) {
  return query<bool>(w, [](window_record& r) -> result<bool> {
    return (gdk_state(r) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  });
}
result<bool> is_decorated(const window& w) {
  return query<bool>(w, [](window_record& r) -> result<bool> { return gtk_window_get_decorated(r.window) != FALSE; });
}
result<bool> is_resizable(const window& w) {
  return query<bool>(w, [](window_record& r) -> result<bool> { return gtk_window_get_resizable(r.window) != FALSE; });
}
result<bool> is_visible(const window& w) {
  return query<bool>(w, [](window_record& r) -> result<bool> {
    return gtk_widget_get_visible(GTK_WIDGET(r.window)) != FALSE;
  });
}
result<double> scale_factor(const window& w) {
  return query<double>(w, [](window_record& r) -> result<double> { return scale_of(r); });
}
result<void> set_decorated(const window& w, bool decorated) {
  return change(w, [decorated](window_record& r) { gtk_window_set_decorated(r.window, decorated); });
}
result<void> set_outer_position(const window& w, position p) {
  return change(w, [p](window_record& r) {
    const double s = scale_of(r);
    // Physical pixels are divided by the scale to get logical points, then clamped to the 16-bit
    // range. Example: x=5000 at scale 2 moves to 2500; x=100000 at scale 1 moves to 32767.
    gtk_window_move(r.window, to_window_coordinate(p.x / s), to_window_coordinate(p.y / s));
  });
}
result<void> set_inner_size(const window& w, size sz) {
  return change(w, [sz](window_record& r) {
    const double s = scale_of(r);
    // The resize sets the whole window, so the menu bar's height goes on top of the view's height.
    // Clamping chrome to at most 32766 keeps the height limit at least 1 and the sum at most
    // 32767. Example: 1200 px at scale 2 with chrome 30 becomes 600+30=630; 100000 px at scale 1
    // becomes 32737+30=32767.
    const gint chrome = std::clamp(chrome_height(r), 0, largest_window_side - 1);
    gtk_window_resize(r.window, to_window_length(sz.width / s, largest_window_side),
                      to_window_length(sz.height / s, largest_window_side - chrome) + chrome);
  });
}
result<void> maximize_window(const window& w) {
  return change(w, [](window_record& r) { gtk_window_maximize(r.window); });
}
result<void> minimize_window(const window& w) {
  return change(w, [](window_record& r) { gtk_window_iconify(r.window); });
}
result<void> set_fullscreen(const window& w, bool on) {
  return change(w, [on](window_record& r) {
    if (on)
      gtk_window_fullscreen(r.window);
    else
      gtk_window_unfullscreen(r.window);
  });
}

}  // namespace fw
