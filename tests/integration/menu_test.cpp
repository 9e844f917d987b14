// The menu bar on real GTK windows under Xvfb with openbox: what the bars
// show, replacing the menu, shortcuts (also real key presses) reaching the
// menu-event hook, the standard items' actions and the About dialog.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "kelto/json_quote.hpp"
#include "menu_harness.hpp"

namespace {

using kelto_test::build_test_app;
using kelto_test::gtk_window_titled;
using kelto_test::make_context;
using kelto_test::open_window;
using kelto_test::pump_idle;
using kelto_test::pump_until;

// Also the product name given to make_context, so the default menu's first title and its Hide and
// Quit labels carry it.
constexpr const char* product = "Kelto Test";
constexpr const char* blank = "about:blank";

// ---- looking at the bars ------------------------------------------------------

std::vector<GtkWidget*> children_of(GtkWidget* w) {
  std::vector<GtkWidget*> out;
  // Returns empty for null or for a non-container, so callers may pass a menu item that has no
  // submenu. Only the list is freed; the widgets are not referenced.
  if (!w || !GTK_IS_CONTAINER(w)) return out;
  GList* all = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* l = all; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(all);
  return out;
}

// Walks the widget tree depth-first, parent before children, so bars come out in tree order.
void collect_bars(GtkWidget* w, std::vector<GtkWidget*>& out) {
  if (GTK_IS_MENU_BAR(w)) out.push_back(w);
  for (GtkWidget* c : children_of(w)) collect_bars(c, out);
}

std::vector<GtkWidget*> bars_of(GtkWindow* window) {
  std::vector<GtkWidget*> out;
  collect_bars(GTK_WIDGET(window), out);
  return out;
}

GtkWidget* bar_of(GtkWindow* window) {
  auto bars = bars_of(window);
  // Returns nullptr unless there is exactly one bar, so a stale bar left beside a new one fails
  // the test instead of being read.
  return bars.size() == 1 ? bars.front() : nullptr;
}

std::string label_of(GtkWidget* item) {
  // Separators read as "---" so they can sit in the expected label vectors. A missing label reads
  // as "".
  if (GTK_IS_SEPARATOR_MENU_ITEM(item)) return "---";
  const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  return l ? l : "";
}

std::vector<std::string> titles_of(GtkWidget* bar) {
  std::vector<std::string> out;
  for (GtkWidget* item : children_of(bar)) out.push_back(label_of(item));
  return out;
}

GtkWidget* submenu_item(GtkWidget* bar, std::string_view title) {
  for (GtkWidget* item : children_of(bar)) {
    // Exact comparison with the text the bar shows, so "&Reload" is looked up as "Reload".
    if (label_of(item) == title) return item;
  }
  return nullptr;
}

std::vector<GtkWidget*> entries_of(GtkWidget* bar, std::string_view title) {
  GtkWidget* top = submenu_item(bar, title);
  if (!top) return {};
  // A top item without a submenu gives children_of(nullptr), which is empty.
  return children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top)));
}

std::vector<std::string> labels_in(GtkWidget* bar, std::string_view title) {
  std::vector<std::string> out;
  for (GtkWidget* e : entries_of(bar, title)) out.push_back(label_of(e));
  return out;
}

GtkWidget* entry_labelled(GtkWidget* bar, std::string_view title, std::string_view label) {
  for (GtkWidget* e : entries_of(bar, title)) {
    if (label_of(e) == label) return e;
  }
  return nullptr;
}

gboolean find_closure(GtkAccelKey* /*key*/, GClosure* closure, gpointer data) {
  auto* closures = static_cast<GList*>(data);
  // Returning true stops gtk_accel_group_find at the first accelerator whose closure belongs to
  // the item.
  return g_list_find(closures, closure) != nullptr;
}

// The shortcut bound to `item` in its window's accel groups, as GTK's
// accelerator text ("<Primary>r"), or "" when it has none.
std::string shortcut_of(GtkWindow* window, GtkWidget* item) {
  GList* closures = gtk_widget_list_accel_closures(item);
  std::string out;
  // Groups are tried in order, and the loop stops at the first group holding one of the item's
  // closures.
  for (GSList* g = gtk_accel_groups_from_object(G_OBJECT(window)); g && out.empty(); g = g->next) {
    if (GtkAccelKey* key = gtk_accel_group_find(GTK_ACCEL_GROUP(g->data), find_closure, closures)) {
      // Turns the key and modifiers into GTK's text. For example, R with Control reads as
      // "<Primary>r".
      gchar* name = gtk_accelerator_name(key->accel_key, key->accel_mods);
      out = name;
      g_free(name);
    }
  }
  g_list_free(closures);
  return out;
}

