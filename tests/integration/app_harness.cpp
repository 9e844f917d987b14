/*
 * Builds the one application a test process drives and the helpers the tests use against it. The
 * app is started with `configure_app`, pointed at two loopback fixture sites, and given a clock
 * that only moves when a test calls `advance`. The desktop's default handler for web, mail and a
 * few other schemes becomes a shell script whose runs `browser_recorder` collects and reaps. The
 * remaining helpers run JavaScript in a window's page through `call_page`, or run the event loop
 * until a condition holds or time runs out.
 */
#include "app_harness.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "memory_assets.hpp"
#include "test_app.hpp"

namespace kelto::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Parent directories are made first, so the recorder's bin and applications folders need not
// exist. With `executable`, permissions are replaced by owner read, write and execute, which the
// script needs to be started.
void write_file(const fs::path& p, const std::string& text, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  if (executable) fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// open_external and notify for the app's own pages and the builder fixture,
// in the windows main and pop*; nothing for any other origin.
fw::RuntimeAuthority test_authority(const std::string& builder_origin) {
  fw::RuntimeAuthority a;
  // Both patterns come from fixed text and are dereferenced without a check.
  std::vector<fw::label_pattern> windows{*fw::label_pattern::compile("main"), *fw::label_pattern::compile("pop*")};
  auto remote = fw::compile_origin_pattern(builder_origin + "/*");
  EXPECT_TRUE(remote.has_value());
  // Each of the two commands gets two grants, one for local pages and one for the builder
  // fixture's pages, both limited to the windows main and pop*.
  for (const char* command : {"open_external", "notify"}) {
    a.allowed[command] = {fw::CommandGrant{fw::local_context{}, windows, {}, std::nullopt},
                          fw::CommandGrant{*remote, windows, {}, std::nullopt}};
  }
  a.has_app_manifest = true;
  return a;
}

std::string socket_file_for(const std::string& identifier) {
  // Dots and hyphens become underscores: "ai.kelto.apptest42" gives
  // "/tmp/ai_kelto_apptest42_si.sock".
  std::string path = "/tmp/";
  for (char c : identifier) path += (c == '.' || c == '-') ? '_' : c;
  return path + "_si.sock";
}

// A global, because the `atexit` handler is a plain function and cannot capture the path.
std::string g_socket_file;
void remove_socket_file() { ::unlink(g_socket_file.c_str()); }

// Both links open in a new window, which the app makes into a pop-up.
constexpr const char* home_page = R"(<!doctype html><meta charset="utf-8"><title>Builder home</title>
<h1>Builder</h1>
<a id="pop-a" href="/preview?n=1" target="_blank">Preview</a>
<a id="pop-b" href="/preview?n=2#part" target="_blank">Preview 2</a>
<iframe id="frame" src="/frame"></iframe>
)";

}  // namespace

// ---- browser recorder ----------------------------------------------------------

browser_recorder::browser_recorder(const private_dirs& dirs) : m_seen_dir(dirs.root() + "/seen") {
  // The launcher hands the handler over to us when its own parent exits.
  EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The script writes its argument to a dot file named after its own pid, then renames it.
  // `collect` skips dot files, so it never reads an address that is only half written.
  fs::create_directories(m_seen_dir);
  const fs::path script = fs::path(dirs.root()) / "bin" / "recorder";
  write_file(script,
             "#!/bin/sh\n"
             // The soft limit on open descriptors it inherited, for the tests
             // of what the app passes on to the programs it starts.
             "ulimit -Sn > '" + dirs.root() + "/recorder-nofile'\n"
             "printf '%s' \"$1\" > '" + m_seen_dir + "/.'$$ && mv '" + m_seen_dir + "/.'$$ '" + m_seen_dir + "/'$$\n",
             true);
  // The desktop entry declares every scheme and file type the recorder claims. mimeapps.list below
  // then makes it the default for each of them.
  write_file(fs::path(dirs.data_home()) / "applications" / "kelto-recorder.desktop",
             "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
                 "x-scheme-handler/about;x-scheme-handler/x-custom;x-scheme-handler/ssh;text/plain;\n");
  write_file(fs::path(dirs.config_home()) / "mimeapps.list",
             "[Default Applications]\n"
             "x-scheme-handler/http=kelto-recorder.desktop\n"
             "x-scheme-handler/https=kelto-recorder.desktop\n"
             "x-scheme-handler/mailto=kelto-recorder.desktop\n"
             // Schemes the app must never hand out, and text files (a file:
             // address opens with their program): here the recorder stands
             // in for the program the desktop would start. Nothing handles
             // tel:, so the system's failure reaches the page.
             "x-scheme-handler/about=kelto-recorder.desktop\n"
             "x-scheme-handler/x-custom=kelto-recorder.desktop\n"
             "x-scheme-handler/ssh=kelto-recorder.desktop\n"
             "text/plain=kelto-recorder.desktop\n");
}

