#include "app_harness.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "instance_socket.hpp"
#include "memory_assets.hpp"
#include "shipped_grants.hpp"
#include "test_app.hpp"

namespace kelto::test {

using namespace std::chrono_literals;

namespace {

constexpr const char* home_page = R"(<!doctype html><meta charset="utf-8"><title>Builder home</title>
<h1>Builder</h1>
<a id="pop-a" href="/preview?n=1" target="_blank">Preview</a>
<a id="pop-b" href="/preview?n=2#part" target="_blank">Preview 2</a>
<iframe id="frame" src="/frame"></iframe>
)";

}  // namespace

// ---- browser recorder ----------------------------------------------------------

browser_recorder::browser_recorder(const private_dirs& dirs)
    : m_recorder(dirs, {"x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto",
                        // Schemes the app must never hand out, and text files
                        // (a file: address opens with their program): here the
                        // recorder stands in for the program the desktop would
                        // start. Nothing handles tel:, so the system's failure
                        // reaches the page.
                        "x-scheme-handler/about", "x-scheme-handler/x-custom", "x-scheme-handler/ssh", "text/plain"}) {
  // The launcher hands the handler over to us when its own parent exits.
  EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
}

std::vector<std::string> browser_recorder::collect() {
  std::vector<std::string> out;
  for (auto& run : m_recorder.take()) {
    out.push_back(std::move(run.address));
    int status = 0;
    ::waitpid(run.pid, &status, 0);  // ECHILD when the launcher reaped it itself
  }
  return out;
}

std::vector<std::string> browser_recorder::take(std::size_t count) {
  std::vector<std::string> got;
  run_until(
      [&] {
        for (auto& a : collect()) got.push_back(std::move(a));
        return got.size() >= count;
      },
      20s);
  return got;
}

std::vector<std::string> browser_recorder::take_now() { return collect(); }

// ---- the application -------------------------------------------------------------

app_env::app_env() : identifier("ai.kelto.apptest" + std::to_string(::getpid())) {
  // The test clock starts at its zero, so Asked starts 600 s before it, and
  // every test instant lies before the machine's own monotonic clock: a
  // notice wrongly timed by that clock would show.
  clock_ns = 0;
  builder.add("/", home_page);
  builder.add("/frame", "<!doctype html><title>frame</title><p>frame");
  builder.add("/preview", "<!doctype html><title>Preview</title><p>preview");
  other.add("/", "<!doctype html><title>Other site</title><p>another origin");

  settings.builder_origin = builder.origin();
  settings.help_page_url = other.url("/help");
  settings.identity_hosts = {"127.0.0.3"};
  settings.callback_origins = {std::string(fw::asset_origin), builder.origin()};
  settings.clock = [this] {
    ++clock_reads;
    return kelto::clock_instant(std::chrono::nanoseconds(clock_ns.load()));
  };

  fw::AppContext context;
  context.config.product_name = "Kelto";
  context.config.version = "0.1.0";
  context.config.identifier = identifier;
  context.authority = shipped_authority(builder.origin());
  context.assets = std::make_unique<memory_assets>(std::map<std::string, std::string>{
      {"/index.html", "<!doctype html><title>local</title><p>local page"}});
  remove_instance_socket_at_exit(identifier);

  app = start_test_app(std::move(context),
                       {.configure = [this](fw::app_builder& b) { kelto::configure_app(b, settings); }});
  if (!run_until([&] { return fw::find_window(app, "main").has_value(); }, 20s)) {
    ADD_FAILURE() << "setup_app made no main window";
    std::abort();
  }
  if (!wait_loaded(*fw::find_window(app, "main"), builder.url("/"))) {
    ADD_FAILURE() << "the main window did not load the builder's home page";
    std::abort();
  }
}

std::string app_env::identity_url(const std::string& path) const {
  return "http://127.0.0.3:" + std::to_string(builder.port()) + path;
}

app_env& env() {
  static app_env* e = new app_env();
  return *e;
}

fw::window window_named(const std::string& label) {
  auto w = fw::find_window(env().app, label);
  if (!w) {
    ADD_FAILURE() << "no window " << label;
    return fw::window(env().app, label);
  }
  return *w;
}

bool wait_loaded(const fw::window& w, const std::string& address) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = fw::testing::call_page(w, "return location.href + ' ' + document.readyState;", nlohmann::json::object(),
                                    5s);
    if (r && *r == address + " complete") return true;
    run_until([] { return false; }, 20ms);
  }
  return false;
}

nlohmann::json in_page(const fw::window& w, const std::string& body) {
  auto r = fw::testing::call_page(w, body);
  if (!r) {
    ADD_FAILURE() << "page call failed: " << r.error().message;
    return nullptr;
  }
  return *r;
}

nlohmann::json invoke_from(const fw::window& w, const std::string& command, const nlohmann::json& args) {
  auto r = fw::testing::call_page(w,
                                  "try { return { ok: true, value: await window.__KELTO_INVOKE__(args.command, "
                                  "args.args) }; } catch (e) { return { ok: false, type: typeof e, error: e }; }",
                                  {{"command", command}, {"args", args}});
  if (!r) {
    ADD_FAILURE() << "page call failed: " << r.error().message;
    return nullptr;
  }
  return *r;
}

std::size_t requests_for(const fixture_server& server, const std::string& target) {
  const auto all = server.requests();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), target));
}

void settle(std::chrono::milliseconds span) {
  run_until([] { return false; }, span);
}

}  // namespace kelto::test