std::string with_app_name(const char* verb) {
  // Builds the label expected on the Hide and Quit items: the verb, a space, then GLib's
  // application name trimmed of whitespace. A name of " Kelto Test " gives "Quit Kelto Test". An
  // unset or blank name gives the bare verb.
  std::string name = g_get_application_name() ? g_get_application_name() : "";
  const auto first = name.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return verb;
  name = name.substr(first, name.find_last_not_of(" \t\n\r\f\v") - first + 1);
  return std::string(verb) + " " + name;
}

// ---- the application's menu, as the app builds one ---------------------------------

struct built_menu {
  fw::menu bar;
  std::string about_id;
  std::string quit_id;
  std::vector<std::pair<fw::standard_item, std::string>> standard_ids;
  std::string id_of(fw::standard_item kind) const {
    // Linear search. A kind that was never built gives "". A kind built several times, such as
    // separator, gives the id of the first one built.
    for (const auto& [k, id] : standard_ids) {
      if (k == kind) return id;
    }
    return {};
  }
};

// Builds a five-submenu bar. The custom items have fixed ids ("reload", "web", "salt", "off") that
// tests activate directly. The standard and About items get their ids from the framework, so those
// ids are collected here.
built_menu app_menu(const fw::app_handle& app, const char* reload_accel = "CmdOrCtrl+R") {
  std::vector<std::pair<fw::standard_item, std::string>> ids;
  auto standard = [&](fw::standard_item kind) {
    auto item = fw::new_standard_menu_item(app, kind).value();
    ids.emplace_back(kind, item.id());
    return item;
  };
  using fw::standard_item;
  // The "&" marks a mnemonic, and the bar shows "Reload".
  auto reload = fw::new_menu_item(app, "reload", "&Reload", true, std::string(reload_accel)).value();
  auto web = fw::new_menu_item(app, "web", "Open Kelto in browser", true, std::nullopt).value();
  // "&&" stands for a literal ampersand, shown as "Salt & Pepper". "Ctrl+Banana" is a shortcut
  // that does not parse.
  auto salt = fw::new_menu_item(app, "salt", "Salt && Pepper", true, std::string("Ctrl+Banana")).value();
  // A disabled item that still has a shortcut, so tests can check that Ctrl+D never raises an
  // event.
  auto off = fw::new_menu_item(app, "off", "Disabled", false, std::string("CmdOrCtrl+D")).value();
  auto about = fw::new_about_menu_item(app, "About Kelto", fw::about_options{"Kelto"}).value();
  auto quit = standard(standard_item::quit);
  auto first = fw::new_submenu(app, "Kelto", true,
                               {about, standard(standard_item::separator), standard(standard_item::hide),
                                standard(standard_item::hide_others), standard(standard_item::show_all),
                                standard(standard_item::separator), quit})
                   .value();
  auto edit = fw::new_submenu(app, "Edit", true,
                              {standard(standard_item::cut), standard(standard_item::copy),
                               standard(standard_item::paste), standard(standard_item::select_all)})
                  .value();
  auto view = fw::new_submenu(app, "View", true,
                              {reload, standard(standard_item::separator), standard(standard_item::toggle_full_screen)})
                  .value();
  auto win = fw::new_submenu(app, "Window", true,
                             {standard(standard_item::minimize), standard(standard_item::zoom),
                              standard(standard_item::close_window)})
                 .value();
  auto help = fw::new_submenu(app, "Help", true, {web, salt, off}).value();
  auto m = fw::new_menu(app, {first, edit, view, win, help}).value();
  return built_menu{m, about.id(), quit.id(), ids};
}

class Menu : public testing::Test {
 protected:
  // Declared before events and constructed before any app a test builds, giving that app private
  // home folders for the test's lifetime.
  kelto::test::private_dirs home;
  std::vector<std::string> events;

  kelto_test::test_app start(std::map<std::string, std::string> pages = {}) {
    // The hook appends each menu event's id to events in arrival order. Tests read that order as
    // proof that earlier activations raised nothing.
    return build_test_app(make_context(product, std::move(pages)), {},
                          [this](const fw::app_handle&, const fw::menu_event& e) {
                            events.push_back(fw::menu_event_id(e));
                          });
  }
};

// ---- what the bars show -------------------------------------------------------------

