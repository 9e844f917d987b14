// The application's entry to the sign-in server: the builder origin of the
// app's settings, the system's random source, and the hand-over into the
// window `main`.
#include "kelto/app/signin.hpp"

#include "framework/app.hpp"
#include "framework/window.hpp"
#include "kelto/signin/server.hpp"

namespace kelto {

// Posts the whole hand-over as one piece of work, so that the window is looked
// up on the main thread and its four steps run together, in this order, after
// anything queued before them. Each result is ignored.
signin::hand_over_fn signin::main_window_hand_over(fw::app_handle app) {
  return [app = std::move(app)](const kelto::url::url& address) {
    fw::post_to_event_loop(app, [app, address] {
      const auto main = fw::find_window(app, "main");
      if (!main) return;
      (void)fw::navigate_window(*main, address);
      (void)fw::unminimize_window(*main);
      (void)fw::show_window(*main);
      (void)fw::focus_window(*main);
    });
  };
}

std::string start_signin_server(const fw::app_handle& app, std::string_view builder_origin) {
  signin::server_options options;
  options.request.builder_origin = std::string(builder_origin);
  options.request.hand_over = signin::main_window_hand_over(fw::clone_app_handle(app));
  auto started = signin::start_server(std::move(options), signin::system_random_bytes);
  if (!started) fw::fatal(started.error().message);
  return std::move(*started);
}

}  // namespace kelto
