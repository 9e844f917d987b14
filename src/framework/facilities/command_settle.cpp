// Settling page command invocations. The reply goes back through the web
// view on the main thread, so this runs on the backend's event loop.

#include "invocation.hpp"

namespace fw {

namespace {

void settle(const command_invocation& call, bool ok, nlohmann::json value) {
  auto p = std::make_shared<command_invocation>(call);
  auto run = [p, ok, value = std::move(value)]() mutable {
    auto& c = p->get();
    if (c.settled) return;
    c.settled = true;
    if (c.settle) c.settle(ok, std::move(value));
  };
  // Replies go back through the web view, which lives on the main thread.
  if (on_main_thread())
    run();
  else
    post_to_event_loop(call.get().app, std::move(run));
}

}  // namespace

void resolve_command(const command_invocation& call, nlohmann::json value) { settle(call, true, std::move(value)); }

void reject_command(const command_invocation& call, std::string message) {
  settle(call, false, nlohmann::json(std::move(message)));
}

}  // namespace fw