TEST_F(Menu, DefaultMenuIsOnWindowsUntilTheAppSetsItsOwn) {
  auto t = start();
  open_window(t.handle, "first", blank);
  GtkWindow* window = gtk_window_titled("first");
  ASSERT_NE(window, nullptr);
  GtkWidget* bar = bar_of(window);
  ASSERT_NE(bar, nullptr);
  // No set_app_menu call was made, so this is the framework's default menu, titled with the
  // product name.
  EXPECT_EQ(titles_of(bar), (std::vector<std::string>{product, "Edit", "View", "Window", "Help"}));
  // Regression: the app's product name was never given to GLib, so the
  // items read a bare "Quit".
  EXPECT_EQ(labels_in(bar, product), (std::vector<std::string>{std::string("Hide ") + product, "Hide Others",
                                                                "Show All", "---", std::string("Quit ") + product}));
  EXPECT_EQ(labels_in(bar, "Help"), (std::vector<std::string>{std::string("About ") + product}));
  // The bar sits above the web view.
  GtkWidget* box = gtk_widget_get_parent(bar);
  ASSERT_TRUE(GTK_IS_BOX(box));
  // Being the box's first child places the bar above the web view.
  EXPECT_EQ(children_of(box).front(), bar);
}

TEST_F(Menu, BarShowsStrippedTextsStandardLabelsAndLinuxShortcuts) {
  auto t = start();
  open_window(t.handle, "main", blank);
  auto built = app_menu(t.handle);
  ASSERT_TRUE(fw::set_app_menu(t.handle, built.bar));
  GtkWindow* window = gtk_window_titled("main");
  GtkWidget* bar = bar_of(window);
  ASSERT_NE(bar, nullptr);

  EXPECT_EQ(titles_of(bar), (std::vector<std::string>{"Kelto", "Edit", "View", "Window", "Help"}));
  EXPECT_EQ(labels_in(bar, "Kelto"), (std::vector<std::string>{"About Kelto", "---", with_app_name("Hide"),
                                                                "Hide Others", "Show All", "---",
                                                                with_app_name("Quit")}));
  EXPECT_EQ(labels_in(bar, "Edit"), (std::vector<std::string>{"Cut", "Copy", "Paste", "Select All"}));
  EXPECT_EQ(labels_in(bar, "View"), (std::vector<std::string>{"Reload", "---", "Toggle Full Screen"}));
  EXPECT_EQ(labels_in(bar, "Window"), (std::vector<std::string>{"Minimize", "Zoom", "Close Window"}));
  EXPECT_EQ(labels_in(bar, "Help"), (std::vector<std::string>{"Open Kelto in browser", "Salt & Pepper", "Disabled"}));

  struct row {
    const char* submenu;
    std::string label;
    const char* shortcut;
  };
  const std::vector<row> rows{
      {"View", "Reload", "<Primary>r"},
      {"Help", "Open Kelto in browser", ""},
      {"Help", "Salt & Pepper", ""},  // "Ctrl+Banana" does not parse: no shortcut
      {"Help", "Disabled", "<Primary>d"},
      {"Kelto", "About Kelto", ""},
      {"Kelto", with_app_name("Hide"), "<Primary>h"},
      {"Kelto", "Hide Others", ""},
      {"Kelto", "Show All", ""},
      {"Kelto", with_app_name("Quit"), "<Primary>q"},
      {"Edit", "Cut", "<Primary>x"},
      {"Edit", "Copy", "<Primary>c"},
      {"Edit", "Paste", "<Primary>v"},
      {"Edit", "Select All", "<Primary>a"},
      {"View", "Toggle Full Screen", "F11"},
      {"Window", "Minimize", "<Primary>m"},
      {"Window", "Zoom", ""},
      {"Window", "Close Window", "<Primary>w"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    GtkWidget* item = entry_labelled(bar, r.submenu, r.label);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(shortcut_of(window, item), r.shortcut);
  }
  EXPECT_FALSE(gtk_widget_get_sensitive(entry_labelled(bar, "Help", "Disabled")));
  // Hiding other applications has no counterpart here: shown, inert.
  EXPECT_FALSE(gtk_widget_get_sensitive(entry_labelled(bar, "Kelto", "Hide Others")));
  EXPECT_TRUE(gtk_widget_get_sensitive(entry_labelled(bar, "Kelto", "Show All")));
}

TEST_F(Menu, SetAppMenuReplacesEveryBarAndHandsBackThePreviousMenu) {
  auto t = start();
  open_window(t.handle, "one", blank);
  open_window(t.handle, "two", blank);
  auto first = app_menu(t.handle);
  auto previous = fw::set_app_menu(t.handle, first.bar);
  ASSERT_TRUE(previous);
  // The outer result says whether the call succeeded. The inner optional says whether a menu was
  // installed before it.
  ASSERT_TRUE(previous->has_value()) << "the default menu comes back";
  // Menus are told apart by the address of the object they wrap.
  EXPECT_NE(&(*previous)->get(), &first.bar.get());

  for (const char* label : {"one", "two"}) {
    SCOPED_TRACE(label);
    auto bars = bars_of(gtk_window_titled(label));
    ASSERT_EQ(bars.size(), 1u) << "one bar per window, the old one gone";
    EXPECT_EQ(titles_of(bars.front()).front(), "Kelto");
  }
  // A window opened after the replacement also gets the current menu.
  open_window(t.handle, "three", blank);
  ASSERT_NE(bar_of(gtk_window_titled("three")), nullptr);
  EXPECT_EQ(titles_of(bar_of(gtk_window_titled("three"))).front(), "Kelto");

  // A single empty submenu whose title "&Other" is shown stripped as "Other".
  auto other = fw::new_menu(t.handle, {fw::new_submenu(t.handle, "&Other", true, {}).value()}).value();
  auto back = fw::set_app_menu(t.handle, other);
  ASSERT_TRUE(back && back->has_value());
  // The menu handed back is the same object installed earlier, not a copy.
  EXPECT_EQ(&(*back)->get(), &first.bar.get());
  for (const char* label : {"one", "two", "three"}) {
    SCOPED_TRACE(label);
    auto bars = bars_of(gtk_window_titled(label));
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(titles_of(bars.front()), (std::vector<std::string>{"Other"}));
  }
}

TEST_F(Menu, SetAppMenuFromAnotherThreadTakesEffectOnTheLoop) {
  auto t = start();
  open_window(t.handle, "main", blank);
  auto m = app_menu(t.handle);
  std::optional<fw::menu> previous;
  bool ok = false;
  // The call's result is ready once join returns, but the bar changes only when the GTK loop runs,
  // which pump_until drives on this thread.
  std::thread worker([&] {
    auto r = fw::set_app_menu(t.handle, m.bar);
    ok = r.has_value();
    if (ok) previous = std::move(*r);
  });
  worker.join();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(previous.has_value());
  ASSERT_TRUE(pump_until([] {
    GtkWidget* bar = bar_of(gtk_window_titled("main"));
    return bar && titles_of(bar).front() == "Kelto";
  }));
}

// ---- menu events ------------------------------------------------------------------

TEST_F(Menu, ActivatingItemsDeliversTheirIdsToTheHook) {
  auto t = start();
  open_window(t.handle, "main", blank);
  auto m = app_menu(t.handle);
  ASSERT_TRUE(fw::set_app_menu(t.handle, m.bar));

  // Of the six activations below, only reload, web and salt should raise events, and in that
  // order.
  fw::activate_menu_item(t.handle, "reload");
  fw::activate_menu_item(t.handle, "web");
  fw::activate_menu_item(t.handle, "off");     // disabled: nothing
  fw::activate_menu_item(t.handle, "Reload");  // no such item: nothing
  fw::activate_menu_item(t.handle, m.id_of(fw::standard_item::copy));  // standard items raise no event
  // A known item as the marker: activations are handled in order, so once
  // its event is in, any event of the items above would be too.
  fw::activate_menu_item(t.handle, "salt");
  ASSERT_TRUE(pump_until([&] { return !events.empty() && events.back() == "salt"; }));
  EXPECT_EQ(events, (std::vector<std::string>{"reload", "web", "salt"}));

  // A click on the bar's item takes the same road.
  GtkWidget* bar = bar_of(gtk_window_titled("main"));
  // Activating the GTK item directly stands in for a user's click.
  gtk_menu_item_activate(GTK_MENU_ITEM(entry_labelled(bar, "Help", "Salt & Pepper")));
  ASSERT_TRUE(pump_until([&] { return events.size() >= 4; }));
  EXPECT_EQ(events, (std::vector<std::string>{"reload", "web", "salt", "salt"}));
}

TEST_F(Menu, ShortcutsOfTheInstalledMenuOnlyFire) {
  auto t = start();
  open_window(t.handle, "main", blank);
  GtkWindow* window = gtk_window_titled("main");
  ASSERT_TRUE(fw::set_app_menu(t.handle, app_menu(t.handle).bar));

  // Each case ends with a shortcut that does fire, as the marker: shortcuts
  // are handled in order, so once its event is in, any event of the keys
  // before it would be too.
  EXPECT_FALSE(gtk_accel_groups_activate(G_OBJECT(window), GDK_KEY_d, GDK_CONTROL_MASK)) << "disabled item";
  EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(window), GDK_KEY_r, GDK_CONTROL_MASK));
  ASSERT_TRUE(pump_until([&] { return !events.empty(); }));
  EXPECT_EQ(events, (std::vector<std::string>{"reload"}));

  // After a replacement, Ctrl+R belongs to the new menu alone.
  auto again = fw::new_menu_item(t.handle, "again", "Again", true, std::string("Ctrl+R")).value();
  auto then = fw::new_menu_item(t.handle, "then", "Then", true, std::string("Ctrl+T")).value();
  ASSERT_TRUE(fw::set_app_menu(
      t.handle, fw::new_menu(t.handle, {fw::new_submenu(t.handle, "File", true, {again, then}).value()}).value()));
  // If the old menu's accelerator were still attached, events would gain a second "reload" or
  // something other than "again".
  EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(window), GDK_KEY_r, GDK_CONTROL_MASK));
  EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(window), GDK_KEY_t, GDK_CONTROL_MASK));
  ASSERT_TRUE(pump_until([&] { return events.back() == "then"; }));
  EXPECT_EQ(events, (std::vector<std::string>{"reload", "again", "then"}));
}

