// The opener's scope: which addresses may leave the app for the desktop.

#include <array>
#include <string_view>

#include "framework/plugins.hpp"
#include "kelto/url/url.hpp"

namespace fw {

namespace {

// The schemes whose default applications are the user's browser, mail
// program and telephony handler.
constexpr std::array<std::string_view, 4> opener_schemes = {"http", "https", "mailto", "tel"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace

bool opener_scope_allows(std::string_view address) {
  auto parsed = kelto::url::parse_url(address);
  if (!parsed) return false;
  bool listed = false;
  for (auto scheme : opener_schemes) listed = listed || parsed->scheme == scheme;
  if (!listed) return false;
  // The desktop's launcher is handed the text itself and reads its scheme
  // from the first characters, while the URL parser first strips leading
  // spaces and control characters and drops tabs and newlines anywhere. Only
  // a text that starts with the very scheme the parser found means the same
  // to both (" https:..." or "ht\ttps:..." do not).
  const auto colon = address.find(':');
  return colon != std::string_view::npos && equal_ignoring_ascii_case(address.substr(0, colon), parsed->scheme);
}

}  // namespace fw
