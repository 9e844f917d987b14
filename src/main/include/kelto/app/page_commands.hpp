#pragma once
// The application's page commands, `open_external` and `notify`.

#include <cstddef>
#include <string>
#include <string_view>

#include "framework/commands.hpp"
#include "kelto/result.hpp"

namespace kelto {

// The page-command handler. Handles "open_external" (argument `url`) and
// "notify" (arguments `title`, `body`) and returns true; any other command is
// left alone (false). Main thread.
bool invoke_page_command(fw::command_invocation& call);

// The address that `open_external` hands to the browser: `text` parsed as an
// absolute URL and serialised in normal form. Errors carry the page's text:
// "not an address" (does not parse) or "not allowed" (scheme other than
// http, https, mailto, tel).
result<std::string> external_address(std::string_view text);

// The first `count` Unicode scalar values of UTF-8 `text` (whole when shorter).
std::string first_scalars(std::string_view text, std::size_t count);

// Limits of what `notify` shows, in Unicode scalar values.
inline constexpr std::size_t notify_title_limit = 80;
inline constexpr std::size_t notify_body_limit = 240;

}  // namespace kelto