// Runs a program to the end; true when it exited with status 0.
bool run_tool(std::vector<std::string> argv) {
  std::vector<char*> args;
  // The argv strings must outlive args, and data() gives the mutable char* that g_spawn_sync
  // takes. The list ends with a null pointer.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  gint status = -1;
  GError* error = nullptr;
  // G_SPAWN_SEARCH_PATH finds the program through PATH. The child's output is not captured.
  const gboolean ran = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                                    nullptr, &status, &error);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  // Succeeds only when the program both started and exited normally with status 0.
  return ran && g_spawn_check_wait_status(status, nullptr);
}

bool focus(const fw::window& w) {
  (void)fw::show_window(w);
  (void)fw::focus_window(w);
  return pump_until([&] {
    auto f = fw::is_window_focused(w);
    return f && *f;
  });
}

TEST_F(Menu, RealKeyPressReachesTheHookOverTheFocusedPage) {
  // The autofocused input puts keyboard focus inside the web page, so the shortcuts must reach the
  // hook past the page.
  auto t = start({{"/page", "<!doctype html><input id=field autofocus>"}});
  auto w = open_window(t.handle, "main", std::string(fw::asset_origin) + "/page");
  ASSERT_TRUE(fw::set_app_menu(t.handle, app_menu(t.handle).bar));
  ASSERT_TRUE(focus(w));
  pump_idle();

  // The disabled item's Ctrl+D goes first: if it raised anything, it would
  // arrive before the reload.
  ASSERT_TRUE(run_tool({"xdotool", "key", "--clearmodifiers", "ctrl+d"}));
  ASSERT_TRUE(run_tool({"xdotool", "key", "--clearmodifiers", "ctrl+r"}));
  ASSERT_TRUE(pump_until([&] { return !events.empty(); }));
  // Pumping once more after the first event lets any later event land before the exact comparison.
  pump_idle();
  EXPECT_EQ(events, (std::vector<std::string>{"reload"}));
}

