/*
 * Turns menu texts into what GTK shows. strip_mnemonics removes '&' markers. parse_accelerator
 * splits a shortcut string at '+' into modifier flags plus a final key, which key_name maps to a
 * GDK key name. standard_item_look supplies each standard item's Linux label and shortcut text.
 * Modifiers and key names are matched after ASCII lower-casing, and one unknown token makes the
 * whole parse fail.
 */
#include "menu_text.hpp"

#include <cctype>
#include <utility>
#include <vector>

#include "kelto/ascii.hpp"

namespace fw::menu_text {

namespace {

// For all-whitespace or empty input find_first_not_of gives npos, hence the empty view. Otherwise
// the result runs from the first to the last non-space character: " Ctrl " gives "Ctrl".
std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(space);
  return s.substr(first, last - first + 1);
}

// Key names of the accelerator syntax (lower-cased) and the GDK key name each
// one stands for. Both the short forms ("Up", "1") and the key-code forms
// ("ArrowUp", "Digit1") are accepted.
constexpr std::pair<std::string_view, std::string_view> named_keys[] = {
    {"space", "space"},
    {"tab", "Tab"},
    {"backspace", "BackSpace"},
    {"delete", "Delete"},
    {"del", "Delete"},
    {"insert", "Insert"},
    {"return", "Return"},
    {"enter", "Return"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"up", "Up"},
    {"down", "Down"},
    {"left", "Left"},
    {"right", "Right"},
    {"arrowup", "Up"},
    {"arrowdown", "Down"},
    {"arrowleft", "Left"},
    {"arrowright", "Right"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "Page_Up"},
    {"pagedown", "Page_Down"},
    {"plus", "plus"},
    {"minus", "minus"},
    {"equal", "equal"},
    {"comma", "comma"},
    {"period", "period"},
    {"slash", "slash"},
    {"backslash", "backslash"},
    {"semicolon", "semicolon"},
    {"quote", "apostrophe"},
    {"backquote", "grave"},
    {"bracketleft", "bracketleft"},
    {"bracketright", "bracketright"},
    {"-", "minus"},
    {"=", "equal"},
    {",", "comma"},
    {".", "period"},
    {"/", "slash"},
    {"\\", "backslash"},
    {";", "semicolon"},
    {"'", "apostrophe"},
    {"`", "grave"},
    {"[", "bracketleft"},
    {"]", "bracketright"},
    {"printscreen", "Print"},
    {"capslock", "Caps_Lock"},
    {"numlock", "Num_Lock"},
    {"scrolllock", "Scroll_Lock"},
    {"pause", "Pause"},
    {"audiovolumeup", "XF86AudioRaiseVolume"},
    {"audiovolumedown", "XF86AudioLowerVolume"},
    {"audiovolumemute", "XF86AudioMute"},
    {"mediaplaypause", "XF86AudioPlay"},
    {"mediastop", "XF86AudioStop"},
    {"mediatracknext", "XF86AudioNext"},
};

// Tries the forms in order: a single letter or digit comes back lower-cased ("R" gives "r"), then
// "KeyX" and "DigitN", then function keys, then the table. Anything else, including an empty
// token, gives nullopt.
std::optional<std::string> key_name(std::string_view token) {
  const std::string k = kelto::ascii_lower(token);
  if (k.size() == 1 && std::isalnum(static_cast<unsigned char>(k[0]))) return k;
  // "KeyR" and "Digit1" name the same keys as "R" and "1".
  if (k.size() == 4 && k.starts_with("key") && std::isalpha(static_cast<unsigned char>(k[3]))) return k.substr(3);
  if (k.size() == 6 && k.starts_with("digit") && std::isdigit(static_cast<unsigned char>(k[5]))) return k.substr(5);
  // Function keys take one or two digits after 'f', with no leading zero, in the range 1 to 24.
  // "f5" gives "F5", while "f05" and "f25" are rejected. A lone "f" never gets here; the
  // single-character case above already returned it as a letter.
  if (k.size() >= 2 && k.size() <= 3 && k[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < k.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(k[i]))) return std::nullopt;
      n = n * 10 + (k[i] - '0');
    }
    if (k[1] == '0' || n < 1 || n > 24) return std::nullopt;
    return "F" + std::to_string(n);
  }
  // A linear scan. The table's names are already lower-case, so they compare with k directly.
  for (const auto& [name, gdk] : named_keys) {
    if (name == k) return std::string(gdk);
  }
  return std::nullopt;
}

}  // namespace

