// The application on GTK: builder, build, run loop, posted work, exit.

#include "gtk_app.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "config_dir.hpp"
#include "gtk_menu.hpp"
#include "gtk_window.hpp"
#include "kelto/system_random.hpp"

namespace fw {

using gtk::guarded;

// ---- main thread ---------------------------------------------------------------

namespace {
std::atomic<std::thread::id> g_main_thread{};

}  // namespace

bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

namespace gtk {
void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }
}  // namespace gtk

// ---- builder --------------------------------------------------------------------

app_builder::app_builder() : m_impl(std::make_unique<impl>()) {}
app_builder::app_builder(app_builder&&) noexcept = default;
app_builder& app_builder::operator=(app_builder&&) noexcept = default;
app_builder::~app_builder() = default;

namespace {

std::string random_invoke_key() {
  std::uint8_t bytes[16];
  if (const int err = kelto::fill_system_random(bytes); err != 0) {
    fatal(std::string("called `Result::unwrap()` on an `Err` value: Os { code: ") + std::to_string(err) +
          ", message: \"" + std::strerror(err) + "\" }");
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += hex[b >> 4];
    key += hex[b & 15];
  }
  return key;
}

}  // namespace

app_builder new_app_builder() {
  gtk::mark_main_thread();
  app_builder b;
  b.get().invoke_key = random_invoke_key();
  return b;
}

void add_plugin(app_builder& builder, std::shared_ptr<plugin> p) {
  auto& list = builder.get().plugins;
  const std::string name = p->name();
  std::erase_if(list, [&](const std::shared_ptr<plugin>& q) { return q->name() == name; });
  list.push_back(std::move(p));
}

void manage_state_erased(app_builder& builder, std::type_index type, std::shared_ptr<void> value) {
  auto& states = builder.get().states;
  for (const auto& [t, v] : states) {
    if (t == type) fatal(std::string("state for type '") + type.name() + "' is already being managed");
  }
  states.emplace_back(type, std::move(value));
}

std::shared_ptr<void> get_state_erased(const app_handle& app, std::type_index type) {
  auto& store = app.state().states;
  std::lock_guard lock(store.lock);
  for (const auto& [t, v] : store.values)
    if (t == type) return v;
  return nullptr;
}

void set_command_handler(app_builder& builder, command_handler handler) { builder.get().handler = std::move(handler); }
void set_setup_hook(app_builder& builder, setup_hook hook) { builder.get().setup = std::move(hook); }
void add_menu_event_hook(app_builder& builder, menu_event_hook hook) {
  builder.get().menu_hooks.push_back(std::move(hook));
}

// ---- handle ------------------------------------------------------------------------

app_handle clone_app_handle(const app_handle& app) { return app; }
const AppConfig& app_config(const app_handle& app) { return app.state().context.config; }
std::optional<std::string> app_config_dir(const app_handle& app) {
  return config_dir_for(app.state().context.config.identifier);
}

namespace {

// Runs everything posted so far, in order.
void drain_posted(app_state& state) {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(state.posted.lock);
    batch.swap(state.posted.items);
    state.posted.scheduled = false;
  }
  for (auto& fn : batch) guarded(fn);
}

}  // namespace

void post_to_event_loop(const app_handle& app, std::function<void()> fn) {
  auto& q = app.state().posted;
  std::lock_guard lock(q.lock);
  if (q.closed) return;
  q.items.push_back(std::move(fn));
  if (q.scheduled) return;
  q.scheduled = true;
  // The source holds the state until the queue has been drained.
  gtk::run_once(G_PRIORITY_DEFAULT, [app] { drain_posted(app.state()); });
}

namespace gtk {
void on_main(const app_handle& app, std::function<void()> fn) {
  if (on_main_thread())
    fn();
  else
    post_to_event_loop(app, std::move(fn));
}
}  // namespace gtk

void add_resource_release(const app_handle& app, std::function<void()> release) {
  auto& s = app.state();
  std::lock_guard lock(s.releases_lock);
  s.releases.push_back(std::move(release));
}

void dispatch_menu_event(const app_handle& app, const menu_event& e) {
  gtk::on_main(app, [app, e] {
    for (auto& hook : app.state().menu_hooks) guarded([&] { hook(app, e); });
  });
}

