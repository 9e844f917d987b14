/*
 * Builds one application per test process, the first time test_app is called, and keeps it for the
 * rest of the run. The app serves two in-memory local pages, uses the permitted fixture site's
 * origin in its permission table, and routes every command to handle_command. handle_command
 * records each call's name and window label in handled before answering it. open_window,
 * wait_loaded and close_all_windows all work through this shared app, and close_all_windows
 * empties the handled record between tests.
 */
#include "framework_test_app.hpp"

#include <chrono>
#include <map>

#include "memory_assets.hpp"
#include "test_app.hpp"

namespace kelto::test {

namespace {

using namespace std::chrono_literals;

fw::RuntimeAuthority test_authority(const std::string& permitted_origin) {
  fw::RuntimeAuthority a;
  const auto labels = [](std::initializer_list<const char*> names) {
    std::vector<fw::label_pattern> out;
    for (const char* n : names) out.push_back(*fw::label_pattern::compile(n));
    return out;
  };
  // Compiled once here and shared by both grant lists built below.
  auto remote = fw::compile_origin_pattern(permitted_origin + "/*");
  EXPECT_TRUE(remote.has_value());
  // Each command gets two grants with the same window patterns: one for the app's own pages and
  // one for the permitted remote origin. The webview list is left empty in both.
  const auto grants = [&](std::vector<fw::label_pattern> windows) {
    return std::vector<fw::CommandGrant>{
        fw::CommandGrant{fw::local_context{}, windows, {}, std::nullopt},
        fw::CommandGrant{*remote, windows, {}, std::nullopt},
    };
  };
  for (const char* c : {"test_echo", "test_later", "test_unhandled", "test_record", "plugin:event|listen",
                        "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to"}) {
    a.allowed[c] = grants(labels({"main", "pop*"}));
  }
  // Only the window "drag" may move itself, to show what the drag script calls.
  for (const char* c : {"plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"}) {
    a.allowed[c] = grants(labels({"drag"}));
  }
  a.has_app_manifest = true;
  return a;
}

bool handle_command(framework_app& t, fw::command_invocation& call) {
  const std::string& name = fw::command_name(call);
  // The call is recorded before its name is matched, so names that fall through to false, such as
  // test_unhandled, still appear in handled.
  t.handled.push_back({name, fw::command_window_label(call)});
  if (name == "test_echo") {
    auto text = fw::command_arg(call, "text");
    // When "text" cannot be read, the call is rejected with the error's message instead of being
    // resolved.
    if (text)
      fw::resolve_command(call, *text);
    else
      fw::reject_command(call, text.error().message);
    return true;
  }
  if (name == "test_later") {
    // Settled after the handler has returned, from another thread.
    std::thread([call] { fw::resolve_command(call, "later"); }).detach();
    return true;
  }
  // Every plugin:window| command, like test_record, resolves with null and does nothing else here.
  if (name == "test_record" || name.starts_with("plugin:window|")) {
    fw::resolve_command(call, nullptr);
    return true;
  }
  return false;
}

framework_app* build() {
  auto* t = new framework_app;
  t->permitted.add("/blank.html", "<!doctype html><title>blank</title>");
  fw::AppContext ctx;
  ctx.config.product_name = "Kelto Test";
  ctx.config.identifier = "ai.kelto.test";
  ctx.authority = test_authority(t->permitted.origin());
  ctx.assets = std::make_unique<memory_assets>(std::map<std::string, std::string>{
      {"/index.html", "<!doctype html><title>local index</title><p>index"},
      {"/page.html", "<!doctype html><title>local page</title><p>page"},
  });
  // The lambda captures the raw pointer t, which stays valid because the framework_app built here
  // is never deleted.
  t->app = start_test_app(std::move(ctx),
                          {.commands = [t](fw::command_invocation& call) { return handle_command(*t, call); }});
  return t;
}

}  // namespace

framework_app& test_app() {
  // A function-local static, so build runs only on the first call, even if several threads make
  // that first call at once.
  static framework_app* app = build();
  return *app;
}

// A rejection becomes data rather than a thrown error, and typeof e is kept so a test can tell a
// string from an Error.
const std::string call_prelude = R"JS(
const call = async (cmd, a) => {
  try { return { ok: true, value: await window.__KELTO_INVOKE__(cmd, a) }; }
  catch (e) { return { ok: false, type: typeof e, error: e }; }
};
)JS";

fw::window open_window(const std::string& label, const std::string& address,
                       std::function<void(fw::window_builder&)> configure) {
  auto b = fw::new_window_builder(test_app().app, label, address);
  if (configure) configure(b);
  return build_test_window(std::move(b));
}

bool wait_loaded(const fw::window& w, const std::string& address) {
  // Each probe may wait up to 5s, so the loop can run up to that long past the 20s deadline.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = call_page(w, "return location.href + ' ' + document.readyState;", nlohmann::json::object(), 5s);
    // href must equal address exactly. For example, "about:blank" matches only the text
    // "about:blank complete".
    if (r && *r == address + " complete") return true;
    // A condition that never holds makes this a 20ms wait that keeps the event loop running.
    run_until([] { return false; }, 20ms);
  }
  return false;
}

void close_all_windows() {
  auto& t = test_app();
  close_all_windows(t.app);
  // Cleared so that each test sees only the commands its own pages sent.
  t.handled.clear();
}

}  // namespace kelto::test
