// The application menu on GTK.
//
// A menu is a description (menu_model.hpp); each application window gets its
// own GtkMenuBar and GtkAccelGroup built from the installed description, since
// a GTK widget has one parent. Replacing the menu rebuilds every window's bar.
// Shortcuts live in the window's accel group, which GTK consults before the
// focused web view sees the key.

#include "gtk_menu.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/menu.hpp"
#include "gtk_app.hpp"
#include "menu_model.hpp"

namespace fw {

struct menu_registry {
  std::mutex lock;
  std::optional<menu> installed;  // guarded by lock

  // Main thread only from here on.
  struct bar {
    GtkWindow* window = nullptr;
    GtkBox* box = nullptr;
    GtkWidget* widget = nullptr;  // owned by box
    gtk::object<GtkAccelGroup> accel;
  };
  std::vector<bar> bars;
  // The open About dialog. It may outlive the registry (GTK's list of
  // top-level windows owns it), so its destroy handler reaches the registry
  // through a weak pointer.
  GtkWidget* about_dialog = nullptr;
};

namespace {

menu_registry& registry(const app_handle& app) {
  auto& slot = app.state().menus;
  if (!slot) slot = std::make_shared<menu_registry>();
  return *slot;
}

std::string running_app_name() {
  const char* name = g_get_application_name();
  return name ? name : "";
}

// ---- actions --------------------------------------------------------------

WebKitWebView* find_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  const gtk::list_ptr children(gtk_container_get_children(GTK_CONTAINER(widget)));
  for (GList* c = children.get(); c && !found; c = c->next) found = find_web_view(GTK_WIDGET(c->data));
  return found;
}

GtkWindow* active_window(menu_registry& reg) {
  for (const auto& b : reg.bars) {
    if (gtk_window_is_active(b.window)) return b.window;
  }
  return nullptr;
}

std::vector<GtkWindow*> app_windows(menu_registry& reg) {
  std::vector<GtkWindow*> out;
  for (const auto& b : reg.bars) out.push_back(b.window);
  return out;
}

void show_about(const app_handle& app, const std::string& name, GtkWindow* parent) {
  auto& reg = registry(app);
  if (reg.about_dialog) {
    gtk_window_present(GTK_WINDOW(reg.about_dialog));
    return;
  }
  GtkWidget* dialog = gtk_about_dialog_new();
  gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), name.c_str());
  if (parent) gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  reg.about_dialog = dialog;
  gtk::connect_signal<void(GtkDialog*, gint)>(dialog, "response",
                                               [](GtkDialog* d, gint) { gtk_widget_destroy(GTK_WIDGET(d)); });
  gtk::connect_signal<void(GtkWidget*)>(dialog, "destroy",
                                        [watch = std::weak_ptr<menu_registry>(app.state().menus)](GtkWidget* gone) {
                                          auto r = watch.lock();
                                          if (r && r->about_dialog == gone) r->about_dialog = nullptr;
                                        });
  gtk_window_present(GTK_WINDOW(dialog));
}

bool is_fullscreen(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
}

void editing_command(GtkWindow* window, const char* command) {
  if (!window) return;
  if (WebKitWebView* view = find_web_view(GTK_WIDGET(window))) webkit_web_view_execute_editing_command(view, command);
}

