/*
 * Keeps the event listeners of every window and answers the four event commands. run matches the
 * command prefix and checks arguments with the same error texts as command_arg. It then either
 * changes the listener list (listen, unlisten) or computes deliveries (emit, emit_to) through
 * deliver, which only reads the list. Listener ids come from a counter that starts at 1 and only
 * increases, so one registry does not reuse an id. forget_window drops a window's listeners once
 * its page has gone.
 */
#include "events.hpp"

#include <algorithm>

#include "invocation.hpp"

namespace fw {

namespace {

constexpr std::string_view event_prefix = "plugin:event|";


// The text argument `key`, with the framework's argument error texts.
std::optional<std::string> text_arg(std::string_view command, const nlohmann::json& args, std::string_view key,
                                    std::string& error) {
  // Arguments that are not an object are treated as a missing key and get the same message.
  auto it = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || it == args.end()) {
    error = argument_error(command, key, "command " + std::string(command) + " missing required key " + std::string(key));
    return std::nullopt;
  }
  if (!it->is_string()) {
    error = argument_error(command, key, describe_unexpected_json(*it));
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::optional<std::uint64_t> id_arg(std::string_view command, const nlohmann::json& args, std::string_view key,
                                    std::string& error) {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || it == args.end()) {
    error = argument_error(command, key, "command " + std::string(command) + " missing required key " + std::string(key));
    return std::nullopt;
  }
  // Accepts unsigned numbers and non-negative signed integers. Negative numbers, every float (5.0
  // included) and all other types are rejected.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    std::string reason = describe_unexpected_json(*it);
    // Reuses the string-type text and swaps its tail for "u64": -1 gives "invalid type: integer
    // `-1`, expected u64". rfind finds the trailing phrase even when a dumped string value
    // contains "a string".
    reason.replace(reason.rfind("a string"), 8, "u64");
    error = argument_error(command, key, reason);
    return std::nullopt;
  }
  return it->get<std::uint64_t>();
}

// A rejection carries its text as the JSON value and no deliveries.
event_command_outcome failed(std::string text) { return {false, nlohmann::json(std::move(text)), {}}; }

}  // namespace

// Deliveries follow the order in which listeners registered. With only_label set, listeners of
// other windows are skipped. Each event carries the listener's own id, so a page can tell its
// listeners apart.
std::vector<event_delivery> event_registry::deliver(std::string_view event, const nlohmann::json& payload,
                                                    const std::optional<std::string>& only_label) const {
  std::vector<event_delivery> out;
  for (const auto& l : m_listeners) {
    if (l.event != event) continue;
    if (only_label && l.window_label != *only_label) continue;
    out.push_back({l.window_label, l.document, l.handler, nlohmann::json{{"event", l.event}, {"id", l.id}, {"payload", payload}}});
  }
  return out;
}

std::optional<event_command_outcome> event_registry::run(std::string_view command, std::string_view window_label,
                                                         const nlohmann::json& args, std::string_view document) {
  // nullopt lets the caller send every other command elsewhere.
  if (!command.starts_with(event_prefix)) return std::nullopt;
  const std::string_view verb = command.substr(event_prefix.size());
  std::string error;

  if (verb == "listen") {
    auto event = text_arg(command, args, "event", error);
    if (!event) return failed(error);
    auto handler = id_arg(command, args, "handler", error);
    if (!handler) return failed(error);
    // The id is taken only after both arguments pass, so a failed listen uses up no id.
    const std::uint64_t id = m_next_id++;
    m_listeners.push_back({std::string(window_label), std::string(document), *event, *handler, id});
    return event_command_outcome{true, nlohmann::json(id), {}};
  }
  if (verb == "unlisten") {
    auto event = text_arg(command, args, "event", error);
    if (!event) return failed(error);
    auto id = id_arg(command, args, "eventId", error);
    if (!id) return failed(error);
    // A page removes only its own window's listeners.
    std::erase_if(m_listeners, [&](const event_listener& l) {
      // All three must match. An unknown id or event removes nothing and still resolves with null.
      return l.id == *id && l.event == *event && l.window_label == window_label;
    });
    return event_command_outcome{true, nullptr, {}};
  }
  if (verb == "emit") {
    auto event = text_arg(command, args, "event", error);
    if (!event) return failed(error);
    // A missing payload is delivered as JSON null.
    const nlohmann::json payload = args.is_object() ? args.value("payload", nlohmann::json()) : nlohmann::json();
    // Reaches every window's listeners for the event, the sender's own window included.
    return event_command_outcome{true, nullptr, deliver(*event, payload, std::nullopt)};
  }
  if (verb == "emit_to") {
    auto event = text_arg(command, args, "event", error);
    if (!event) return failed(error);
    // The target is a window label, or {kind, label}; kind "Any" means every window.
    std::optional<std::string> label;
    // Args is an object here, because reading "event" above would have failed otherwise.
    auto it = args.find("target");
    if (it == args.end()) {
      return failed(argument_error(command, "target", "command " + std::string(command) + " missing required key target"));
    }
    if (it->is_string()) {
      label = it->get<std::string>();
    } else if (it->is_object() && it->value("kind", "") == "Any") {
      label = std::nullopt;
    } else if (it->is_object() && it->contains("label") && (*it)["label"].is_string()) {
      label = (*it)["label"].get<std::string>();
    } else {
      return failed(argument_error(command, "target", "invalid value: expected a window label"));
    }
    const nlohmann::json payload = args.value("payload", nlohmann::json());
    return event_command_outcome{true, nullptr, deliver(*event, payload, label)};
  }
  return std::nullopt;
}

void event_registry::forget_window(std::string_view window_label) {
  // Removes by label alone, whatever the document or event. The id counter does not change.
  std::erase_if(m_listeners, [&](const event_listener& l) { return l.window_label == window_label; });
}

}  // namespace fw
