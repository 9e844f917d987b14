#pragma once
#include <string>
#include <string_view>

namespace kelto {

// Writes `text` as a JSON string literal. Escapes only '"', '\\' and the
// control characters U+0000..U+001F (\b \t \n \f \r in short form, the rest as
// \u00XX with lower-case hex digits). '/' and non-ASCII bytes pass unchanged.
std::string json_quote(std::string_view text);

}  // namespace kelto
