#pragma once
// What the window sources share: the clamping of lengths and places handed to
// the toolkit, running a query or a change on the main thread, reading a
// window's geometry, telling the plug-ins, and the signal handlers the builder
// connects. Backend-private; only gtk_window*.cpp include it.

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "gtk_window.hpp"

namespace fw::gtk::window_internal {

// X11 carries window coordinates and sizes in 16 bits: larger values wrap
// (or are refused), so every length and place handed to the toolkit is
// clamped into this range first (logical points).
inline constexpr gint largest_window_side = 32767;
inline constexpr gint smallest_window_coordinate = -32768;

// A length in logical points as the toolkit takes it: at least 1, at most
// `limit`. `v` may be any size a caller asks for.
inline gint to_window_length(double v, gint limit) {
  if (!(v >= 1)) return 1;  // also NaN
  return v >= limit ? limit : static_cast<gint>(v);
}

inline gint to_window_coordinate(double v) {
  if (!(v >= smallest_window_coordinate)) return smallest_window_coordinate;
  return v >= largest_window_side ? largest_window_side : static_cast<gint>(v);
}

inline error not_found(std::string_view label) {
  return {"window", "no window with the label `" + std::string(label) + "`"};
}

// Runs `fn` on the main thread and hands back its result; from another thread
// the caller waits until the loop has run it (or has ended without it). So
// the main thread must never wait on a thread that may be in here.
template <class T>
result<T> call_on_main(const app_handle& app, std::function<result<T>()> fn) {
  if (on_main_thread()) return fn();
  struct slot {
    std::promise<result<T>> promise;
    bool set = false;
    ~slot() {
      if (!set) promise.set_value(kelto::unexpected("event_loop", "the event loop has ended"));
    }
  };
  auto s = std::make_shared<slot>();
  auto done = s->promise.get_future();
  post_to_event_loop(app, [s, fn = std::move(fn)] {
    s->promise.set_value(fn());
    s->set = true;
  });
  s.reset();
  return done.get();
}

// A query about one window, answered on the main thread.
template <class T, class F>
result<T> query(const window& w, F f) {
  return call_on_main<T>(w.app(), [app = w.app(), label = w.label(), f]() -> result<T> {
    auto rec = gtk::find_record(app.state(), label);
    if (!rec) return kelto::unexpected(not_found(label));
    return f(*rec);
  });
}

// A change to one window: at once on the main thread; from another thread it
// is queued in call order and reports success (the window may be gone by then).
template <class F>
result<void> change(const window& w, F f) {
  if (!on_main_thread()) {
    post_to_event_loop(w.app(), [app = w.app(), label = w.label(), f] {
      if (auto rec = gtk::find_record(app.state(), label)) f(*rec);
    });
    return {};
  }
  auto rec = gtk::find_record(w.app().state(), w.label());
  if (!rec) return kelto::unexpected(not_found(w.label()));
  f(*rec);
  return {};
}

// gtk_window.cpp: geometry and reports shared by the handlers, the operations
// and the builder.
double scale_of(const window_record& r);
position physical_position(const window_record& r);
// The height of the menu bar above the web view, in logical points.
gint chrome_height(const window_record& r);
// The web view's size in physical pixels.
size physical_size(const window_record& r);
GdkWindowState gdk_state(const window_record& r);
void report_event(window_record& r, const window_event& e);
void report_created(window_record& r);
void show_once(window_record& r);

// gtk_window_signals.cpp: what the builder connects to the view and the
// window (each takes the window's record first), and the pop-up's geometry
// step the builder queues.
gboolean on_decide_policy(window_record& r, WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type);
GtkWidget* on_create(window_record& r, WebKitWebView* view, WebKitNavigationAction* action);
void apply_popup_features(window_record& rec);
void on_ready_to_show(window_record& r, WebKitWebView*);
void on_title(window_record& r, WebKitWebView* view, GParamSpec*);
void on_load_changed(window_record& r, WebKitWebView*, WebKitLoadEvent event);
gboolean on_load_failed(window_record& r, WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error);
gboolean on_print(window_record&, WebKitWebView*, WebKitPrintOperation*);
gboolean on_delete(window_record& r, GtkWidget*, GdkEvent*);
gboolean on_configure(window_record& r, GtkWidget*, GdkEventConfigure*);
gboolean on_focus_in(window_record& r, GtkWidget*, GdkEvent*);
void on_destroy(window_record& r, GtkWidget*);

}  // namespace fw::gtk::window_internal
