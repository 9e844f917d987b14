#pragma once
// The application menu as a description: items with their texts, shortcuts
// and actions, submenus, and the framework's default menu. The backend builds
// its widgets from this description and performs the actions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/menu.hpp"
#include "menu_text.hpp"

namespace fw {

struct menu_item::impl {
  enum class kind { custom, standard, about, submenu };
  kind what = kind::custom;
  std::string id;
  std::string label;  // as shown: mnemonics stripped
  bool enabled = true;
  std::optional<menu_text::accelerator> accel;
  standard_item standard = standard_item::separator;
  std::string about_name;
  std::vector<menu_item> children;
};

struct menu::impl {
  std::string id;
  std::vector<menu_item> submenus;
};

namespace menu_model {

// Ids of the framework's own default menu that give a submenu the window-list
// or help role. Generated ids never take these forms, so an application's
// submenus never get either role. GTK menus have no such roles; the ids keep
// the rule in one place should a desktop ever offer them.
inline constexpr std::string_view window_menu_id = "fw.window-menu";
inline constexpr std::string_view help_menu_id = "fw.help-menu";

// A fresh id for an item the application does not name ("fw.menu.<n>").
std::string generated_id();

// A standard item as it shows for the running application `app_name`.
menu_item make_standard(standard_item kind, std::string_view app_name);
menu_item make_submenu(std::string id, std::string title, bool enabled, std::vector<menu_item> items);
// An About item; `about_name` is the name the About dialog shows.
menu_item make_about(std::string text, std::string about_name);

// The item `id` among `items` and their submenus; submenus themselves are not
// found. nullptr when there is none.
const menu_item::impl* find_item(const std::vector<menu_item>& items, std::string_view id);

// The framework's default menu: <product> (Hide, Hide Others, Show All, Quit),
// Edit, View, Window and Help (About <product>).
menu default_menu(const std::string& product_name, std::string_view app_name);

}  // namespace menu_model

}  // namespace fw
