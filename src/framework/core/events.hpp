#pragma once
// The framework's event commands (plugin:event|listen, unlisten, emit,
// emit_to): listeners per window, and what an emit delivers to whom. Pure
// bookkeeping; the backend runs the deliveries in the pages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace fw {

struct event_listener {
  std::string window_label;
  std::string document;  // the backend's name for the document that listened
  std::string event;
  std::uint64_t handler = 0;  // the page's callback id (page_invoke's callback())
  std::uint64_t id = 0;       // the listener id that listen resolves with
};

// One call of a page callback: `event` is {event, id, payload}.
// It is for the document `document` only: the backend drops it when the
// window holds another document by the time it arrives.
struct event_delivery {
  std::string window_label;
  std::string document;
  std::uint64_t handler = 0;
  nlohmann::json event;
};

struct event_command_outcome {
  bool ok = true;
  nlohmann::json value;  // the resolution, or the rejection text when !ok
  std::vector<event_delivery> deliveries;
};

class event_registry {
 public:
  // Runs one event command for the page in `window_label`, whose document
  // the backend names `document`; nullopt when `command` is not one of the four.
  std::optional<event_command_outcome> run(std::string_view command, std::string_view window_label,
                                           const nlohmann::json& args, std::string_view document = {});
  // Drops a window's listeners: its page has gone (closed, or a new document
  // whose callbacks are not those that listened).
  void forget_window(std::string_view window_label);
  const std::vector<event_listener>& listeners() const { return m_listeners; }

 private:
  std::vector<event_delivery> deliver(std::string_view event, const nlohmann::json& payload,
                                      const std::optional<std::string>& only_label) const;
  std::vector<event_listener> m_listeners;
  std::uint64_t m_next_id = 1;
};

}  // namespace fw