// The Linux counterparts of the standard items' actions. `window` is the
// window whose menu bar (or shortcut) was used, or the active window.
void perform_standard(const app_handle& app, standard_item kind, GtkWindow* window) {
  auto& reg = registry(app);
  switch (kind) {
    case standard_item::separator:
    case standard_item::hide_others:  // hiding other applications has no Linux counterpart
      return;
    case standard_item::hide:
      for (GtkWindow* w : app_windows(reg)) gtk_window_iconify(w);
      return;
    case standard_item::show_all:
      // The nearest Linux counterpart of showing every hidden application:
      // bring back this application's windows that Hide iconified.
      for (GtkWindow* w : app_windows(reg)) gtk_window_deiconify(w);
      return;
    case standard_item::quit:
      request_exit(app);
      return;
    case standard_item::cut:
      editing_command(window, WEBKIT_EDITING_COMMAND_CUT);
      return;
    case standard_item::copy:
      editing_command(window, WEBKIT_EDITING_COMMAND_COPY);
      return;
    case standard_item::paste:
      editing_command(window, WEBKIT_EDITING_COMMAND_PASTE);
      return;
    case standard_item::select_all:
      editing_command(window, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      return;
    case standard_item::toggle_full_screen:
      if (!window) return;
      if (is_fullscreen(window))
        gtk_window_unfullscreen(window);
      else
        gtk_window_fullscreen(window);
      return;
    case standard_item::minimize:
      if (window) gtk_window_iconify(window);
      return;
    case standard_item::zoom:
      if (!window) return;
      if (gtk_window_is_maximized(window))
        gtk_window_unmaximize(window);
      else
        gtk_window_maximize(window);
      return;
    case standard_item::close_window:
      // A close request, as the title bar's button makes: the window's close
      // handling (and the geometry facility) sees it.
      if (window) gtk_window_close(window);
      return;
  }
}

// What activating an item does, wherever the activation comes from.
void activate(const app_handle& app, const menu_item::impl& item, GtkWindow* window) {
  switch (item.what) {
    case menu_item::impl::kind::custom:
      dispatch_menu_event(app, menu_event{item.id});
      return;
    case menu_item::impl::kind::standard:
      perform_standard(app, item.standard, window);
      return;
    case menu_item::impl::kind::about:
      show_about(app, item.about_name, window);
      return;
    case menu_item::impl::kind::submenu:
      return;
  }
}

// ---- widgets ----------------------------------------------------------------

void add_shortcut(GtkWidget* widget, GtkAccelGroup* accel, const menu_text::accelerator& a) {
  const guint key = gdk_keyval_from_name(a.key.c_str());
  if (key == GDK_KEY_VoidSymbol || key == 0) return;
  unsigned mods = 0;
  if (a.control) mods |= GDK_CONTROL_MASK;
  if (a.alt) mods |= GDK_MOD1_MASK;
  if (a.shift) mods |= GDK_SHIFT_MASK;
  if (a.super) mods |= GDK_SUPER_MASK;
  const auto modifiers = static_cast<GdkModifierType>(mods);
  if (!gtk_accelerator_valid(key, modifiers)) return;
  gtk_widget_add_accelerator(widget, "activate", accel, key, modifiers, GTK_ACCEL_VISIBLE);
}

GtkWidget* build_entry(const app_handle& app, const menu_item& entry, GtkWindow* window, GtkAccelGroup* accel);

GtkWidget* build_submenu(const app_handle& app, const menu_item& entry, GtkWindow* window, GtkAccelGroup* accel) {
  const auto& item = entry.get();
  GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
  GtkWidget* submenu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(submenu), accel);
  for (const auto& child : item.children) {
    gtk_menu_shell_append(GTK_MENU_SHELL(submenu), build_entry(app, child, window, accel));
  }
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
  gtk_widget_set_sensitive(widget, item.enabled);
  return widget;
}

GtkWidget* build_entry(const app_handle& app, const menu_item& entry, GtkWindow* window, GtkAccelGroup* accel) {
  const auto& item = entry.get();
  if (item.what == menu_item::impl::kind::submenu) return build_submenu(app, entry, window, accel);
  if (item.what == menu_item::impl::kind::standard && item.standard == standard_item::separator) {
    return gtk_separator_menu_item_new();
  }
  GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
  gtk_widget_set_sensitive(widget, item.enabled);
  if (item.accel) add_shortcut(widget, accel, *item.accel);
  // `window` is the bar's window, which outlives the bar and so this item.
  gtk::connect_signal<void(GtkMenuItem*)>(widget, "activate", [app, entry, window](GtkMenuItem*) {
    activate(app, entry.get(), window);
  });
  return widget;
}

