/*
 * Builds the application's menu bar of five submenus and routes menu clicks by their id.
 * menu_maker wraps each framework constructor: the first failure is kept, and every later call
 * then returns an empty entry without touching the framework. This lets build_app_menu make all
 * its entries unchecked and test for one failure at the end. The three custom entries, reload, web
 * and help, are dispatched by handle_menu_event, which reads its addresses from the given settings
 * or from the compiled-in ones.
 */
#include "kelto/app/menu.hpp"

#include "framework/plugins.hpp"
#include "framework/window.hpp"

namespace kelto {

namespace {

// Collects menu entries, keeping the first error: build_app_menu returns it
// and installs nothing.
class menu_maker {
 public:
  explicit menu_maker(const fw::app_handle& app) : m_app(app) {}

  // Stores only the first error; once one is held, later failures are discarded and nothing is
  // returned.
  std::optional<fw::menu_item> take(result<fw::menu_item> item) {
    if (m_error) return std::nullopt;
    if (!item) {
      m_error = std::move(item).error();
      return std::nullopt;
    }
    return std::move(*item);
  }
  std::optional<fw::menu_item> item(std::string id, std::string text, std::optional<std::string> shortcut) {
    if (m_error) return std::nullopt;
    return take(fw::new_menu_item(m_app, std::move(id), std::move(text), true, std::move(shortcut)));
  }
  std::optional<fw::menu_item> standard(fw::standard_item kind) {
    if (m_error) return std::nullopt;
    return take(fw::new_standard_menu_item(m_app, kind));
  }
  std::optional<fw::menu_item> about() {
    if (m_error) return std::nullopt;
    return take(fw::new_about_menu_item(m_app, "About Kelto", fw::about_options{.name = "Kelto"}));
  }
  // Entries are dereferenced unchecked: an entry can be empty only if an error was recorded when
  // it was made, and the early return above then skips this loop.
  std::optional<fw::menu_item> submenu(std::string title, std::vector<std::optional<fw::menu_item>> items) {
    if (m_error) return std::nullopt;
    std::vector<fw::menu_item> entries;
    for (auto& i : items) entries.push_back(std::move(*i));
    return take(fw::new_submenu(m_app, std::move(title), true, std::move(entries)));
  }

  const std::optional<error>& failure() const { return m_error; }

 private:
  // A reference, so the maker must not outlive the handle passed to it.
  const fw::app_handle& m_app;
  std::optional<error> m_error;
};

}  // namespace

result<fw::menu> build_app_menu(const fw::app_handle& app) {
  using fw::standard_item;
  menu_maker m(app);
  // The custom entries are made first and placed later into the View and Help submenus.
  auto reload = m.item("reload", "Reload", "CmdOrCtrl+R");
  auto web = m.item("web", "Open Kelto in browser", std::nullopt);
  auto help = m.item("help", "Kelto Help", std::nullopt);

  auto about = m.about();
  auto sep1 = m.standard(standard_item::separator);
  auto hide = m.standard(standard_item::hide);
  auto hide_others = m.standard(standard_item::hide_others);
  auto show_all = m.standard(standard_item::show_all);
  auto sep2 = m.standard(standard_item::separator);
  auto quit = m.standard(standard_item::quit);
  auto kelto_menu = m.submenu("Kelto", {about, sep1, hide, hide_others, show_all, sep2, quit});

  auto cut = m.standard(standard_item::cut);
  auto copy = m.standard(standard_item::copy);
  auto paste = m.standard(standard_item::paste);
  auto select_all = m.standard(standard_item::select_all);
  auto edit_menu = m.submenu("Edit", {cut, copy, paste, select_all});

  auto sep3 = m.standard(standard_item::separator);
  auto full_screen = m.standard(standard_item::toggle_full_screen);
  auto view_menu = m.submenu("View", {reload, sep3, full_screen});

  auto minimize = m.standard(standard_item::minimize);
  auto zoom = m.standard(standard_item::zoom);
  auto close = m.standard(standard_item::close_window);
  auto window_menu = m.submenu("Window", {minimize, zoom, close});

  auto help_menu = m.submenu("Help", {help, web});

  // Needed before the dereferences below, since after any failure every later entry is empty.
  if (m.failure()) return unexpected(*m.failure());
  return fw::new_menu(app, {*kelto_menu, *edit_menu, *view_menu, *window_menu, *help_menu});
}

void handle_menu_event(const fw::app_handle& app, const fw::menu_event& event) {
  handle_menu_event(app, event, compiled_settings());
}

void handle_menu_event(const fw::app_handle& app, const fw::menu_event& event, const shell_settings& settings) {
  const auto& id = fw::menu_event_id(event);
  if (id == "reload") {
    std::optional<fw::window> target;
    // The first focused window in list order wins, and a window whose focus cannot be read counts
    // as unfocused. With none focused, main is reloaded; with no main, nothing happens.
    for (auto& w : fw::list_app_windows(app)) {
      const auto focused = fw::is_window_focused(w);
      if (focused && *focused) {
        target = std::move(w);
        break;
      }
    }
    if (!target) target = fw::find_window(app, "main");
    if (target) (void)fw::run_page_script(*target, "location.reload()");
  } else if (id == "web") {
    (void)fw::open_in_browser(app, settings.builder_origin);
  } else if (id == "help") {
    (void)fw::open_in_browser(app, settings.help_page_url);
  }
}

}  // namespace kelto
