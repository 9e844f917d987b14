#pragma once
// The application's private state on GTK, shared by the backend's files.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "events.hpp"
#include "framework/app.hpp"
#include "framework/menu.hpp"
#include "framework/plugins.hpp"
#include "framework/window.hpp"
#include "gtk_callback.hpp"
#include "gtk_download.hpp"
#include "gtk_object.hpp"

namespace fw {

struct menu_registry;  // gtk_menu.cpp
struct window_record;  // gtk_window.hpp

struct app_builder::impl {
  std::vector<std::shared_ptr<plugin>> plugins;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
  command_handler handler;
  setup_hook setup;
  std::vector<menu_event_hook> menu_hooks;
  std::string invoke_key;
};

// Work queued for the main thread: one FIFO for every thread, drained by an
// idle source that exists while the queue is not empty.
struct post_queue {
  std::mutex lock;
  std::deque<std::function<void()>> items;
  bool scheduled = false;
  bool closed = false;  // the loop has ended: later work is dropped
};

// The managed values, one per type (manage_state, get_state).
struct state_store {
  std::mutex lock;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> values;
};

struct app_state : std::enable_shared_from_this<app_state> {
  AppContext context;
  std::vector<std::shared_ptr<plugin>> plugins;
  state_store states;
  command_handler handler;
  setup_hook setup;
  std::vector<menu_event_hook> menu_hooks;
  std::string invoke_key;
  std::shared_ptr<struct menu_registry> menus;

  post_queue posted;
  std::mutex releases_lock;
  std::vector<std::function<void()>> releases;

  // Main thread only from here on.
  gtk::object<WebKitWebContext> web_context;
  gtk::main_loop_ptr loop;
  bool setup_done = false;
  bool exit_requested = false;
  std::vector<std::shared_ptr<window_record>> windows;  // creation order
  event_registry events;
  std::uint64_t next_view_token = 1;
  std::shared_ptr<gtk::download_prompt> download_prompt;  // the download waiting for its save dialog
  gtk::download_tally downloads;

  // Labels of the open windows, readable from any thread.
  std::mutex labels_lock;
  std::vector<std::string> labels;
};

// Calls every menu-event hook with `e`, on the main thread (posted when
// called from another thread).
void dispatch_menu_event(const app_handle& app, const menu_event& e);

namespace gtk {

// Owners of WebKit's reference-counted boxed values.
using user_script_ptr = owned<WebKitUserScript, webkit_user_script_unref>;
using script_reply_ptr = owned<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

// The web context of the application: asset scheme, data folders, and the
// test certificate of test builds. Made once by build_app.
[[nodiscard]] result<void> init_web_context(app_state& state);

// The script world of the page-command bridge, top frame only: the one world
// whose scripts can post to the app's message handler.
inline constexpr const char* bridge_world = "kelto-bridge";

// The page-command bridge: scripts and the message handler of one content
// manager (shared by a window and the pop-ups its page opens).
void install_bridge(const app_handle& app, WebKitUserContentManager* ucm);
// Tells the bridge in the window's new top document which view it is in.
void announce_view(window_record& w);
// Runs the page callbacks of an emit.
void run_deliveries(app_state& state, const std::vector<event_delivery>& deliveries);

// Runs `fn` on the main thread: at once when called there, else queued.
void on_main(const app_handle& app, std::function<void()> fn);

// Called when a window has gone: the app ends when it was the last one.
void window_closed(const app_handle& app);

// The thread that runs the loop (set by new_app_builder / build_app).
void mark_main_thread();

}  // namespace gtk
}  // namespace fw
