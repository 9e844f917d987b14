/*
 * Builds the menu description that a backend later turns into widgets. Each factory fills a shared
 * impl record with its kind, id, shown label and flags, then wraps it in a menu_item or menu
 * handle. Items the application does not name get ids from one process-wide counter. default_menu
 * assembles five submenus from standard and About items and gives only the Window and Help
 * submenus the fixed role ids. find_item walks such a tree to look an item up by id.
 */
#include "menu_model.hpp"

#include <atomic>
#include <memory>
#include <utility>

namespace fw {

const std::string& menu_item::id() const { return m_impl->id; }
const std::string& menu_event_id(const menu_event& e) { return e.id; }

namespace menu_model {

// fetch_add is atomic, so concurrent callers each get a distinct number. The first call yields
// "fw.menu.1" and the next "fw.menu.2".
std::string generated_id() {
  static std::atomic<unsigned long long> next{1};
  return "fw.menu." + std::to_string(next.fetch_add(1));
}

menu_item make_standard(standard_item kind, std::string_view app_name) {
  const auto look = menu_text::standard_item_look(kind, app_name);
  auto item = std::make_shared<menu_item::impl>();
  item->what = menu_item::impl::kind::standard;
  item->id = generated_id();
  item->label = look.label;
  item->standard = kind;
  // Hiding other applications has nothing to act on here: shown, but inert.
  item->enabled = kind != standard_item::hide_others;
  // A separator and the items without a shortcut have empty accelerator text, so nothing is parsed
  // for them. A text that parse_accelerator rejects leaves accel empty rather than failing the
  // item.
  if (!look.accelerator.empty()) item->accel = menu_text::parse_accelerator(look.accelerator);
  return menu_item(std::move(item));
}

// Takes the id as given, which is how default_menu hands the Window and Help submenus their role
// ids. The title loses its '&' markers before it is stored as the label.
menu_item make_submenu(std::string id, std::string title, bool enabled, std::vector<menu_item> items) {
  auto item = std::make_shared<menu_item::impl>();
  item->what = menu_item::impl::kind::submenu;
  item->id = std::move(id);
  item->label = menu_text::strip_mnemonics(title);
  item->enabled = enabled;
  item->children = std::move(items);
  return menu_item(std::move(item));
}

menu_item make_about(std::string text, std::string about_name) {
  auto item = std::make_shared<menu_item::impl>();
  item->what = menu_item::impl::kind::about;
  item->id = generated_id();
  item->label = menu_text::strip_mnemonics(text);
  item->about_name = std::move(about_name);
  return menu_item(std::move(item));
}

// Depth-first in vector order: each submenu is searched before the entries after it, so when an id
// repeats, the first one met wins. A submenu whose own id matches is skipped, but its children are
// still searched.
const menu_item::impl* find_item(const std::vector<menu_item>& items, std::string_view id) {
  for (const auto& entry : items) {
    const auto& item = entry.get();
    if (item.id == id && item.what != menu_item::impl::kind::submenu) return &item;
    if (item.what == menu_item::impl::kind::submenu) {
      if (const auto* found = find_item(item.children, id)) return found;
    }
  }
  return nullptr;
}

menu default_menu(const std::string& product_name, std::string_view app_name) {
  // Binds app_name once, so the Hide and Quit items in the product submenu all name the same
  // running application.
  const auto standard = [app_name](standard_item kind) { return make_standard(kind, app_name); };
  std::vector<menu_item> submenus;
  submenus.push_back(make_submenu(generated_id(), product_name, true,
                                  {standard(standard_item::hide), standard(standard_item::hide_others),
                                   standard(standard_item::show_all), standard(standard_item::separator),
                                   standard(standard_item::quit)}));
  submenus.push_back(make_submenu(generated_id(), "Edit", true,
                                  {standard(standard_item::cut), standard(standard_item::copy),
                                   standard(standard_item::paste), standard(standard_item::separator),
                                   standard(standard_item::select_all)}));
  submenus.push_back(make_submenu(generated_id(), "View", true, {standard(standard_item::toggle_full_screen)}));
  // Only these two submenus take the role ids; the product, Edit and View submenus get generated
  // ids.
  submenus.push_back(make_submenu(std::string(window_menu_id), "Window", true,
                                  {standard(standard_item::minimize), standard(standard_item::zoom),
                                   standard(standard_item::separator), standard(standard_item::close_window)}));
  submenus.push_back(make_submenu(std::string(help_menu_id), "Help", true,
                                  {make_about("About " + product_name, product_name)}));
  auto m = std::make_shared<menu::impl>();
  m->id = generated_id();
  m->submenus = std::move(submenus);
  return menu(std::move(m));
}

}  // namespace menu_model

// ---- public operations that need no backend ------------------------------------

result<menu_item> new_menu_item(const app_handle& /*app*/, std::string id, std::string text, bool enabled,
                                std::optional<std::string> accelerator) {
  // A custom item keeps the application's id as given, with no uniqueness check. An accelerator
  // text that does not parse leaves the item without a shortcut instead of returning an error.
  auto item = std::make_shared<menu_item::impl>();
  item->what = menu_item::impl::kind::custom;
  item->id = std::move(id);
  item->label = menu_text::strip_mnemonics(text);
  item->enabled = enabled;
  if (accelerator) item->accel = menu_text::parse_accelerator(*accelerator);
  return menu_item(std::move(item));
}

result<menu_item> new_submenu(const app_handle& /*app*/, std::string title, bool enabled,
                              std::vector<menu_item> items) {
  // The application cannot name a submenu here: it always gets a generated id, so it never takes
  // the window or help role.
  return menu_model::make_submenu(menu_model::generated_id(), std::move(title), enabled, std::move(items));
}

result<menu> new_menu(const app_handle& /*app*/, std::vector<menu_item> submenus) {
  auto m = std::make_shared<menu::impl>();
  m->id = menu_model::generated_id();
  m->submenus = std::move(submenus);
  return menu(std::move(m));
}

}  // namespace fw