// Files are named by the recorder's pid and sorted by it numerically. Each one is read, removed,
// and its process waited for, because this process is the recorder's subreaper.
std::vector<std::string> browser_recorder::collect() {
  std::vector<std::pair<pid_t, fs::path>> runs;
  for (const auto& e : fs::directory_iterator(m_seen_dir)) {
    const auto name = e.path().filename().string();
    if (!name.empty() && name[0] != '.') runs.emplace_back(std::stoi(name), e.path());
  }
  std::sort(runs.begin(), runs.end());
  std::vector<std::string> out;
  for (const auto& [pid, path] : runs) {
    out.push_back(read_file(path));
    fs::remove(path);
    int status = 0;
    ::waitpid(pid, &status, 0);  // ECHILD when the launcher reaped it itself
  }
  return out;
}

// Results pile up across polls, so more than `count` addresses can come back, and fewer if 20 s
// pass first.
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
  // Each read bumps `clock_reads`, which tests compare against exact counts. The instant is
  // `clock_ns` nanoseconds from the clock's zero.
  settings.clock = [this] {
    ++clock_reads;
    return kelto::clock_instant(std::chrono::nanoseconds(clock_ns.load()));
  };

  fw::AppContext context;
  context.config.product_name = "Kelto";
  context.config.version = "0.1.0";
  context.config.identifier = identifier;
  context.authority = test_authority(builder.origin());
  context.assets = std::make_unique<memory_assets>(std::map<std::string, std::string>{
      {"/index.html", "<!doctype html><title>local</title><p>local page"}});
  // The socket path is remembered here, and the file is unlinked when the process exits.
  g_socket_file = socket_file_for(identifier);
  std::atexit(remove_socket_file);

  // The configure callback captures `this`. This is sound because `env()` never destroys the
  // `app_env`.
  app = start_test_app(std::move(context),
                       {.configure = [this](fw::app_builder& b) { kelto::configure_app(b, settings); }});
  // Aborting here stops the whole process, since every test needs a main window showing the
  // builder's home page.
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
  // Made on the first call and never destroyed, so later calls return the same application.
  static app_env* e = new app_env();
  return *e;
}

fw::window window_named(const std::string& label) {
  auto w = fw::find_window(env().app, label);
  if (!w) {
    ADD_FAILURE() << "no window " << label;
    // The failure is recorded, but the caller still gets a window handle built from the label and
    // carries on.
    return fw::window(env().app, label);
  }
  return *w;
}

// Polls about every 20 ms, each page call with a 5 s limit, for up to 20 s. `location.href` must
// equal `address` exactly, so a fragment or query has to be included.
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
  // Errors are returned rather than thrown. A rejected command that throws a string yields
  // `{ok:false, type:"string", error:<text>}`.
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

// Counts entries equal to `target` exactly, so "/preview?n=1" and "/preview?n=2" are counted
// apart.
std::size_t requests_for(const fixture_server& server, const std::string& target) {
  const auto all = server.requests();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), target));
}

void settle(std::chrono::milliseconds span) {
  // The condition never holds, so the loop always runs for the full span.
  run_until([] { return false; }, span);
}

}  // namespace kelto::test
