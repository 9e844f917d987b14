#pragma once
#include <string_view>

namespace kelto {
// PAGE_SCRIPT, the script every application window runs at document start.
std::string_view page_script_text();
}  // namespace kelto
