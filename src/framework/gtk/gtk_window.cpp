// Windows and their web views on GTK 3 + WebKitGTK 4.1.

#include "gtk_window.hpp"

#include <algorithm>
#include <future>
#include <set>

#include "gtk_menu.hpp"

namespace fw {

using gtk::guarded;

namespace {

// Default content size of a window whose builder sets none (logical points).
constexpr int default_width = 800;
constexpr int default_height = 600;
// X11 carries window coordinates and sizes in 16 bits: larger values wrap
// (or are refused), so every length and place handed to the toolkit is
// clamped into this range first (logical points).
constexpr gint largest_window_side = 32767;
constexpr gint smallest_window_coordinate = -32768;

// A length in logical points as the toolkit takes it: at least 1, at most
// `limit`. `v` may be any size a caller asks for.
gint to_window_length(double v, gint limit) {
  if (!(v >= 1)) return 1;  // also NaN
  return v >= limit ? limit : static_cast<gint>(v);
}

gint to_window_coordinate(double v) {
  if (!(v >= smallest_window_coordinate)) return smallest_window_coordinate;
  return v >= largest_window_side ? largest_window_side : static_cast<gint>(v);
}

// The data key under which a content manager remembers its start scripts.
constexpr const char* scripts_key = "kelto-start-scripts";


error not_found(std::string_view label) { return {"window", "no window with the label `" + std::string(label) + "`"}; }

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

// ---- signal handlers ----------------------------------------------------------

gboolean on_decide_policy(window_record& r, WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !r.navigation) return FALSE;
  bool allow = true;
  guarded([&] {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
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

void on_load_changed(window_record& r, WebKitWebView*, WebKitLoadEvent event) {
  guarded([&] {
    if (event == WEBKIT_LOAD_COMMITTED) {
      // A new document: the callbacks that listened are gone with the old one.
      r.app.state().events.forget_window(r.label);
      gtk::announce_view(r);
    } else if (event == WEBKIT_LOAD_FINISHED) {
      gtk::announce_view(r);
    }
  });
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

// Connects a handler of the window's record to a signal of its window or
// view. The handler takes the record first, then the signal's arguments
// without the user data. The connection is the record's, so the handler never
// runs after the record has let it go.
template <class R, class... A>
void connect(window_record& r, gpointer instance, const char* signal, R (*handler)(window_record&, A...)) {
  const gulong id =
      gtk::connect_signal<R(A...)>(instance, signal, [rec = &r, handler](A... args) { return handler(*rec, args...); });
  r.connections.push_back(std::make_unique<gtk::connection>(instance, id));
}

// Adds the start scripts that the content manager does not hold yet. A pop-up
// shares its opener's content manager (the engine requires it), so scripts
// given to both are added once.
void add_start_scripts(WebKitUserContentManager* ucm, const std::vector<std::string>& scripts) {
  auto* known = static_cast<std::set<std::string>*>(g_object_get_data(G_OBJECT(ucm), scripts_key));
  if (!known) {
    known = new std::set<std::string>;
    g_object_set_data_full(G_OBJECT(ucm), scripts_key, known,
                           [](gpointer p) { delete static_cast<std::set<std::string>*>(p); });
  }
  for (const auto& s : scripts) {
    if (!known->insert(s).second) continue;
    const gtk::user_script_ptr script(webkit_user_script_new(
        s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(ucm, script.get());
  }
}

void set_icon(GtkWindow* win, const AppContext& ctx) {
  const window_icon& icon = ctx.app_icon ? *ctx.app_icon : ctx.default_window_icon;
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() < std::size_t(icon.width) * icon.height * 4) return;
  gtk::object<GdkPixbuf> pix = gtk::object<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height),
      static_cast<int>(icon.width * 4), nullptr, nullptr));
  gtk_window_set_icon(win, pix.get());
}

}  // namespace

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

// ---- operations ------------------------------------------------------------------------

result<bool> is_window_focused(const window& w) {
  return query<bool>(w, [](window_record& r) -> result<bool> { return gtk_window_is_active(r.window) != FALSE; });
}

result<void> unminimize_window(const window& w) {
  return change(w, [](window_record& r) { gtk_window_deiconify(r.window); });
}

result<void> show_window(const window& w) {
  return change(w, [](window_record& r) {
    show_once(r);
    gtk_widget_show(GTK_WIDGET(r.window));
  });
}

result<void> focus_window(const window& w) {
  return change(w, [](window_record& r) { gtk_window_present(r.window); });
}

result<void> navigate_window(const window& w, const kelto::url::url& address) {
  return change(w, [href = address.href()](window_record& r) { webkit_web_view_load_uri(r.view.get(), href.c_str()); });
}

result<void> run_page_script(const window& w, std::string script) {
  return change(w, [script = std::move(script)](window_record& r) {
    webkit_web_view_evaluate_javascript(r.view.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

std::string window_url(const window& w) {
  auto r = query<std::string>(w, [](window_record& rec) -> result<std::string> {
    const char* uri = webkit_web_view_get_uri(rec.view.get());
    return std::string(uri ? uri : "");
  });
  return r ? *r : std::string();
}

result<void> close_window(const window& w) {
  return change(w, [](window_record& r) { gtk_window_close(r.window); });
}

// ---- geometry ---------------------------------------------------------------------------

std::vector<monitor> list_monitors(const app_handle& app) {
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
    gtk_window_move(r.window, to_window_coordinate(p.x / s), to_window_coordinate(p.y / s));
  });
}
result<void> set_inner_size(const window& w, size sz) {
  return change(w, [sz](window_record& r) {
    const double s = scale_of(r);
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

// ---- builder -------------------------------------------------------------------------------

window_builder::window_builder(app_handle app, std::string label, std::string address)
    : m_spec(std::make_unique<spec>()) {
  m_spec->app = std::move(app);
  m_spec->label = std::move(label);
  m_spec->address = std::move(address);
}
window_builder::window_builder(window_builder&&) noexcept = default;
window_builder& window_builder::operator=(window_builder&&) noexcept = default;
window_builder::~window_builder() = default;

window_builder new_window_builder(const app_handle& app, std::string label, std::string address) {
  return window_builder(app, std::move(label), std::move(address));
}
window_builder& set_window_title(window_builder& b, std::string title) {
  b.get().title = std::move(title);
  return b;
}
window_builder& set_window_size(window_builder& b, double width, double height) {
  b.get().size = {width, height};
  return b;
}
window_builder& set_min_window_size(window_builder& b, double width, double height) {
  b.get().min_size = {width, height};
  return b;
}
window_builder& set_title_bar_style(window_builder& b, title_bar_style style) {
  // GTK draws one kind of title bar; the style is kept for the record.
  b.get().style = style;
  return b;
}
window_builder& add_start_script(window_builder& b, std::string script) {
  b.get().start_scripts.push_back(std::move(script));
  return b;
}
window_builder& set_navigation_hook(window_builder& b, navigation_hook hook) {
  b.get().navigation = std::move(hook);
  return b;
}
window_builder& set_new_window_hook(window_builder& b, new_window_hook hook) {
  b.get().new_window = std::move(hook);
  return b;
}
window_builder& set_title_changed_hook(window_builder& b, title_changed_hook hook) {
  b.get().title_changed = std::move(hook);
  return b;
}
window_builder& apply_window_features(window_builder& b, window_features features) {
  if (features.position) b.get().position = features.position;
  if (features.inner_size) b.get().size = features.inner_size;
  b.get().engine = std::move(features.engine);
  return b;
}

result<window> build_window(window_builder&& builder) {
  if (!on_main_thread()) return kelto::unexpected("window", "build_window must run on the main thread");
  window_builder::spec& b = builder.get();
  const app_handle app = b.app;
  auto& state = app.state();
  if (gtk::find_record(state, b.label)) {
    return kelto::unexpected("window", "a window with the label `" + b.label + "` already exists");
  }
  auto* request = static_cast<gtk::new_window_request*>(b.engine.get());
  if (!request) {
    if (auto u = kelto::url::parse_url(b.address); !u) {
      return kelto::unexpected("url", "invalid window address `" + b.address + "`: " + u.error().message);
    }
  }

  auto rec = std::make_shared<window_record>();
  rec->app = app;
  rec->label = b.label;
  rec->navigation = std::move(b.navigation);
  rec->new_window = std::move(b.new_window);
  rec->title_changed = std::move(b.title_changed);
  rec->view_token = "v" + std::to_string(state.next_view_token++) + "-" + state.invoke_key.substr(0, 8);

  if (request) {
    // The engine requires the new view to share the opener's configuration
    // (session, settings, content manager); that keeps window.opener.
    if (!request->built_label.empty()) {
      return kelto::unexpected("window", "the engine's new-window request was used for a window already");
    }
    request->built_label = b.label;
    rec->engine_made = true;
    rec->view = gtk::object<WebKitWebView>::ref_sink(
        WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(request->opener.get())));
    rec->content = gtk::object<WebKitUserContentManager>::ref(webkit_web_view_get_user_content_manager(rec->view.get()));
  } else {
    rec->content = gtk::object<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    gtk::install_bridge(app, rec->content.get());
    gtk::object<WebKitSettings> settings = gtk::object<WebKitSettings>::adopt(webkit_settings_new());
    // A page's gesture is lost across an await; pop-ups opened after an
    // asynchronous step must still reach the new-window hook.
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
    rec->view = gtk::object<WebKitWebView>::ref_sink(WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state.web_context.get(), "user-content-manager",
                     rec->content.get(), "settings", settings.get(), nullptr)));
  }
  add_start_scripts(rec->content.get(), b.start_scripts);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  rec->window = GTK_WINDOW(win);
  gtk_window_set_title(rec->window, b.title ? b.title->c_str() : state.context.config.product_name.c_str());
  if (b.position) {
    gtk_window_move(rec->window, to_window_coordinate(b.position->first), to_window_coordinate(b.position->second));
  }
  set_icon(rec->window, state.context);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(win), box);
  gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(rec->view.get()), TRUE, TRUE, 0);
  attach_menu_bar(app, rec->window, GTK_BOX(box));

  // The sizes asked for are the web view's: the window adds the menu bar.
  const gint chrome = std::clamp(chrome_height(*rec), 0, largest_window_side - 1);
  const auto [w, h] = b.size.value_or(std::pair<double, double>{default_width, default_height});
  gtk_window_set_default_size(rec->window, to_window_length(w, largest_window_side),
                              to_window_length(h, largest_window_side - chrome) + chrome);
  if (b.min_size) {
    GdkGeometry hints{};
    hints.min_width = to_window_length(b.min_size->first, largest_window_side);
    hints.min_height = to_window_length(b.min_size->second, largest_window_side - chrome) + chrome;
    gtk_window_set_geometry_hints(rec->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  WebKitWebView* view = rec->view.get();
  connect(*rec, view, "decide-policy", on_decide_policy);
  connect(*rec, view, "create", on_create);
  connect(*rec, view, "ready-to-show", on_ready_to_show);
  connect(*rec, view, "notify::title", on_title);
  connect(*rec, view, "load-changed", on_load_changed);
  connect(*rec, view, "print", on_print);
  connect(*rec, win, "delete-event", on_delete);
  connect(*rec, win, "configure-event", on_configure);
  connect(*rec, win, "focus-in-event", on_focus_in);
  connect(*rec, win, "destroy", on_destroy);

  state.windows.push_back(rec);
  {
    std::lock_guard lock(state.labels_lock);
    state.labels.push_back(rec->label);
  }

  if (request) {
    // The engine loads the requested page itself and asks to show the window
    // (ready-to-show) once the page's geometry is known.
    // The record is held weakly: the window may be gone before the loop turns.
    gtk::run_once(G_PRIORITY_HIGH, [weak = std::weak_ptr<window_record>(rec)] {
      if (auto r = weak.lock()) apply_popup_features(*r);
    });
  } else {
    webkit_web_view_load_uri(view, b.address.c_str());
    // The facilities see the window before it is mapped: a restored geometry
    // is in place from the first frame, and the window manager never
    // places the window anywhere else first. The window-state facility shows
    // it at the end of its restore; a window no facility has shown is shown
    // here, as built.
    report_created(*rec);
    if (rec->window) show_once(*rec);
  }
  return window(app, rec->label);
}

}  // namespace fw