// A lone '&' is dropped and the character after it is kept. "Cu&t" gives "Cut", "A && B" gives "A
// & B", and a trailing '&' simply disappears.
std::string strip_mnemonics(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '&') {
      out += '&';
      ++i;
    }
  }
  return out;
}

// Every '+' splits, so a plus key must be written "Plus". "Ctrl++" yields the tokens "Ctrl", ""
// and "", and the empty second token fails as a modifier. tokens always holds at least one entry,
// so back() below is valid even for empty text, which then fails in key_name.
std::optional<accelerator> parse_accelerator(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  while (true) {
    const auto plus = text.find('+', start);
    tokens.push_back(trim(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }

  accelerator acc;
  // Every token but the last must be a modifier. Naming one twice, even as "Ctrl+Control+R", just
  // sets the same flag again.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const std::string m = kelto::ascii_lower(tokens[i]);
    if (m == "cmd" || m == "command" || m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" ||
        m == "control") {
      acc.control = true;
    } else if (m == "alt" || m == "option") {
      acc.alt = true;
    } else if (m == "shift") {
      acc.shift = true;
    } else if (m == "super" || m == "meta") {
      acc.super = true;
    } else {
      return std::nullopt;
    }
  }
  auto key = key_name(tokens.back());
  if (!key) return std::nullopt;
  acc.key = std::move(*key);
  return acc;
}

standard_look standard_item_look(standard_item kind, std::string_view app_name) {
  const auto with_name = [&](std::string_view verb) {
    // app_name is trimmed, so a blank name such as " " leaves the bare verb "Hide" or "Quit".
    const auto name = trim(app_name);
    std::string label(verb);
    if (!name.empty()) {
      label += ' ';
      label += name;
    }
    return label;
  };
  switch (kind) {
    case standard_item::separator:
      // The empty accelerator text here is what makes make_standard skip parsing for a separator.
      return {"", ""};
    case standard_item::hide:
      return {with_name("Hide"), "Ctrl+H"};
    case standard_item::hide_others:
      return {"Hide Others", ""};
    case standard_item::show_all:
      return {"Show All", ""};
    case standard_item::quit:
      return {with_name("Quit"), "Ctrl+Q"};
    case standard_item::cut:
      // Labels are returned already stripped. The accelerator stays text in the Ctrl+ syntax and
      // is parsed by the caller.
      return {strip_mnemonics("Cu&t"), "Ctrl+X"};
    case standard_item::copy:
      return {strip_mnemonics("&Copy"), "Ctrl+C"};
    case standard_item::paste:
      return {strip_mnemonics("&Paste"), "Ctrl+V"};
    case standard_item::select_all:
      return {strip_mnemonics("Select &All"), "Ctrl+A"};
    case standard_item::toggle_full_screen:
      // F11 is full screen everywhere on Linux; Control+Command+F would fold
      // into Ctrl+F and take find-in-page away from the page.
      return {"Toggle Full Screen", "F11"};
    case standard_item::minimize:
      return {strip_mnemonics("&Minimize"), "Ctrl+M"};
    case standard_item::zoom:
      return {"Zoom", ""};
    case standard_item::close_window:
      return {strip_mnemonics("C&lose Window"), "Ctrl+W"};
  }
  // Reached only for a value outside the cases above; it yields the same empty look as a
  // separator.
  return {"", ""};
}

}  // namespace fw::menu_text