// ---- build and run ----------------------------------------------------------------------

struct app::impl {
  std::shared_ptr<app_state> state;
};

app::app() = default;
app::app(std::unique_ptr<impl> p) : m_impl(std::move(p)) {}
app::app(app&&) noexcept = default;
app& app::operator=(app&&) noexcept = default;
app::~app() = default;
app_handle app::handle() const { return app_handle(m_impl->state); }

namespace {

// Runs the release steps registered so far, once each, in registration order.
void release_resources(app_state& s) {
  std::vector<std::function<void()>> releases;
  {
    std::lock_guard lock(s.releases_lock);
    releases.swap(s.releases);
  }
  for (auto& r : releases) guarded(r);
}

}  // namespace

result<app> build_app(app_builder&& builder, AppContext&& context) {
  gtk::mark_main_thread();

  auto state = std::make_shared<app_state>();
  auto& b = builder.get();
  state->context = std::move(context);
  state->plugins = std::move(b.plugins);
  state->states.values = std::move(b.states);
  state->handler = std::move(b.handler);
  state->setup = std::move(b.setup);
  state->menu_hooks = std::move(b.menu_hooks);
  state->invoke_key = std::move(b.invoke_key);
  if (state->invoke_key.empty()) return kelto::unexpected("builder", "the builder was not made by new_app_builder");
  if (state->context.assets) state->context.assets->prepare();

  const app_handle handle(state);
  // The facilities are set up first, in registration order, before the
  // toolkit starts: a second start hands over and ends inside the
  // single-instance set-up, and must neither need a display nor wake the
  // accessibility bus (which prints its warnings on standard error). So no
  // set-up may use the display.
  for (const auto& p : state->plugins) {
    if (auto r = p->setup(handle); !r) {
      release_resources(*state);
      return kelto::unexpected(std::move(r).error());
    }
  }
  // The desktop knows the app by its identifier: its desktop entry is named
  // after it, so its windows carry it as program name and class (WM_CLASS,
  // the Wayland app id), set before the display opens.
  g_set_prgname(state->context.config.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    release_resources(*state);
    return kelto::unexpected("gtk", "cannot open a display (GTK failed to start)");
  }
  gdk_set_program_class(state->context.config.identifier.c_str());
  if (auto r = gtk::init_web_context(*state); !r) {
    release_resources(*state);
    return kelto::unexpected(std::move(r).error());
  }
  state->loop.reset(g_main_loop_new(nullptr, FALSE));

  // The menus name the application ("Quit <name>"). GLib keeps one name per
  // process and warns when it is set twice, so the first app's name stays.
  if (const std::string& name = state->context.config.product_name; !name.empty()) {
    static std::once_flag named;
    std::call_once(named, [&] { g_set_application_name(name.c_str()); });
  }

  // The core commands (the event commands) are part of the bridge's dispatch.
  install_default_menu(handle);
  return app(std::make_unique<app::impl>(app::impl{std::move(state)}));
}

namespace gtk {

// Queues the setup hook for the loop's first turn.
void schedule_setup(const app_handle& app) {
  run_once(G_PRIORITY_HIGH, [app] {
    auto& s = app.state();
    if (s.setup_done) return;
    s.setup_done = true;
    if (!s.setup) return;
    if (auto r = s.setup(app); !r) {
      fatal("Failed to setup app: error encountered during setup hook: " + r.error().message);
    }
  });
}

void window_closed(const app_handle& app) {
  if (app.state().windows.empty()) request_exit(app);
}

}  // namespace gtk

void request_exit(const app_handle& app) {
  gtk::on_main(app, [app] {
    auto& s = app.state();
    s.exit_requested = true;
    if (s.loop && g_main_loop_is_running(s.loop.get())) g_main_loop_quit(s.loop.get());
  });
}

void run_app(app&& application) {
  const app_handle handle = application.handle();
  auto& s = handle.state();
  gtk::schedule_setup(handle);
  if (!s.exit_requested) g_main_loop_run(s.loop.get());

  {
    std::lock_guard lock(s.posted.lock);
    s.posted.closed = true;
    s.posted.items.clear();
  }
  for (const auto& p : s.plugins) guarded([&] { p->on_exit(handle); });
  release_resources(s);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace fw
