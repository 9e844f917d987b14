// Windows on GTK: the window builder, and building a window with its view.

#include <algorithm>
#include <set>

#include "gtk_menu.hpp"
#include "gtk_window.hpp"
#include "gtk_window_internal.hpp"

namespace fw {

using namespace gtk::window_internal;

namespace {

// Default content size of a window whose builder sets none (logical points).
constexpr int default_width = 800;
constexpr int default_height = 600;

// The data key under which a content manager remembers its start scripts.
constexpr const char* scripts_key = "kelto-start-scripts";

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
  connect(*rec, view, "load-failed", on_load_failed);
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
