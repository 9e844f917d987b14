#pragma once
// Facilities ("plugins"): registered on the builder, set up in registration
// order during build_app, told about every window and about the exit event.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "framework/window.hpp"

namespace fw {

enum class window_event_kind { moved, resized, close_requested, destroyed, focused, other };

struct window_event {
  window_event_kind kind = window_event_kind::other;
  position new_position;  // moved (frame origin, physical pixels)
  size new_size;          // resized (content size, physical pixels)
};

class plugin {
 public:
  virtual ~plugin() = default;
  virtual std::string name() const = 0;
  // Runs during build_app, main thread, in registration order, before the
  // toolkit starts: it may not use the display. May end the process (single
  // instance on a second start).
  virtual result<void> setup(const app_handle& /*app*/) { return {}; }
  // Scripts added at document start to every page of every window.
  virtual std::vector<std::string> page_scripts() const { return {}; }
  // After a window (with its web view) has been created, main thread.
  virtual void on_window_created(const window& /*w*/) {}
  virtual void on_window_event(const window& /*w*/, const window_event& /*e*/) {}
  // The exit event at the end of the run, main thread.
  virtual void on_exit(const app_handle& /*app*/) {}
};

// ---- single instance -------------------------------------------------------

using second_instance_callback =
    std::function<void(const app_handle&, std::vector<std::string> args, std::string cwd)>;
std::shared_ptr<plugin> single_instance_plugin(second_instance_callback callback);

// ---- opener ------------------------------------------------------------------

struct opener_settings {
  bool link_click_script = true;  // the facility's own link-click page script
};
std::shared_ptr<plugin> opener_plugin(opener_settings settings = {});

// What the opener hands to the desktop for `address`: the address parsed as
// an absolute URL and serialised, so that what was checked is exactly what
// leaves; nullopt when it may not leave. The caller's own text leaves instead
// when it is that serialisation byte for byte, or that serialisation without
// the root path "/" the parser adds to a bare origin: an address written into
// the app ("https://build.kelto.ai") leaves as written, and a text the parser
// or this gate had to change leaves changed. It may leave when its serialisation
// matches an entry of the url scope that the permission manifest gives the
// opener (`manifests`, key "opener", permission "allow-default-urls": the
// entries {"url": <glob>}, '*' matching any characters) and no denied entry
// there. The app's manifest lets web, mail and phone addresses out; any other
// scheme would start whatever program claims it (a custom scheme's handler,
// an ssh client, the default program of a local file), and a page, or a frame
// inside it, must never be able to start those. A mailto: address leaves
// with only the header fields of a mail draft (to, cc, bcc, subject, body,
// in-reply-to; names in any letter case), without a fragment, and with '&'
// and '=' escaped in its addresses part; it does not leave at all when,
// percent-decoded whole and split after (at the first '?', then at '&', the
// addresses part included), it still shows a field "name=value" of another
// name, as some mail programs read it.
[[nodiscard]] std::optional<std::string> opener_outgoing_address(const ManifestTable& manifests,
                                                                std::string_view address);

// Hands opener_outgoing_address(<the app's manifests>, address) to the
// desktop's default application for its scheme. Errors: "not allowed" (code
// "opener": it may not leave; nothing is started), else (code "launch") the
// system's error text, or "No application handles <address>" when the
// system gives none.
[[nodiscard]] result<void> open_in_browser(const app_handle& app, std::string_view address);

// ---- notifications -------------------------------------------------------------

std::shared_ptr<plugin> notification_plugin();
// Shows a desktop notification under the product name; returns at once.
[[nodiscard]] result<void> show_notification(const app_handle& app, std::string title, std::string body);

// ---- window state ----------------------------------------------------------------

struct window_state_settings {
  std::string filename = ".window-state.json";
  bool size = true, position = true, maximized = true, visible = true, decorations = true, fullscreen = true;
  std::vector<std::string> denylist;             // labels not tracked
  std::vector<std::string> skip_initial_state;   // labels not restored at creation
};
std::shared_ptr<plugin> window_state_plugin(window_state_settings settings = {});

}  // namespace fw
