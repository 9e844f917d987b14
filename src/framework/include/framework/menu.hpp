#pragma once
// Application menu: items, standard items, submenus and the menu bar shown
// on the app's windows. Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace fw {

enum class standard_item {
  separator,
  hide,
  hide_others,
  show_all,
  quit,
  cut,
  copy,
  paste,
  select_all,
  toggle_full_screen,
  minimize,
  zoom,
  close_window,
};

struct about_options {
  std::optional<std::string> name;  // the application name shown in the About dialog
};

// A menu entry (item, standard item, About item or submenu).
class menu_item {
 public:
  struct impl;
  explicit menu_item(std::shared_ptr<impl> p) : m_impl(std::move(p)) {}
  impl& get() const { return *m_impl; }
  // The item's id ("reload"; generated for submenus and standard items).
  const std::string& id() const;

 private:
  std::shared_ptr<impl> m_impl;
};

class menu {
 public:
  struct impl;
  explicit menu(std::shared_ptr<impl> p) : m_impl(std::move(p)) {}
  impl& get() const { return *m_impl; }

 private:
  std::shared_ptr<impl> m_impl;
};

struct menu_event {
  std::string id;
};
const std::string& menu_event_id(const menu_event& e);

// `text` uses "&" as mnemonic marker (stripped; "&&" shows "&"). An
// accelerator such as "CmdOrCtrl+R" that fails to parse leaves no shortcut.
[[nodiscard]] result<menu_item> new_menu_item(const app_handle& app, std::string id, std::string text, bool enabled,
                                              std::optional<std::string> accelerator);
[[nodiscard]] result<menu_item> new_standard_menu_item(const app_handle& app, standard_item kind);
[[nodiscard]] result<menu_item> new_about_menu_item(const app_handle& app, std::string text, about_options options);
[[nodiscard]] result<menu_item> new_submenu(const app_handle& app, std::string title, bool enabled,
                                            std::vector<menu_item> items);
[[nodiscard]] result<menu> new_menu(const app_handle& app, std::vector<menu_item> submenus);
// Installs `m` as the application's menu bar and hands back the previous one.
[[nodiscard]] result<std::optional<menu>> set_app_menu(const app_handle& app, menu m);

// Activates the installed menu's item `id` as a click would (tests,
// automation): a custom item delivers its menu event, a standard item acts on
// the active window. An unknown or disabled id does nothing.
void activate_menu_item(const app_handle& app, std::string_view id);

}  // namespace fw