GtkWidget* build_bar(const app_handle& app, const menu& m, GtkWindow* window, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& submenu : m.get().submenus) {
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), build_entry(app, submenu, window, accel));
  }
  return bar;
}

std::optional<menu> installed_menu(menu_registry& reg) {
  std::lock_guard lock(reg.lock);
  return reg.installed;
}

// Replaces the bar (and its shortcuts) of one window with the installed menu.
void refresh_bar(const app_handle& app, menu_registry::bar& b, const std::optional<menu>& m) {
  if (b.widget) gtk_widget_destroy(b.widget);
  b.widget = nullptr;
  if (b.accel) gtk_window_remove_accel_group(b.window, b.accel.get());
  b.accel = gtk::object<GtkAccelGroup>::adopt(gtk_accel_group_new());
  gtk_window_add_accel_group(b.window, b.accel.get());
  if (!m) return;
  b.widget = build_bar(app, *m, b.window, b.accel.get());
  gtk_box_pack_start(b.box, b.widget, FALSE, FALSE, 0);
  gtk_box_reorder_child(b.box, b.widget, 0);
  gtk_widget_show_all(b.widget);
}

void refresh_all_bars(const app_handle& app) {
  auto& reg = registry(app);
  const auto m = installed_menu(reg);
  for (auto& b : reg.bars) refresh_bar(app, b, m);
}

// Forgets the bar of a destroyed window. The bar's widgets go with the
// window; erasing the entry drops our reference to its accel group.
void forget_bar(menu_registry& reg, GtkWindow* window) {
  std::erase_if(reg.bars, [&](const menu_registry::bar& b) { return b.window == window; });
}

}  // namespace

// ---- public operations ---------------------------------------------------------

result<menu_item> new_standard_menu_item(const app_handle& /*app*/, standard_item kind) {
  return menu_model::make_standard(kind, running_app_name());
}

result<menu_item> new_about_menu_item(const app_handle& app, std::string text, about_options options) {
  return menu_model::make_about(std::move(text), options.name ? *options.name : app_config(app).product_name);
}

result<std::optional<menu>> set_app_menu(const app_handle& app, menu m) {
  auto& reg = registry(app);
  std::optional<menu> previous;
  {
    std::lock_guard lock(reg.lock);
    previous = std::exchange(reg.installed, std::move(m));
  }
  gtk::on_main(app, [app] { refresh_all_bars(app); });
  return previous;
}

void activate_menu_item(const app_handle& app, std::string_view id) {
  gtk::on_main(app, [app, id = std::string(id)] {
    auto& reg = registry(app);
    const auto m = installed_menu(reg);
    if (!m) return;
    const auto* item = menu_model::find_item(m->get().submenus, id);
    if (!item || !item->enabled) return;
    activate(app, *item, active_window(reg));
  });
}

void install_default_menu(const app_handle& app) {
  auto m = menu_model::default_menu(app_config(app).product_name, running_app_name());
  auto& reg = registry(app);
  {
    std::lock_guard lock(reg.lock);
    reg.installed = std::move(m);
  }
  gtk::on_main(app, [app] { refresh_all_bars(app); });
}

void attach_menu_bar(const app_handle& app, GtkWindow* window, GtkBox* box) {
  auto& reg = registry(app);
  reg.bars.push_back(menu_registry::bar{window, box, nullptr, {}});
  refresh_bar(app, reg.bars.back(), installed_menu(reg));
  // Connected to the window itself, so the connection ends with it; the
  // registry may be gone first.
  gtk::connect_signal<void(GtkWidget*)>(window, "destroy",
                                        [watch = std::weak_ptr<menu_registry>(app.state().menus)](GtkWidget* gone) {
                                          if (auto r = watch.lock()) forget_bar(*r, GTK_WINDOW(gone));
                                        });
}

}  // namespace fw
