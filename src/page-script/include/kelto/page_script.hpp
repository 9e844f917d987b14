#pragma once
// The page script that every application window runs at document start, in
// the top frame, on every page load (see page-script.js beside this header).
// The product site's origin is compiled into its text.

#include <string_view>

namespace kelto {

// The whole script text, UTF-8. Static storage; valid for the whole run.
extern const std::string_view PAGE_SCRIPT;

}  // namespace kelto
