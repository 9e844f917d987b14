/*
 * Serves the two page commands, open_external and notify. invoke_page_command dispatches by exact
 * name. Each handler reads its arguments and rejects the call with the message of the first step
 * that fails, or resolves it with null. open_external hands the browser only addresses that the
 * parser accepts with an allowed scheme, in the parser's serialisation.
 */
#include "kelto/app/page_commands.hpp"

#include <array>

#include "framework/plugins.hpp"
#include "framework/window.hpp"
#include "kelto/url/url.hpp"

namespace kelto {

namespace {

constexpr std::array<std::string_view, 4> external_schemes = {"http", "https", "mailto", "tel"};

void open_external(fw::command_invocation& call) {
  auto text = fw::command_arg(call, "url");
  // Each failing step rejects with its own message; the browser is reached only after the address
  // passes.
  if (!text) return fw::reject_command(call, text.error().message);
  auto address = external_address(*text);
  if (!address) return fw::reject_command(call, address.error().message);
  auto opened = fw::open_in_browser(fw::command_app_handle(call), *address);
  if (!opened) return fw::reject_command(call, opened.error().message);
  fw::resolve_command(call, nullptr);
}

bool any_window_focused(const fw::app_handle& app) {
  for (const auto& w : fw::list_app_windows(app)) {
    const auto focused = fw::is_window_focused(w);
    if (focused && *focused) return true;
  }
  return false;
}

void notify(fw::command_invocation& call) {
  auto title = fw::command_arg(call, "title");
  if (!title) return fw::reject_command(call, title.error().message);
  auto body = fw::command_arg(call, "body");
  if (!body) return fw::reject_command(call, body.error().message);
  const auto app = fw::command_app_handle(call);
  // The user is looking at the app: a notification would only repeat what
  // the page shows.
  if (!any_window_focused(app)) {
    (void)fw::show_notification(app, first_scalars(*title, notify_title_limit),
                                first_scalars(*body, notify_body_limit));
  }
  // Resolved whether the notification was skipped, shown or failed.
  fw::resolve_command(call, nullptr);
}

}  // namespace

bool invoke_page_command(fw::command_invocation& call) {
  const auto& name = fw::command_name(call);
  if (name == "open_external") {
    open_external(call);
    // True means handled, even when the call was rejected.
    return true;
  }
  if (name == "notify") {
    notify(call);
    return true;
  }
  return false;
}

result<std::string> external_address(std::string_view text) {
  auto parsed = url::parse_url(text);
  if (!parsed) return unexpected("open_external", "not an address");
  for (auto scheme : external_schemes)
    if (parsed->scheme == scheme) return parsed->href();
  return unexpected("open_external", "not allowed");
}

// Counts lead bytes (any byte not of the form 10xxxxxx) and cuts before the lead byte of scalar
// count+1. For "héllo" and 2, h and the lead byte of é make two, so the cut falls at the l, index
// 3, giving "hé". A count of 0 gives "".
std::string first_scalars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool starts_scalar = (byte & 0xC0) != 0x80;
    if (starts_scalar && seen++ == count) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

}  // namespace kelto
