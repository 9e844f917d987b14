// Page commands on WebKitGTK: the bridge scripts, the message handler, the
// permission check and the dispatch to the event commands or the app.
//
// WebKitGTK does not say which frame sent a script message, so the handler
// lives in a script world of its own whose only script is the bridge, injected
// into the top frame. The page reaches the bridge through DOM events (a frame
// of another origin cannot dispatch events into the top document), and the
// bridge adds the view's token and the document's own address, which the page
// cannot forge.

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

constexpr const char* bridge_world = "kelto-bridge";
constexpr const char* handler_name = "kelto";


void add_script(WebKitUserContentManager* ucm, std::string_view source, const char* world) {
  const std::string text(source);
  WebKitUserScript* s =
      world ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
            : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, s);
  webkit_user_script_unref(s);
}

// One pending reply to the bridge.
struct pending_reply {
  WebKitScriptMessageReply* reply = nullptr;
  object<JSCContext> context;
  pending_reply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(object<JSCContext>::ref(c)) {}
  pending_reply(const pending_reply&) = delete;
  pending_reply& operator=(const pending_reply&) = delete;
  ~pending_reply() { webkit_script_message_reply_unref(reply); }

  void send(bool ok, const nlohmann::json& value) {
    nlohmann::json outcome = ok ? nlohmann::json{{"ok", true}, {"value", value}}
                                : nlohmann::json{{"ok", false}, {"error", value}};
    const std::string text = outcome.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    object<JSCValue> v = object<JSCValue>::adopt(jsc_value_new_from_json(context.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply, v.get());
  }
};

std::string text_field(const nlohmann::json& msg, const char* key) {
  auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void handle_call(const app_handle& app, const nlohmann::json& msg, std::shared_ptr<pending_reply> reply) {
  auto& state = app.state();
  const std::string command = text_field(msg, "cmd");
  const auto refuse = [&](std::string text) { reply->send(false, nlohmann::json(std::move(text))); };

  if (text_field(msg, "key") != state.invoke_key) return refuse("invalid invoke key");
  window_record* rec = find_record_by_token(state, text_field(msg, "view"));
  if (!rec) return refuse("Command " + command + " not allowed by ACL");
  const std::string label = rec->label;

  const page_origin origin = origin_of_page(text_field(msg, "url"));
  if (auto refusal = check_command(state.context.authority, command, label, label, origin)) return refuse(*refusal);

  nlohmann::json args = nlohmann::json::parse(text_field(msg, "args"), nullptr, false);
  if (args.is_discarded()) args = nullptr;

  if (auto outcome = state.events.run(command, label, args)) {
    reply->send(outcome->ok, outcome->value);
    run_deliveries(state, outcome->deliveries);
    return;
  }

  auto impl = std::make_shared<command_invocation::impl>();
  impl->name = command;
  impl->window_label = label;
  impl->args = std::move(args);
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

struct handler_box {
  app_handle app;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) noexcept {
  const app_handle& app = static_cast<handler_box*>(data)->app;
  auto pending = std::make_shared<pending_reply>(reply, jsc_value_get_context(message));
  guarded([&] {
    gchar_ptr text(jsc_value_to_json(message, 0));
    nlohmann::json msg = nlohmann::json::parse(text ? text.get() : "null", nullptr, false);
    if (!msg.is_object()) {
      pending->send(false, nlohmann::json("invalid invoke key"));
      return;
    }
    handle_call(app, msg, pending);
  });
  return TRUE;
}

void free_handler_box(gpointer data, GClosure*) noexcept { delete static_cast<handler_box*>(data); }

std::string replaced(std::string_view source, std::string_view from, std::string_view to) {
  std::string out(source);
  if (auto at = out.find(from); at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

}  // namespace

void install_bridge(const app_handle& app, WebKitUserContentManager* ucm) {
  auto& state = app.state();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, handler_name, bridge_world);
  g_signal_connect_data(ucm, "script-message-with-reply-received::kelto", G_CALLBACK(on_script_message),
                        new handler_box{app}, free_handler_box, GConnectFlags(0));
  add_script(ucm, bridge_js, bridge_world);
  // The key is hex, so it needs no quoting inside the script's string literal.
  add_script(ucm, replaced(invoke_js, "@INVOKE_KEY@", state.invoke_key), nullptr);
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

void run_deliveries(app_state& state, const std::vector<event_delivery>& deliveries) {
  for (const auto& d : deliveries) {
    auto rec = find_record(state, d.window_label);
    if (!rec) continue;
    const std::string script = "window.__KELTO_INVOKE__ && window.__KELTO_INVOKE__.deliver(" +
                               std::to_string(d.handler) + ", " +
                               d.event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
    webkit_web_view_evaluate_javascript(rec->view.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace gtk
}  // namespace fw