// ---- standard items --------------------------------------------------------------

TEST_F(Menu, WindowItemsActOnTheActiveWindow) {
  auto t = start();
  auto main = open_window(t.handle, "main", blank);
  auto other = open_window(t.handle, "other", blank);
  auto m = app_menu(t.handle);
  ASSERT_TRUE(fw::set_app_menu(t.handle, m.bar));
  ASSERT_TRUE(focus(main));
  using fw::standard_item;
  const auto fire = [&](standard_item kind) { fw::activate_menu_item(t.handle, m.id_of(kind)); };
  // The window manager may take focus away for a moment while it changes a
  // window's state; the items act on the window that is active when fired.
  const auto fire_on_active = [&](const fw::window& w, standard_item kind) {
    // Failing to regain focus is reported, but the item is still fired.
    EXPECT_TRUE(pump_until([&] {
      auto f = fw::is_window_focused(w);
      return f && *f;
    }));
    fire(kind);
  };
  // Turns a query such as fw::is_maximized into a pump_until condition. The condition holds only
  // when the query succeeds and reports true.
  const auto holds = [](auto query, const fw::window& w) {
    return [query, w] {
      auto r = query(w);
      return r && *r;
    };
  };
  const auto not_ = [](std::function<bool()> f) { return [f] { return !f(); }; };

  fire_on_active(main, standard_item::zoom);
  EXPECT_TRUE(pump_until(holds(fw::is_maximized, main)));
  // Zoom changes only the active window.
  EXPECT_FALSE(*fw::is_maximized(other));
  fire_on_active(main, standard_item::zoom);
  EXPECT_TRUE(pump_until(not_(holds(fw::is_maximized, main))));

  fire_on_active(main, standard_item::toggle_full_screen);
  EXPECT_TRUE(pump_until(holds(fw::is_fullscreen, main)));
  fire_on_active(main, standard_item::toggle_full_screen);
  EXPECT_TRUE(pump_until(not_(holds(fw::is_fullscreen, main))));

  fire_on_active(main, standard_item::minimize);
  EXPECT_TRUE(pump_until(holds(fw::is_minimized, main)));
  EXPECT_FALSE(*fw::is_minimized(other));
  // Show All undoes a minimize.
  fire(standard_item::show_all);
  EXPECT_TRUE(pump_until(not_(holds(fw::is_minimized, main))));

  // Hide minimizes every window, not only the active one.
  fire(standard_item::hide);
  EXPECT_TRUE(pump_until(holds(fw::is_minimized, main)));
  EXPECT_TRUE(pump_until(holds(fw::is_minimized, other)));
  fire(standard_item::hide_others);  // inert
  fire(standard_item::show_all);
  EXPECT_TRUE(pump_until(not_(holds(fw::is_minimized, main))));
  EXPECT_TRUE(pump_until(not_(holds(fw::is_minimized, other))));

  ASSERT_TRUE(focus(other));
  fire_on_active(other, standard_item::close_window);
  // find_window comes back empty once the closed window is gone.
  EXPECT_TRUE(pump_until([&] { return !fw::find_window(t.handle, "other"); }));
  EXPECT_TRUE(fw::find_window(t.handle, "main").has_value());
}

