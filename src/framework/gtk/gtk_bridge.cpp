// Page commands on WebKitGTK: the bridge scripts, the message handler, the
// permission check and the dispatch to the event commands or the app.
//
// WebKitGTK does not say which frame sent a script message, so the handler
// lives in a script world of its own whose only script is the bridge, injected
// into the top frame. That is the boundary: nothing but the bridge can post to
// the handler, and the bridge adds what the page cannot forge, the view's
// token, the token of the document it started in and the document's own
// address. The page side reaches the bridge over a channel that the bridge
// hands it at document start (js/bridge.js). The run's invoke key, written
// into the bridge's script only, shows that a message comes from this run's
// bridge; no script of the page can read it.
//
// One JSON text travels each way: the bridge posts
//   [invoke key, view token, document token, address, [call id, command, arguments]]
// and the answer is [call id, ok, value or error text], which the page side
// parses once.

#include <jsc/jsc.h>

#include "framework/commands.hpp"
#include "gtk_app.hpp"
#include "gtk_window.hpp"
#include "invocation.hpp"
#include "page_origin.hpp"

namespace fw {

extern const std::string_view invoke_js;
extern const std::string_view bridge_js;
extern const std::string_view window_js;

namespace gtk {

namespace {

constexpr const char* handler_name = "kelto";


void add_script(WebKitUserContentManager* ucm, std::string_view source, const char* world) {
  const std::string text(source);
  const user_script_ptr s(
      world ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
            : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(ucm, s.get());
}

// One pending reply to the bridge.
struct pending_reply {
  script_reply_ptr reply;
  object<JSCContext> context;
  nlohmann::json id;  // the page side's call id
  pending_reply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(object<JSCContext>::ref(c)) {}

  void send(bool ok, const nlohmann::json& value) {
    std::string text = "[";
    text += id.dump();
    text += ok ? ",true," : ",false,";
    text += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += ']';
    object<JSCValue> v = object<JSCValue>::adopt(jsc_value_new_string(context.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply.get(), v.get());
  }
  // For a message that is not the bridge's: the call cannot be named.
  void fail(const char* text) { webkit_script_message_reply_return_error_message(reply.get(), text); }
};

// A message from the bridge, taken apart; nullopt when it is not in the
// bridge's form.
struct bridge_message {
  std::string key;
  std::string view;
  std::string document;
  std::string address;
  nlohmann::json id;
  std::string command;
  nlohmann::json args;
};

// Whether a message is larger than a page command may be. The bridge never
// posts one; this holds off anything else before the message is copied out
// of the engine or read. The string's length in UTF-16 units comes first (a
// unit is at least one byte of UTF-8), then the UTF-8 text's own size.
bool too_large(JSCValue* message) {
  object<JSCValue> length = object<JSCValue>::adopt(jsc_value_object_get_property(message, "length"));
  return !length || !jsc_value_is_number(length.get()) || jsc_value_to_double(length.get()) > page_command_limit;
}

std::optional<bridge_message> read_message(std::string_view text) {
  nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
  if (!msg.is_array() || msg.size() != 5) return std::nullopt;
  for (int i = 0; i < 4; ++i)
    if (!msg[i].is_string()) return std::nullopt;
  nlohmann::json& call = msg[4];
  if (!call.is_array() || call.size() != 3 || !call[0].is_number() || !call[1].is_string()) return std::nullopt;
  return bridge_message{msg[0].get<std::string>(), msg[1].get<std::string>(), msg[2].get<std::string>(),
                        msg[3].get<std::string>(), std::move(call[0]),        call[1].get<std::string>(),
                        std::move(call[2])};
}

void handle_call(const app_handle& app, bridge_message msg, std::shared_ptr<pending_reply> reply) {
  auto& state = app.state();
  const std::string& command = msg.command;
  reply->id = std::move(msg.id);
  const auto refuse = [&](std::string text) { reply->send(false, nlohmann::json(std::move(text))); };

  if (msg.key != state.invoke_key) return refuse("invalid invoke key");
  window_record* rec = find_record_by_token(state, msg.view);
  if (!rec) return refuse("Command " + command + " not allowed by ACL");
  const std::string label = rec->label;

  const page_origin origin = origin_of_page(msg.address);
  if (auto refusal = check_command(state.context.authority, command, label, label, origin)) return refuse(*refusal);

  if (auto outcome = state.events.run(command, label, msg.args, msg.document)) {
    reply->send(outcome->ok, outcome->value);
    run_deliveries(state, outcome->deliveries);
    return;
  }

  auto impl = std::make_shared<command_invocation::impl>();
  impl->name = command;
  impl->window_label = label;
  impl->args = std::move(msg.args);
  impl->app = app;
  impl->settle = [reply](bool ok, nlohmann::json value) { reply->send(ok, value); };
  command_invocation call(impl);
  bool handled = false;
  if (state.handler) {
    command_handler handler = state.handler;
    handled = handler(call);
  }
  if (!handled) reject_command(call, "Command " + command + " not found");
}

void on_script_message(const std::weak_ptr<app_state>& app, JSCValue* message, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<pending_reply>(reply, jsc_value_get_context(message));
  std::shared_ptr<app_state> state = app.lock();
  if (!state) return pending->fail("the application has ended");
  if (!jsc_value_is_string(message)) return pending->fail("not a page command");
  if (too_large(message)) return pending->fail(std::string(page_command_too_large).c_str());
  gchar_ptr text(jsc_value_to_string(message));
  if (!text) return pending->fail("not a page command");
  const std::string_view view(text.get());
  if (view.size() > page_command_limit) return pending->fail(std::string(page_command_too_large).c_str());
  auto msg = read_message(view);
  if (!msg) return pending->fail("not a page command");
  handle_call(app_handle(std::move(state)), std::move(*msg), pending);
}

std::string replaced(std::string_view source, std::string_view from, std::string_view to) {
  std::string out(source);
  if (auto at = out.find(from); at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

}  // namespace

void install_bridge(const app_handle& app, WebKitUserContentManager* ucm) {
  auto& state = app.state();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, handler_name, bridge_world);
  // The handler holds the application weakly: the content manager that owns
  // it belongs to a window record, which the application's state holds.
  connect_signal<gboolean(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*)>(
      ucm, "script-message-with-reply-received::kelto",
      [app = state.weak_from_this()](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply) {
        on_script_message(app, message, reply);
        return TRUE;
      });
  // The key is hex, so it needs no quoting inside the script's string literal.
  std::string bridge = replaced(bridge_js, "@INVOKE_KEY@", state.invoke_key);
  bridge = replaced(bridge, "@COMMAND_LIMIT@", std::to_string(page_command_limit));
  bridge = replaced(bridge, "\"@COMMAND_TOO_LARGE@\"", nlohmann::json(page_command_too_large).dump());
  add_script(ucm, bridge, bridge_world);
  add_script(ucm, invoke_js, nullptr);
  add_script(ucm, window_js, nullptr);
  for (const auto& p : state.plugins)
    for (const auto& s : p->page_scripts()) add_script(ucm, s, nullptr);
  if (state.context.plugin_scripts)
    for (const auto& s : *state.context.plugin_scripts) add_script(ucm, s, nullptr);
}

void announce_view(window_record& w) {
  const std::string script = "(globalThis.__keltoSetView || function (t) { globalThis.__keltoViewToken = t; })(" +
                             nlohmann::json(w.view_token).dump() + ");";
  webkit_web_view_evaluate_javascript(w.view.get(), script.c_str(), static_cast<gssize>(script.size()), bridge_world,
                                      nullptr, nullptr, nullptr, nullptr);
}

// Each delivery goes to the bridge of the window's current document, which
// passes it on only when that is the document that listened.
void run_deliveries(app_state& state, const std::vector<event_delivery>& deliveries) {
  for (const auto& d : deliveries) {
    auto rec = find_record(state, d.window_label);
    if (!rec) continue;
    const std::string text = nlohmann::json::array({d.handler, d.event}).dump(-1, ' ', false,
                                                                            nlohmann::json::error_handler_t::replace);
    const std::string script = "globalThis.__keltoDeliver && globalThis.__keltoDeliver(" +
                               nlohmann::json(d.document).dump() + "," + nlohmann::json(text).dump() + ");";
    webkit_web_view_evaluate_javascript(rec->view.get(), script.c_str(), static_cast<gssize>(script.size()),
                                        bridge_world, nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace gtk
}  // namespace fw
