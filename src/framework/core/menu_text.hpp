#pragma once
// Menu texts and shortcuts: mnemonic stripping, the accelerator syntax
// ("CmdOrCtrl+R") and what each standard item shows on Linux.

#include <optional>
#include <string>
#include <string_view>

#include "framework/menu.hpp"

namespace fw::menu_text {

// Drops the "&" mnemonic markers; "&&" shows one "&". GTK labels are made
// without mnemonics, so nothing else in the text is special.
std::string strip_mnemonics(std::string_view text);

// A parsed shortcut. `key` is a GDK key name ("r", "F5", "Return", "plus").
struct accelerator {
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool super = false;
  std::string key;
  friend bool operator==(const accelerator&, const accelerator&) = default;
};

// Parses the cross-platform accelerator syntax: modifiers, then one key,
// joined by "+", case-insensitive. "Cmd", "Command", "CmdOrCtrl",
// "CommandOrControl", "Ctrl" and "Control" all mean Control on Linux;
// "Alt"/"Option" mean Alt; "Super"/"Meta" mean the Super key. Anything else,
// a missing key or a second key yields nothing.
std::optional<accelerator> parse_accelerator(std::string_view text);

// What a standard item shows on Linux and the accelerator text it carries
// (empty for none). `app_name` is the running application's name; "Hide" and
// "Quit" append it after trimming, or stand alone when it is blank.
struct standard_look {
  std::string label;
  std::string accelerator;
};
standard_look standard_item_look(standard_item kind, std::string_view app_name);

}  // namespace fw::menu_text