TEST_F(Menu, EditItemsRunTheFocusedPagesEditingCommands) {
  std::vector<std::string> titles;
  auto t = start({{"/page", "<!doctype html><title>ready</title><input id=a value='hello kelto'><input id=b>"}});
  auto w = open_window(t.handle, "main", std::string(fw::asset_origin) + "/page", &titles);
  auto m = app_menu(t.handle);
  ASSERT_TRUE(fw::set_app_menu(t.handle, m.bar));
  ASSERT_TRUE(pump_until([&] { return !titles.empty() && titles.back() == "ready"; }));
  ASSERT_TRUE(focus(w));
  using fw::standard_item;
  const auto fire = [&](standard_item kind) { fw::activate_menu_item(t.handle, m.id_of(kind)); };
  // Runs `script`, which ends by setting the title; waits for that title and
  // hands it back. Scripts and editing commands reach the page in call order.
  int step = 0;
  const auto run = [&](const std::string& script, const std::string& report) {
    // The numbered tag separates each step's report from earlier titles. With tag "step2:" and
    // report a.selectionStart+'-'+a.selectionEnd, the title becomes "step2:0-11" and run returns
    // "0-11". json_quote turns the tag into a JavaScript string literal.
    const std::string tag = "step" + std::to_string(++step) + ":";
    EXPECT_TRUE(fw::run_page_script(w, script + ";document.title=" + kelto::json_quote(tag) + "+(" + report + ")"));
    std::string seen;
    EXPECT_TRUE(pump_until([&] {
      if (titles.empty() || !titles.back().starts_with(tag)) return false;
      seen = titles.back().substr(tag.size());
      return true;
    }));
    return seen;
  };

  run("a.focus();a.setSelectionRange(0,0)", "''");
  fire(standard_item::select_all);
  // "hello kelto" is 11 characters, so Select All gives a selection from 0 to 11.
  EXPECT_EQ(run("", "a.selectionStart+'-'+a.selectionEnd"), "0-11");
  fire(standard_item::copy);
  run("b.focus()", "''");
  fire(standard_item::paste);
  EXPECT_EQ(run("", "b.value"), "hello kelto");

  run("a.focus();a.value='cut me';a.select()", "''");
  fire(standard_item::cut);
  // Cut empties the selected field, and the following paste shows the text went to the clipboard.
  EXPECT_EQ(run("", "a.value"), "");
  run("b.value='';b.focus()", "''");
  fire(standard_item::paste);
  EXPECT_EQ(run("", "b.value"), "cut me");
}

