#include "page_script_source.hpp"

namespace kelto {
// Stand-in until the page script is embedded.
std::string_view page_script_text() { return "/* page script */\n"; }
}  // namespace kelto
