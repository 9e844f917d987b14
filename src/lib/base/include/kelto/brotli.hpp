#pragma once
#include <string>
#include <string_view>

#include "kelto/result.hpp"

namespace kelto {

// Decompresses one complete Brotli stream (RFC 7932). A damaged or truncated
// stream, or trailing bytes after its end, is an error.
[[nodiscard]] result<std::string> brotli_decompress(std::string_view compressed);

}  // namespace kelto
