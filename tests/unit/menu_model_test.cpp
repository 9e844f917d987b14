/*
 * Checks the menu model built through fw::menu_model: the default menu's submenus, item order and
 * disabled entries, the shortcut a standard item carries, lookup of items by id through nested
 * submenus, and generated ids. The outline helper flattens a menu into one text row per submenu
 * title and per child, so a whole menu can be compared against a literal list in one assertion.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "menu_model.hpp"

namespace {

using fw::menu_item;
using fw::standard_item;
namespace model = fw::menu_model;
using kind = menu_item::impl::kind;

// One row per entry: a submenu's title, then its items' labels ("-" for a
// separator), with a mark for the entries that do not react.
std::vector<std::string> outline(const fw::menu& m) {
  std::vector<std::string> out;
  for (const auto& sub : m.get().submenus) {
    out.push_back(sub.get().label + ":");
    for (const auto& entry : sub.get().children) {
      const auto& item = entry.get();
      // A separator is recognised by its kind and standard role, not by its label, and is shown as
      // "-" whatever label it holds.
      const bool separator = item.what == kind::standard && item.standard == standard_item::separator;
      // Disabled entries get the " (inert)" suffix, and only one level of children is walked under
      // each top submenu.
      out.push_back(std::string("  ") + (separator ? "-" : item.label) + (item.enabled ? "" : " (inert)"));
    }
  }
  return out;
}

TEST(DefaultMenu, ListsTheStandardItemsInOrder) {
  const auto m = model::default_menu("Kelto", "Kelto");
  // Hide Others is the only entry the default menu disables, and in each submenu that has a
  // separator it sits just before the last entry.
  const std::vector<std::string> want = {
      "Kelto:",       "  Hide Kelto", "  Hide Others (inert)", "  Show All", "  -",         "  Quit Kelto",
      "Edit:",        "  Cut",        "  Copy",                "  Paste",    "  -",         "  Select All",
      "View:",        "  Toggle Full Screen",
      "Window:",      "  Minimize",   "  Zoom",                "  -",        "  Close Window",
      "Help:",        "  About Kelto"};
  EXPECT_EQ(outline(m), want);
  const auto& subs = m.get().submenus;
  ASSERT_EQ(subs.size(), 5u);
  // Only the Window and Help submenus are checked against the fixed role ids, at positions three
  // and four counting from zero.
  EXPECT_EQ(subs[3].id(), model::window_menu_id);
  EXPECT_EQ(subs[4].id(), model::help_menu_id);
  const auto& about = subs[4].get().children.at(0).get();
  EXPECT_EQ(about.what, kind::about);
  EXPECT_EQ(about.about_name, "Kelto");
}

TEST(DefaultMenu, StandardItemsCarryTheirShortcuts) {
  const auto m = model::default_menu("Kelto", "Kelto");
  // Child four of the first submenu is Quit, because Hide, Hide Others, Show All and the separator
  // come before it.
  const auto& quit = m.get().submenus.at(0).get().children.at(4).get();
  ASSERT_EQ(quit.standard, standard_item::quit);
  ASSERT_TRUE(quit.accel.has_value());
  // The fields run Control, Alt, Shift, Super, then the key, so Quit is Control with a lower-case
  // "q".
  EXPECT_EQ(*quit.accel, (fw::menu_text::accelerator{true, false, false, false, "q"}));
}

TEST(FindItem, FindsItemsInAnySubmenuButNeverASubmenu) {
  const auto inner = model::make_submenu("inner", "Inner", true, {model::make_standard(standard_item::copy, "")});
  const auto outer = model::make_submenu("outer", "&Outer", true,
                                         {model::make_about("&About", "App"), inner});
  const std::vector<menu_item> items{outer};
  // The '&' markers in the labels passed in are stripped when the item is made.
  EXPECT_EQ(outer.get().label, "Outer");
  // No submenu id is found at either nesting level, even though both submenus exist in the tree.
  EXPECT_EQ(model::find_item(items, "outer"), nullptr);
  EXPECT_EQ(model::find_item(items, "inner"), nullptr);
  EXPECT_EQ(model::find_item(items, "missing"), nullptr);
  const auto* about = model::find_item(items, outer.get().children.at(0).id());
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(about->label, "About");
  const auto* copy = model::find_item(items, inner.get().children.at(0).id());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->standard, standard_item::copy);
}

TEST(GeneratedIds, NeverRepeatNorTakeARoleId) {
  const auto a = model::generated_id();
  const auto b = model::generated_id();
  EXPECT_NE(a, b);
  // rfind with position zero matches only at the start, so this checks for the "fw.menu." prefix.
  EXPECT_EQ(a.rfind("fw.menu.", 0), 0u);
  EXPECT_NE(a, model::window_menu_id);
  EXPECT_NE(a, model::help_menu_id);
}

}  // namespace