// The About dialogs on screen.
std::vector<GtkAboutDialog*> visible_about_dialogs() {
  std::vector<GtkAboutDialog*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    // Hidden About dialogs are still top-level windows, so only visible ones are counted.
    if (GTK_IS_ABOUT_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      out.push_back(GTK_ABOUT_DIALOG(l->data));
    }
  }
  g_list_free(all);
  return out;
}

TEST_F(Menu, AboutShowsOneStandardDialogWithOnlyTheName) {
  auto t = start();
  open_window(t.handle, "main", blank);
  auto m = app_menu(t.handle);
  ASSERT_TRUE(fw::set_app_menu(t.handle, m.bar));

  fw::activate_menu_item(t.handle, m.about_id);
  ASSERT_TRUE(pump_until([&] { return visible_about_dialogs().size() == 1; }));
  GtkAboutDialog* about = visible_about_dialogs().front();
  EXPECT_STREQ(gtk_about_dialog_get_program_name(about), "Kelto");
  // Null means the field was never set on the dialog.
  EXPECT_EQ(gtk_about_dialog_get_version(about), nullptr);
  EXPECT_EQ(gtk_about_dialog_get_comments(about), nullptr);
  EXPECT_EQ(gtk_about_dialog_get_copyright(about), nullptr);
  EXPECT_EQ(gtk_about_dialog_get_website(about), nullptr);
  EXPECT_EQ(gtk_about_dialog_get_license(about), nullptr);
  EXPECT_EQ(gtk_about_dialog_get_authors(about), nullptr);

  fw::activate_menu_item(t.handle, m.about_id);
  // A custom item as the marker: once its event is in, the second About has
  // been handled.
  fw::activate_menu_item(t.handle, "web");
  // Comparing the whole vector also shows that neither About activation raised an event.
  ASSERT_TRUE(pump_until([&] { return events == std::vector<std::string>{"web"}; }));
  EXPECT_EQ(visible_about_dialogs().size(), 1u) << "a second About brings the open one forward";
  // Answers as a window close would, then waits until no About dialog is visible.
  gtk_dialog_response(GTK_DIALOG(about), GTK_RESPONSE_DELETE_EVENT);
  EXPECT_TRUE(pump_until([&] { return visible_about_dialogs().empty(); }));
}

// Tells when the application that held it has gone.
class gone_probe : public fw::plugin {
 public:
  explicit gone_probe(bool* gone) : m_gone(gone) {}
  // Set when the plugin object is destroyed. The test holds no other reference, so the flag turns
  // true only when the application lets go of it.
  ~gone_probe() override { *m_gone = true; }
  std::string name() const override { return "gone-probe"; }

 private:
  bool* m_gone;
};

// While on, memory the program frees is kept and filled with a pattern
// instead of going back to the allocator, so a later write into freed memory
// (from code ASan does not see, such as GTK's) shows as a broken pattern.
namespace freed_watch {
// The byte written over each kept block.
constexpr unsigned char pattern = 0xA5;
// Up to 65536 blocks are kept; once the array is full, further frees go straight to std::free.
constexpr std::size_t capacity = 1 << 16;
std::atomic<bool> on{false};
std::mutex lock;
std::array<std::pair<unsigned char*, std::size_t>, capacity> kept;
std::size_t count = 0;

bool keep(void* p) {
  // Null pointers, and any free while the watch is off, pass through to std::free.
  if (!p || !on.load()) return false;
  std::lock_guard guard(lock);
  if (count == capacity) return false;
  // The usable size may exceed the size asked for, and the whole usable block is filled.
  const std::size_t n = malloc_usable_size(p);
  std::memset(p, pattern, n);
  // Kept blocks are never handed back to the allocator, so the pattern stays checkable.
  kept[count++] = {static_cast<unsigned char*>(p), n};
  return true;
}

void release(void* p) noexcept {
  if (!keep(p)) std::free(p);
}

// Whether `p` lies in a kept block.
bool holds(const void* p) {
  std::lock_guard guard(lock);
  const auto* byte = static_cast<const unsigned char*>(p);
  // A linear scan over every kept block, testing whether p falls inside it.
  for (std::size_t i = 0; i < count; ++i)
    if (byte >= kept[i].first && byte < kept[i].first + kept[i].second) return true;
  return false;
}

// The first kept block whose pattern was written over, or -1.
long first_written() {
  std::lock_guard guard(lock);
  for (std::size_t i = 0; i < count; ++i) {
    // Returns the block's index in kept, not its address.
    const auto [p, n] = kept[i];
    for (std::size_t j = 0; j < n; ++j)
      if (p[j] != pattern) return static_cast<long>(i);
  }
  return -1;
}
}  // namespace freed_watch

