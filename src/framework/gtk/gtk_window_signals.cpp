// Windows on GTK: the handlers of the web view's and the window's signals.

#include <algorithm>
#include <utility>

#include "gtk_window.hpp"
#include "gtk_window_internal.hpp"

namespace fw::gtk::window_internal {

gboolean on_decide_policy(window_record& r, WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  // The engine's error page stands in for the address that failed, but the
  // page's own reload (location.reload(), the menu's Reload) would reload
  // the stand-in and leave a blank page. Load the failed address again
  // instead; that load comes back here like any other navigation.
  // The decision carries no frame: only while the error page is the window's
  // document (it has no frames) is a reload the top frame's own. Before that,
  // the frames of the page whose load failed are still alive and may reload.
  std::string failed;
  failed.swap(r.failed_address);  // any navigation leaves the error page
  const bool on_error_page = std::exchange(r.error_page_shown, false);
  if (on_error_page && webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD) {
    webkit_policy_decision_ignore(decision);
    webkit_web_view_load_uri(view, failed.c_str());
    return TRUE;
  }
  if (!r.navigation) return FALSE;
  bool allow = true;
  guarded([&] {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Addresses that do not parse are the engine's business, not the hook's.
    if (auto u = kelto::url::parse_url(uri ? uri : "")) allow = r.navigation(*u);
  });
  if (allow) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(window_record& r, WebKitWebView* view, WebKitNavigationAction* action) {
  if (!r.new_window) return nullptr;
  GtkWidget* out = nullptr;
  guarded([&] {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto u = kelto::url::parse_url(uri ? uri : "");
    if (!u) return;
    auto request = std::make_shared<gtk::new_window_request>();
    request->opener = gtk::object<WebKitWebView>::ref(view);
    window_features features;
    features.engine = request;
    // Re-entrancy: the hook may build windows, which changes the window list.
    const app_handle app = r.app;
    new_window_hook hook = r.new_window;
    auto answer = hook(*u, std::move(features));
    auto made = request->built_label.empty() ? nullptr : gtk::find_record(app.state(), request->built_label);
    // The engine accepts only the view made for this very request.
    if (made && answer.created() && answer.created()->label() == made->label) {
      out = GTK_WIDGET(made->view.get());
      return;
    }
    // A window made for the request but not handed to the engine would never
    // load or show; it goes.
    if (made && made->window) gtk_widget_destroy(GTK_WIDGET(made->window));
  });
  return out;
}

// Runs right after the engine has handed the page's requested geometry to the
// new view (synchronously after `create`), before its later default geometry
// arrives: apply what the page asked for, then let the facilities see the
// window (the window-state facility may restore a saved geometry over it).
void apply_popup_features(window_record& rec) {
  if (!rec.window) return;
  GdkRectangle g{};
  webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(rec.view.get()), &g);
  // Fields the page left out stay 0; only a pair the page gave is applied.
  if (g.x != 0 && g.y != 0) gtk_window_move(rec.window, to_window_coordinate(g.x), to_window_coordinate(g.y));
  if (g.width > 0 && g.height > 0) {
    const gint chrome = std::clamp(chrome_height(rec), 0, largest_window_side - 1);
    gtk_window_resize(rec.window, to_window_length(g.width, largest_window_side),
                      to_window_length(g.height, largest_window_side - chrome) + chrome);
  }
  report_created(rec);
}

void on_ready_to_show(window_record& r, WebKitWebView*) {
  guarded([&] { show_once(r); });
}

void on_title(window_record& r, WebKitWebView* view, GParamSpec*) {
  if (!r.title_changed) return;
  const char* title = webkit_web_view_get_title(view);
  if (!title) return;
  guarded([&] {
    title_changed_hook hook = r.title_changed;
    hook(window(r.app, r.label), title);
  });
}

void on_load_changed(window_record& r, WebKitWebView* view, WebKitLoadEvent event) {
  guarded([&] {
    if (event == WEBKIT_LOAD_COMMITTED) {
      // The first document after a failed load is the engine's error page,
      // which shows the failed address as the view's own; any other
      // document ends what the failure left behind.
      const char* uri = webkit_web_view_get_uri(view);
      r.error_page_shown = !r.failed_address.empty() && uri && r.failed_address == uri;
      if (!r.error_page_shown) r.failed_address.clear();
      // A new document: the callbacks that listened are gone with the old one.
      r.app.state().events.forget_window(r.label);
      gtk::announce_view(r);
    } else if (event == WEBKIT_LOAD_FINISHED) {
      gtk::announce_view(r);
    }
  });
}

// The engine shows its own error page for a load that failed, except for
// loads that were stopped on purpose (cancelled, or turned away by policy).
// Only a web address is kept for the error page's reload. A redirect to a
// javascript: or data: address fails here too; loaded by hand, the first
// would run in whatever document the window holds without any navigation,
// the second would become a page of the window.
gboolean on_load_failed(window_record& r, WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error) {
  const bool stopped = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                       g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
                       g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
  guarded([&] {
    const auto u = kelto::url::parse_url(uri ? uri : "");
    const bool web = u && (u->scheme == "http" || u->scheme == "https");
    r.failed_address = (stopped || !web) ? std::string() : std::string(uri);
    r.error_page_shown = false;
  });
  return FALSE;
}

// Pages never get a print dialog: the page's print function is replaced by a
// refused command, and a print request that bypasses it is swallowed here.
gboolean on_print(window_record&, WebKitWebView*, WebKitPrintOperation*) { return TRUE; }

gboolean on_delete(window_record& r, GtkWidget*, GdkEvent*) {
  window_event e;
  e.kind = window_event_kind::close_requested;
  report_event(r, e);
  return FALSE;
}

gboolean on_configure(window_record& r, GtkWidget*, GdkEventConfigure*) {
  guarded([&] {
    const position p = physical_position(r);
    const size s = physical_size(r);
    if (r.last_position != p) {
      r.last_position = p;
      window_event e;
      e.kind = window_event_kind::moved;
      e.new_position = p;
      report_event(r, e);
    }
    if (r.last_size != s) {
      r.last_size = s;
      window_event e;
      e.kind = window_event_kind::resized;
      e.new_size = s;
      report_event(r, e);
    }
  });
  return FALSE;
}

gboolean on_focus_in(window_record& r, GtkWidget*, GdkEvent*) {
  window_event e;
  e.kind = window_event_kind::focused;
  report_event(r, e);
  return FALSE;
}

void on_destroy(window_record& r, GtkWidget*) {
  guarded([&] {
    const app_handle app = r.app;
    auto& state = app.state();
    auto keep = gtk::find_record(state, r.label);  // holds the record until we are done
    const std::string label = r.label;
    r.connections.clear();
    r.window = nullptr;
    std::erase_if(state.windows, [&](const std::shared_ptr<window_record>& x) { return x.get() == &r; });
    {
      std::lock_guard lock(state.labels_lock);
      std::erase(state.labels, label);
    }
    state.events.forget_window(label);
    window_event e;
    e.kind = window_event_kind::destroyed;
    const window w(app, label);
    for (const auto& p : state.plugins) guarded([&] { p->on_window_event(w, e); });
    gtk::window_closed(app);
  });
}

}  // namespace fw::gtk::window_internal
