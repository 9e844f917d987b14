#pragma once
// Where a page command comes from, for the permission check.

#include <optional>
#include <string>
#include <string_view>

#include "framework/context.hpp"

namespace fw {

// The context of a page at `address`: local when it has the origin of the
// app's asset scheme, else remote with its parsed address (none when the
// address does not parse, which no remote grant matches).
page_origin origin_of_page(std::string_view address);

}  // namespace fw