// GTK's list of top-level windows owns the About dialog, so it can outlive
// the application that opened it. Closing it later must write nothing into
// that application's freed menus.
TEST_F(Menu, AboutDialogThatOutlivesItsApplicationClosesHarmlessly) {
  bool first_gone = false;
  GtkWidget* orphan = nullptr;
  const void* menu_block = nullptr;
  {
    auto first = build_test_app(make_context(product), {std::make_shared<gone_probe>(&first_gone)});
    auto m = app_menu(first.handle);
    // Records where the menu object lives, to check later that its block was freed while the watch
    // was on.
    menu_block = &m.bar.get();
    ASSERT_TRUE(fw::set_app_menu(first.handle, m.bar));
    fw::activate_menu_item(first.handle, m.about_id);
    ASSERT_TRUE(pump_until([] { return visible_about_dialogs().size() == 1; }));
    orphan = GTK_WIDGET(visible_about_dialogs().front());
    // Lets the dialog finish showing before the watch starts, so only what happens afterwards is
    // watched.
    pump_idle();
    // Switched on while first is still in scope, so the frees at the end of the block are kept and
    // filled.
    freed_watch::on = true;
  }
  // true means the application released its plugins when first went out of scope.
  ASSERT_TRUE(first_gone) << "the first application is still held";
  // true means the menu's block was freed after the watch started and now holds the pattern.
  ASSERT_TRUE(freed_watch::holds(menu_block)) << "the first application's menu was freed without the watch";

  gtk_widget_destroy(orphan);
  pump_idle();
  // Switched off before checking, so that frees made by the checks themselves are not kept.
  freed_watch::on = false;
  EXPECT_TRUE(visible_about_dialogs().empty());
  EXPECT_EQ(freed_watch::first_written(), -1) << "closing the About dialog wrote into freed memory";
}

}  // namespace

// The program's allocation functions, so that freed_watch sees every block
// the framework frees (new and delete both go to malloc, as a sanitizer
// build expects of a pair).
void* operator new(std::size_t n) {
  // A zero-byte request allocates one byte, so each call still returns a distinct non-null
  // pointer. A failed malloc throws std::bad_alloc.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The array forms go through the same malloc and release pair.
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { freed_watch::release(p); }
void operator delete[](void* p) noexcept { freed_watch::release(p); }
// The sized forms ignore the size; release reads the block's usable size itself.
void operator delete(void* p, std::size_t) noexcept { freed_watch::release(p); }
void operator delete[](void* p, std::size_t) noexcept { freed_watch::release(p); }

namespace {

// Quit ends the run as the user's quit does: the facilities see the exit
// event and the process ends with status 0.
class exit_probe : public fw::plugin {
 public:
  std::string name() const override { return "exit-probe"; }
  // This stderr line is the text EXPECT_EXIT looks for.
  void on_exit(const fw::app_handle&) override { std::fputs("exit event reached the facility\n", stderr); }
};

void quit_through_the_menu() {
  kelto::test::private_dirs home;
  auto builder = fw::new_app_builder();
  fw::add_plugin(builder, std::make_shared<exit_probe>());
  // The setup hook opens a window, installs the menu and activates Quit before the loop runs.
  fw::set_setup_hook(builder, [](const fw::app_handle& app) -> fw::result<void> {
    open_window(app, "main", blank);
    auto m = app_menu(app);
    if (auto r = fw::set_app_menu(app, m.bar); !r) return kelto::unexpected(r.error());
    fw::activate_menu_item(app, m.quit_id);
    return {};
  });
  auto built = fw::build_app(std::move(builder), make_context(product));
  // _Exit with status 3 skips cleanup, and any status other than 0 fails the exit check.
  if (!built) std::_Exit(3);
  // The process must end inside this call: if run_app returned, EXPECT_EXIT would fail because the
  // statement did not exit.
  fw::run_app(std::move(*built));
}

TEST(MenuQuit, QuitEndsTheRunWithTheExitEventAndStatusZero) {
  // The threadsafe style runs the statement in a freshly started copy of the test binary, rather
  // than in a fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The regular expression is matched against the child's stderr, and the exit code must be 0.
  EXPECT_EXIT(quit_through_the_menu(), testing::ExitedWithCode(0), "exit event reached the facility");
}

}  // namespace
