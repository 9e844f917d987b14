#pragma once
// The application: builder, handle, run loop, managed state, fatal report.
//
// Threads: the builder is used on the main thread only. An app_handle may be
// copied to and used from any thread; window and menu operations made off the
// main thread are queued to the event loop (post_to_event_loop) and run there
// in call order.

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "framework/context.hpp"
#include "kelto/result.hpp"

namespace fw {

class plugin;
class command_invocation;
struct menu_event;

// ---- fatal report --------------------------------------------------------

// Prints the runtime's fatal report on standard error and ends the process
// with exit status 101: an empty line, "thread '<name>' (<tid>) panicked at
// <file>:<line>:<col>:", the message, and a backtrace hint. No dialog.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

// Names the calling thread for fatal reports (the main thread is "main").
void set_thread_name(std::string name);

// ---- application handle ---------------------------------------------------

struct app_state;  // private

class app_handle {
 public:
  app_handle() = default;
  explicit app_handle(std::shared_ptr<app_state> s) : m_state(std::move(s)) {}
  app_state& state() const { return *m_state; }
  bool valid() const { return static_cast<bool>(m_state); }

 private:
  std::shared_ptr<app_state> m_state;
};

// A second handle to the same application, usable from any thread.
app_handle clone_app_handle(const app_handle& app);

// Queues `fn` to run on the main thread. Calls from one thread run in call
// order. Safe from any thread; after the loop has ended the work is dropped.
// A worker may wait for posted work to finish (the window queries do), but
// the main thread must never wait on a worker that waits on the main thread:
// neither would move again.
void post_to_event_loop(const app_handle& app, std::function<void()> fn);

// The origin of the app's own pages (its asset scheme): the permission check
// counts pages of this origin as local.
inline constexpr std::string_view asset_origin = "kelto://localhost";

// True on the thread that runs the event loop.
bool on_main_thread();

// The app's product name and identifier (from the context).
const AppConfig& app_config(const app_handle& app);

// The application's config directory: $XDG_CONFIG_HOME/<identifier>
// (default ~/.config/<identifier>); nullopt when no home can be found.
std::optional<std::string> app_config_dir(const app_handle& app);

// ---- builder ------------------------------------------------------------------

using command_handler = std::function<bool(command_invocation&)>;
using setup_hook = std::function<result<void>(const app_handle&)>;
using menu_event_hook = std::function<void(const app_handle&, const menu_event&)>;

class app_builder {
 public:
  app_builder();
  app_builder(app_builder&&) noexcept;
  app_builder& operator=(app_builder&&) noexcept;
  ~app_builder();

  struct impl;
  impl& get() { return *m_impl; }

 private:
  std::unique_ptr<impl> m_impl;
};

// A builder with the framework's defaults, its per-run page key drawn from
// the system's random source (a failure is a fatal report).
app_builder new_app_builder();

// Registers a facility. Order is kept; a name registered again drops the
// earlier one and appends the new one.
void add_plugin(app_builder& builder, std::shared_ptr<plugin> p);

void manage_state_erased(app_builder& builder, std::type_index type, std::shared_ptr<void> value);

// Stores one value per type; a second value of the same type is a fatal report.
template <class T>
void manage_state(app_builder& builder, T value) {
  manage_state_erased(builder, std::type_index(typeid(T)), std::make_shared<T>(std::move(value)));
}

std::shared_ptr<void> get_state_erased(const app_handle& app, std::type_index type);

// The managed value of type T; a missing one is a fatal report.
template <class T>
T& get_state(const app_handle& app) {
  auto p = get_state_erased(app, std::type_index(typeid(T)));
  if (!p) fatal(std::string("state not managed for field `") + typeid(T).name() + "`");
  return *static_cast<T*>(p.get());
}

// Replaces the default handler; called on the main thread for every command
// that passed the permission check. Return false for "not handled" (the page
// then gets "Command <name> not found").
void set_command_handler(app_builder& builder, command_handler handler);

// Called once on the main thread when the event loop is ready. An error ends
// the process: "Failed to setup app: error encountered during setup hook: <e>".
void set_setup_hook(app_builder& builder, setup_hook hook);

// Called on the main thread for every menu event of the application.
void add_menu_event_hook(app_builder& builder, menu_event_hook hook);

// Runs `body` on a new thread named `name` with a stack of `stack_bytes`,
// waits for it and hands back its result. A thread that cannot be started is
// a fatal report "unable to create thread with 8MiB stack: <error>"; a fatal
// report on that thread ends the process with status 101.
void run_on_context_thread_erased(std::string name, std::size_t stack_bytes, std::function<void()> body);

template <class F>
auto run_on_context_thread(std::string name, std::size_t stack_bytes, F body) -> decltype(body()) {
  std::optional<decltype(body())> out;
  run_on_context_thread_erased(std::move(name), stack_bytes, [&] { out.emplace(body()); });
  return std::move(*out);
}

class app {
 public:
  app();
  app(app&&) noexcept;
  app& operator=(app&&) noexcept;
  ~app();
  app_handle handle() const;

  struct impl;
  impl& get() { return *m_impl; }
  explicit app(std::unique_ptr<impl> p);

 private:
  std::unique_ptr<impl> m_impl;
};

// Creates the event loop, registers the core commands, installs the default
// application menu and runs every facility's setup in registration order.
[[nodiscard]] result<app> build_app(app_builder&& builder, AppContext&& context);

// Runs the event loop. When the user quits or the last window closes: the
// exit event reaches every facility, resources are released, exit status 0.
[[noreturn]] void run_app(app&& application);

// Asks the running application to end as Quit would (main thread or posted).
void request_exit(const app_handle& app);

// Registers a cleanup that runs when the application's resources are
// released at the end of the run (after every facility's exit event).
void add_resource_release(const app_handle& app, std::function<void()> release);

}  // namespace fw
