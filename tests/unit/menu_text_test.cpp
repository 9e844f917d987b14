/*
 * Table tests for fw::menu_text: strip_mnemonics removes '&' markers from labels,
 * parse_accelerator turns shortcut text into Linux modifier flags and a key name or nothing, and
 * standard_item_look gives each standard item's label and shortcut for an application name. Each
 * suite pairs a row struct with a TestWithParam fixture and an instantiation whose lambda names
 * every case after its row's name field, so a failure reports the case by name. The standard-item
 * suite also runs each shortcut it gets back through parse_accelerator.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "menu_text.hpp"

namespace {

using fw::standard_item;
using fw::menu_text::accelerator;
using fw::menu_text::parse_accelerator;
using fw::menu_text::standard_item_look;
using fw::menu_text::strip_mnemonics;

struct mnemonic_case {
  const char* name;
  const char* in;
  const char* out;
};

class Mnemonics : public testing::TestWithParam<mnemonic_case> {};

TEST_P(Mnemonics, StripsMarkersAndKeepsDoubledAmpersand) {
  EXPECT_EQ(strip_mnemonics(GetParam().in), GetParam().out);
}

// Each "&&" pair becomes one literal '&', and a single '&' is dropped as a marker. So "&&&Go"
// reads as a literal and then a marker before G, giving "&Go". A trailing '&' with nothing to mark
// disappears, and multi-byte text after a marker is kept whole.
INSTANTIATE_TEST_SUITE_P(
    Table, Mnemonics,
    testing::Values(mnemonic_case{"plain", "Reload", "Reload"}, mnemonic_case{"inner_marker", "Cu&t", "Cut"},
                    mnemonic_case{"leading_marker", "&Copy", "Copy"},
                    mnemonic_case{"doubled_is_literal", "Salt && Pepper", "Salt & Pepper"},
                    mnemonic_case{"doubled_then_marker", "&&&Go", "&Go"},
                    mnemonic_case{"four_make_two", "a&&&&b", "a&&b"},
                    mnemonic_case{"trailing_marker_dropped", "Open&", "Open"},
                    mnemonic_case{"underscore_is_not_special", "Save_As", "Save_As"},
                    mnemonic_case{"utf8_untouched", "&Über", "Über"}, mnemonic_case{"empty", "", ""}),
    [](const auto& row) { return std::string(row.param.name); });

struct accel_case {
  const char* name;
  const char* text;
  std::optional<accelerator> want;
};

// Builds a Control-only accelerator. The option_is_alt and super rows show the field order:
// Control, Alt, Shift, Super, key.
accelerator ctrl(const char* key) { return accelerator{true, false, false, false, key}; }

class Accelerators : public testing::TestWithParam<accel_case> {};

TEST_P(Accelerators, ParsesToLinuxModifiersOrNothing) {
  EXPECT_EQ(parse_accelerator(GetParam().text), GetParam().want);
}

// Cmd, Command, CmdOrCtrl and CommandOrControl all map to Control, and Option maps to Alt. Letters
// come out lower case, and the KeyR and Digit0 forms reduce to the bare character. Named keys and
// punctuation become names such as "Page_Down" and "equal", and function keys run from F1 to F24
// with no leading zero. The key must be the one non-modifier token and must come last. So "Ctrl++"
// fails, and a literal plus has to be written as "Plus".
INSTANTIATE_TEST_SUITE_P(
    Table, Accelerators,
    testing::Values(
        accel_case{"cmd_or_ctrl_is_control", "CmdOrCtrl+R", ctrl("r")},
        accel_case{"command_is_control", "Command+R", ctrl("r")},
        accel_case{"long_form", "CommandOrControl+Shift+R", accelerator{true, false, true, false, "r"}},
        accel_case{"case_insensitive", "cmdorctrl+shift+r", accelerator{true, false, true, false, "r"}},
        accel_case{"option_is_alt", "Option+Cmd+H", accelerator{true, true, false, false, "h"}},
        accel_case{"super", "Super+Space", accelerator{false, false, false, true, "space"}},
        accel_case{"function_key_alone", "F11", accelerator{false, false, false, false, "F11"}},
        accel_case{"f24", "Ctrl+F24", ctrl("F24")}, accel_case{"digit", "Ctrl+1", ctrl("1")},
        accel_case{"key_code_form", "Ctrl+KeyR", ctrl("r")}, accel_case{"digit_code_form", "Ctrl+Digit0", ctrl("0")},
        accel_case{"named_key", "Ctrl+PageDown", ctrl("Page_Down")},
        accel_case{"plus_by_name", "Ctrl+Plus", ctrl("plus")}, accel_case{"punctuation", "Ctrl+=", ctrl("equal")},
        accel_case{"spaces_around_tokens", " Ctrl + R ", ctrl("r")},
        accel_case{"empty", "", std::nullopt}, accel_case{"modifier_only", "Ctrl", std::nullopt},
        accel_case{"trailing_plus", "Ctrl+", std::nullopt}, accel_case{"literal_plus_key", "Ctrl++", std::nullopt},
        accel_case{"two_keys", "Ctrl+R+T", std::nullopt}, accel_case{"unknown_modifier", "Hyper+R", std::nullopt},
        accel_case{"unknown_key", "Ctrl+Banana", std::nullopt}, accel_case{"f0", "F0", std::nullopt},
        accel_case{"f25", "F25", std::nullopt}, accel_case{"f_leading_zero", "F01", std::nullopt},
        accel_case{"key_after_key", "R+Ctrl", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

struct look_case {
  const char* name;
  standard_item kind;
  const char* app_name;
  const char* label;
  const char* accel;
};

class StandardItems : public testing::TestWithParam<look_case> {};

TEST_P(StandardItems, ShowLinuxTextAndShortcut) {
  const auto look = standard_item_look(GetParam().kind, GetParam().app_name);
  EXPECT_EQ(look.label, GetParam().label);
  EXPECT_EQ(look.accelerator, GetParam().accel);
  // Every shortcut a standard item carries must itself parse.
  if (!look.accelerator.empty()) {
    EXPECT_TRUE(parse_accelerator(look.accelerator).has_value());
  }
}

// The application name is trimmed of surrounding white space, and when nothing is left the label
// is plain "Quit" or "Hide". An '&' in the name is kept literally. Hide Others, Show All and Zoom
// carry no shortcut.
INSTANTIATE_TEST_SUITE_P(
    Table, StandardItems,
    testing::Values(look_case{"hide_named", standard_item::hide, "Kelto", "Hide Kelto", "Ctrl+H"},
                    look_case{"quit_named", standard_item::quit, "Kelto", "Quit Kelto", "Ctrl+Q"},
                    look_case{"quit_name_trimmed", standard_item::quit, "  Kelto\t", "Quit Kelto", "Ctrl+Q"},
                    look_case{"quit_empty_name", standard_item::quit, "", "Quit", "Ctrl+Q"},
                    look_case{"hide_blank_name", standard_item::hide, "   ", "Hide", "Ctrl+H"},
                    look_case{"ampersand_in_name_kept", standard_item::quit, "R&D", "Quit R&D", "Ctrl+Q"},
                    look_case{"hide_others", standard_item::hide_others, "Kelto", "Hide Others", ""},
                    look_case{"show_all", standard_item::show_all, "Kelto", "Show All", ""},
                    look_case{"cut", standard_item::cut, "Kelto", "Cut", "Ctrl+X"},
                    look_case{"copy", standard_item::copy, "Kelto", "Copy", "Ctrl+C"},
                    look_case{"paste", standard_item::paste, "Kelto", "Paste", "Ctrl+V"},
                    look_case{"select_all", standard_item::select_all, "Kelto", "Select All", "Ctrl+A"},
                    look_case{"full_screen", standard_item::toggle_full_screen, "Kelto", "Toggle Full Screen", "F11"},
                    look_case{"minimize", standard_item::minimize, "Kelto", "Minimize", "Ctrl+M"},
                    look_case{"zoom", standard_item::zoom, "Kelto", "Zoom", ""},
                    look_case{"close_window", standard_item::close_window, "Kelto", "Close Window", "Ctrl+W"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
