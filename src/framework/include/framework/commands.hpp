#pragma once
// Page commands. A page calls `window.__KELTO_INVOKE__(command, args)` (the
// framework's page_invoke), which returns a promise. The framework checks the
// permission tables against the window and the address of the calling
// document, then hands the call to the application's command handler on the
// main thread.
//
// page_invoke exists in the top frame only; frames inside the page cannot
// call commands. The address is read by the framework's own script in the
// page, where the page's scripts cannot change it; nothing the page's scripts
// hold or send is trusted beyond the command and its arguments.
//
// The event commands take a page callback registered with
// `window.__KELTO_INVOKE__.callback(fn)`, which returns its id:
//   plugin:event|listen   {event, handler: id}     resolves with a listener id
//   plugin:event|unlisten {event, eventId}
//   plugin:event|emit     {event, payload}         to every listener
//   plugin:event|emit_to  {target, event, payload} target: a window label
// and each emit calls fn({event, id: listener id, payload}). A page's
// listeners end with its document: an emit reaches only the document that
// listened, never a later one in the same window.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"

namespace fw {

// The global name under which pages reach page_invoke.
inline constexpr std::string_view page_invoke_global = "__KELTO_INVOKE__";

// The largest page command: the message that carries one call to the app
// (command, arguments and the framework's own stamp, the calling document's
// address included), in bytes of UTF-8. The framework's script in the page
// refuses a larger call before it leaves the page's process, so the app's
// main thread never sees it, and the app refuses one again before reading
// it. Either way the page's promise rejects with `page_command_too_large`.
inline constexpr std::size_t page_command_limit = 1024 * 1024;
inline constexpr std::string_view page_command_too_large = "page command too large";

// One pending call. Copies share the call; it settles once (later settles are
// ignored). It may be settled after the handler returned, from the main thread.
class command_invocation {
 public:
  struct impl;
  explicit command_invocation(std::shared_ptr<impl> p) : m_impl(std::move(p)) {}
  impl& get() const { return *m_impl; }

 private:
  std::shared_ptr<impl> m_impl;
};

const std::string& command_name(const command_invocation& call);
const std::string& command_window_label(const command_invocation& call);
// The text argument `key`. Errors carry the framework's argument error text:
// "invalid args `<key>` for command `<name>`: command <name> missing required
// key <key>" or "...: invalid type: <kind>, expected a string".
[[nodiscard]] result<std::string> command_arg(const command_invocation& call, std::string_view key);
app_handle command_app_handle(const command_invocation& call);
void resolve_command(const command_invocation& call, nlohmann::json value);
// The page's promise rejects with the text itself (a string, not an Error).
void reject_command(const command_invocation& call, std::string message);

}  // namespace fw
