// Page command round trip: `window.__KELTO_INVOKE__('notify', …)` from a page
// of the builder's origin in the app's main window while it is focused (the
// command then raises nothing: a no-op that still takes the whole road —
// bridge, key and permission checks, the app's handler, its focus test, the
// reply), against a raw WebKit script-message round trip (a handler with
// reply in a bare web view that answers null at once).
//
// The app runs in this process as bin/kelto sets it up (configure_app), with
// the builder origin and the shipped permission tables' builder grants
// pointed at a loopback fixture page; the raw view loads the same page. Both are timed inside the page
// (performance.now()), per call, with 1 and with 500 calls in flight;
// rounds alternate between the two, and the medians are compared.
//
// Then the main loop's longest stall (the longest gap between the ticks of a
// 1 ms timer on the main thread) while the page sends a page command whose
// argument has 100 million characters, beside the page doing the same work
// without the command, and with the text posted from the bridge's own script
// world straight to the app's handler, past the page-side limit: what the
// app's main thread would pay if only the app refused it.
//
//   invoke_bench [--rounds N]
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/framework.hpp"
#include "framework/testing.hpp"
#include "kelto/app.hpp"
#include "support/builder_page.hpp"
#include "fixture_server.hpp"
#include "instance_socket.hpp"
#include "memory_assets.hpp"
#include "shipped_grants.hpp"
#include "support/processes.hpp"
#include "support/stats.hpp"

using namespace std::chrono_literals;
using namespace kelto::bench;
using kelto::test::fixture_server;

namespace {

constexpr double ratio_target = 1.5;
constexpr int calls_one = 500;    // one in flight at a time
constexpr int calls_many = 2500;  // in batches of 500
constexpr int in_flight_many = 500;
constexpr int warm_up_calls = 50;  // before each timed loop, in the page

// The timed loop, as an async function body with the arguments `n` and
// `inflight`; `call()` is defined in front of it. Gives microseconds per call.
constexpr const char* timed_loop = R"js(
for (let i = 0; i < 50; i++) await call();  // warm_up_calls
const t0 = performance.now();
if (inflight === 1) {
  for (let i = 0; i < n; i++) await call();
} else {
  for (let done = 0; done < n; done += inflight) await Promise.all(Array.from({ length: inflight }, call));
}
return (performance.now() - t0) * 1000 / n;
)js";

// CPU time of this process (the UI side: the app and the raw view's owner)
// and of one view's page process, to tell where a round trip's cost lies.
struct cpu_snapshot {
  std::uint64_t ui = 0, page = 0;
};

cpu_snapshot cpu_now(const std::vector<pid_t>& page_processes) {
  cpu_snapshot s;
  s.ui = cpu_ns(::getpid());
  for (const pid_t p : page_processes) s.page += cpu_ns(p);
  return s;
}

struct timing {
  double wall_us = 0;     // per call, as the page measured it
  double ui_cpu_us = 0;   // per call, this process
  double page_cpu_us = 0; // per call, the view's page process
};

timing with_cpu(double wall_us, const cpu_snapshot& before, const std::vector<pid_t>& page_processes, int calls) {
  const cpu_snapshot after = cpu_now(page_processes);
  return {wall_us, static_cast<double>(after.ui - before.ui) / 1000.0 / calls,
          static_cast<double>(after.page - before.page) / 1000.0 / calls};
}

std::vector<pid_t> page_processes_now() { return descendants_named(::getpid(), "WebKitWebProces"); }

// Waits until the page processes have settled after loading (the builder
// page's script, garbage collection, first paints): under 5 % of a core over
// half a second, or 20 s at most.
void settle(const std::vector<pid_t>& processes) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto before = cpu_now(processes);
    fw::testing::run_until([] { return false; }, 500ms);
    const auto after = cpu_now(processes);
    if (static_cast<double>(after.page - before.page) < 0.05 * 500e6) return;
  }
}

// ---- the raw web view ----------------------------------------------------------

struct raw_view {
  std::vector<pid_t> page_processes;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool loaded = false;
};

gboolean on_raw_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                        gpointer) noexcept {
  JSCValue* answer = jsc_value_new_null(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

void on_raw_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<raw_view*>(data)->loaded = true;
}

struct js_call {
  bool done = false;
  std::optional<double> value;
  std::string error;
};

void on_raw_result(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  auto* call = static_cast<js_call*>(data);
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (v && jsc_value_is_number(v)) call->value = jsc_value_to_double(v);
  else call->error = error ? error->message : "not a number";
  if (v) g_object_unref(v);
  if (error) g_error_free(error);
  call->done = true;
}

std::optional<timing> time_raw(raw_view& raw, int n, int inflight) {
  const std::string body =
      "const call = () => window.webkit.messageHandlers.raw.postMessage({ title: 'bench', body: 'round trip' });\n" +
      std::string(timed_loop);
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "n", g_variant_new_int32(n));
  g_variant_builder_add(&args, "{sv}", "inflight", g_variant_new_int32(inflight));
  js_call call;
  const cpu_snapshot before = cpu_now(raw.page_processes);
  webkit_web_view_call_async_javascript_function(raw.view, body.c_str(), -1, g_variant_builder_end(&args), nullptr,
                                                 nullptr, nullptr, on_raw_result, &call);
  fw::testing::run_until([&] { return call.done; }, 120s);
  if (!call.value) {
    std::fprintf(stderr, "raw round: %s\n", call.error.c_str());
    return std::nullopt;
  }
  return with_cpu(*call.value, before, raw.page_processes, n + warm_up_calls);
}

// ---- the app -------------------------------------------------------------------

bool focus_main(const fw::app_handle& app) {
  auto main = fw::find_window(app, "main");
  if (!main) return false;
  (void)fw::show_window(*main);
  (void)fw::focus_window(*main);
  return fw::testing::run_until(
      [&] {
        auto focused = fw::is_window_focused(*main);
        return focused && *focused;
      },
      5s);
}

std::optional<timing> time_kelto(const fw::app_handle& app, const std::vector<pid_t>& page_processes, int n,
                                 int inflight) {
  const std::string body =
      "const n = args.n, inflight = args.inflight;\n"
      "const call = () => window.__KELTO_INVOKE__('notify', { title: 'bench', body: 'round trip' });\n" +
      std::string(timed_loop);
  const cpu_snapshot before = cpu_now(page_processes);
  auto r = fw::testing::call_page(*fw::find_window(app, "main"), body, {{"n", n}, {"inflight", inflight}}, 120s);
  if (!r || !r->is_number()) {
    std::fprintf(stderr, "kelto round: %s\n", r ? r->dump().c_str() : r.error().message.c_str());
    return std::nullopt;
  }
  // Focused all along (it was before the first round, and nothing takes the
  // focus): no call raised a notification.
  auto focused = fw::is_window_focused(*fw::find_window(app, "main"));
  if (!focused || !*focused) {
    std::fprintf(stderr, "kelto round: the main window lost the focus while timing\n");
    return std::nullopt;
  }
  return with_cpu(r->get<double>(), before, page_processes, n + warm_up_calls);
}

// ---- the main loop's stalls ------------------------------------------------------

constexpr int stall_rounds = 5;
constexpr const char* huge_text = "'x'.repeat(100000000)";

struct ticker {
  gint64 last = 0;
  gint64 longest = 0;  // µs
};

gboolean on_tick(gpointer data) noexcept {
  auto* t = static_cast<ticker*>(data);
  const gint64 now = g_get_monotonic_time();
  if (t->last != 0) t->longest = std::max(t->longest, now - t->last);
  t->last = now;
  return G_SOURCE_CONTINUE;
}

// The longest stall in ms while `send` runs and for 300 ms after it; nullopt
// when it failed.
std::optional<double> longest_stall(const std::function<bool()>& send) {
  ticker t;
  const guint source = g_timeout_add(1, on_tick, &t);
  fw::testing::run_until([] { return false; }, 100ms);
  t.longest = 0;
  const bool sent = send();
  fw::testing::run_until([] { return false; }, 300ms);
  g_source_remove(source);
  if (!sent) return std::nullopt;
  return static_cast<double>(t.longest) / 1000.0;
}

// Whether a stall round's script answered `expected`; says what it got when not.
bool answered(const fw::result<nlohmann::json>& r, const std::string& expected) {
  if (r && *r == expected) return true;
  std::fprintf(stderr, "stall round: %s\n", r ? r->dump().c_str() : r.error().message.c_str());
  return false;
}

bool stalls(const fw::app_handle& app) {
  const fw::window main = *fw::find_window(app, "main");
  const auto in_page = [&main](const std::string& body, const std::string& expected) {
    return answered(fw::testing::call_page(main, body, {}, 120s), expected);
  };
  const std::string too_large(fw::page_command_too_large);
  const auto posted_past_the_page = [&] {
    return answered(fw::testing::call_bridge_world(
                        main,
                        "return await window.webkit.messageHandlers.kelto.postMessage(" + std::string(huge_text) +
                            ").then(() => 'answered', (e) => e.message);",
                        {}, 120s),
                    too_large);
  };

  std::vector<double> none, huge, posted;
  for (int i = 0; i < stall_rounds; ++i) {
    // The same work in the page (the text, and its JSON as the page side
    // makes it), with and without the command.
    auto a = longest_stall([&] {
      return in_page("const text = JSON.stringify({title: " + std::string(huge_text) +
                         ", body: 'stall'}); return String(text.length);",
                     "100000027");
    });
    auto b = longest_stall([&] {
      return in_page("return await window.__KELTO_INVOKE__('notify', {title: " + std::string(huge_text) +
                         ", body: 'stall'}).then(() => 'done', (e) => String(e));",
                     too_large);
    });
    auto c = longest_stall(posted_past_the_page);
    if (!a || !b || !c) return false;
    none.push_back(*a);
    huge.push_back(*b);
    posted.push_back(*c);
  }
  const auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  std::printf("\nmain loop's longest stall (ms) while the page sends notify with a title of 100 million "
              "characters, %d rounds\n", stall_rounds);
  table t({"command", "median", "worst"});
  t.row({"none (the page builds the same text)", fixed(median(none)), fixed(worst(none))});
  t.row({"sent (refused in the page)", fixed(median(huge)), fixed(worst(huge))});
  t.row({"posted past the page-side limit", fixed(median(posted)), fixed(worst(posted))});
  t.print();
  return true;
}

bool wait_page_loaded(const fw::window& w, const std::string& address) {
  return fw::testing::run_until(
      [&] {
        auto r = fw::testing::call_page(w, "return location.href + ' ' + document.readyState;", {}, 5s);
        return r && *r == address + " complete";
      },
      30s);
}

int run(int rounds) {

  fixture_server site(0, kelto::test::serving::concurrent);
  site.add("/", "text/html; charset=utf-8", std::string(builder_html));
  site.add("/assets/app.css", "text/css", std::string(builder_css));
  site.add("/assets/app.js", "text/javascript", std::string(builder_js));
  site.add_report("/loaded");
  const std::string page = site.origin() + "/";

  // The app, set up as bin/kelto sets itself up, on the fixture origin.
  kelto::shell_settings settings;
  settings.builder_origin = site.origin();
  settings.help_page_url = site.origin() + "/help";
  settings.identity_hosts = {"127.0.0.3"};
  settings.callback_origins = {std::string(fw::asset_origin), site.origin()};
  const std::string identifier = "ai.kelto.invokebench" + std::to_string(::getpid());
  fw::AppContext context;
  context.config.product_name = "Kelto";
  context.config.version = "0.1.0";
  context.config.identifier = identifier;
  context.authority = kelto::test::shipped_authority(site.origin());
  context.assets = std::make_unique<kelto::test::memory_assets>(std::map<std::string, std::string>{
      {"/index.html", "<!doctype html><title>local</title>"}});
  // The single-instance socket the run leaves behind (the loop never ends
  // here, so the framework does not remove it).
  kelto::test::remove_instance_socket_at_exit(identifier);

  auto builder = fw::new_app_builder();
  kelto::configure_app(builder, settings);
  auto built = fw::build_app(std::move(builder), std::move(context));
  if (!built) {
    std::fprintf(stderr, "invoke_bench: build_app: %s\n", built.error().message.c_str());
    return 1;
  }
  const fw::app_handle app = fw::testing::start(std::move(*built));
  if (!fw::testing::run_until([&] { return fw::find_window(app, "main").has_value(); }, 30s) ||
      !wait_page_loaded(*fw::find_window(app, "main"), page)) {
    std::fprintf(stderr, "invoke_bench: the app's main window did not load %s\n", page.c_str());
    return 1;
  }

  // The app's page process exists now; the raw view's comes with it.
  const std::vector<pid_t> app_pages = page_processes_now();

  // The raw view: its own window, content manager and handler.
  raw_view raw;
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "raw", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::raw", G_CALLBACK(on_raw_message), nullptr);
  raw.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(raw.window), 1440, 900);
  // The app's main window keeps the focus all along: a focus change between
  // rounds would repaint a window while the next round is timed.
  gtk_window_set_focus_on_map(GTK_WINDOW(raw.window), FALSE);
  gtk_window_set_accept_focus(GTK_WINDOW(raw.window), FALSE);
  raw.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
  g_object_unref(ucm);
  gtk_container_add(GTK_CONTAINER(raw.window), GTK_WIDGET(raw.view));
  g_signal_connect(raw.view, "load-changed", G_CALLBACK(on_raw_load), &raw);
  webkit_web_view_load_uri(raw.view, page.c_str());
  gtk_widget_show_all(raw.window);
  if (!fw::testing::run_until([&] { return raw.loaded; }, 30s)) {
    std::fprintf(stderr, "invoke_bench: the raw view did not load %s\n", page.c_str());
    return 1;
  }
  for (const pid_t p : page_processes_now()) {
    if (std::find(app_pages.begin(), app_pages.end(), p) == app_pages.end()) raw.page_processes.push_back(p);
  }
  if (!focus_main(app)) {
    std::fprintf(stderr, "invoke_bench: the main window did not take the focus (notify would raise)\n");
    return 1;
  }
  std::vector<pid_t> all_pages = app_pages;
  all_pages.insert(all_pages.end(), raw.page_processes.begin(), raw.page_processes.end());
  settle(all_pages);

  std::printf("page command round trip: notify (focused, raises nothing) via __KELTO_INVOKE__ vs a raw WebKit "
              "script message with reply; %d rounds; %d calls one at a time, %d calls %d in flight\n",
              rounds, calls_one, calls_many, in_flight_many);
  std::fflush(stdout);

  std::vector<timing> k1, r1, k500, r500;
  for (int i = 0; i < rounds; ++i) {
    const bool kelto_first = i % 2 == 0;
    for (int j = 0; j < 2; ++j) {
      const bool is_kelto = (j == 0) == kelto_first;
      auto one = is_kelto ? time_kelto(app, app_pages, calls_one, 1) : time_raw(raw, calls_one, 1);
      auto many = is_kelto ? time_kelto(app, app_pages, calls_many, in_flight_many)
                           : time_raw(raw, calls_many, in_flight_many);
      if (!one || !many) return 1;
      (is_kelto ? k1 : r1).push_back(*one);
      (is_kelto ? k500 : r500).push_back(*many);
    }
  }
  const auto med = [](const std::vector<timing>& v, double timing::*field) {
    std::vector<double> x;
    for (const auto& t : v) x.push_back(t.*field);
    return median(x);
  };

  std::printf("\nper-call round trip, wall time in the page (µs)\n");
  table t({"round", "kelto 1", "raw 1", "kelto 500", "raw 500"});
  for (int i = 0; i < rounds; ++i) {
    t.row({std::to_string(i + 1), fixed(k1[i].wall_us), fixed(r1[i].wall_us), fixed(k500[i].wall_us),
           fixed(r500[i].wall_us)});
  }
  const double mk1 = med(k1, &timing::wall_us), mr1 = med(r1, &timing::wall_us);
  const double mk500 = med(k500, &timing::wall_us), mr500 = med(r500, &timing::wall_us);
  t.row({"median", fixed(mk1), fixed(mr1), fixed(mk500), fixed(mr500)});
  t.row({"ratio", fixed(mk1 / mr1, 3), "", fixed(mk500 / mr500, 3), ""});
  t.print();

  std::printf("\nCPU per call, median (µs): UI process / page process\n");
  table c({"in flight", "kelto UI", "raw UI", "kelto page", "raw page"});
  c.row({"1", fixed(med(k1, &timing::ui_cpu_us)), fixed(med(r1, &timing::ui_cpu_us)), fixed(med(k1, &timing::page_cpu_us)),
         fixed(med(r1, &timing::page_cpu_us))});
  c.row({"500", fixed(med(k500, &timing::ui_cpu_us)), fixed(med(r500, &timing::ui_cpu_us)),
         fixed(med(k500, &timing::page_cpu_us)), fixed(med(r500, &timing::page_cpu_us))});
  c.print();

  std::printf("\n");
  print_ratio("round trip ratio kelto/raw, 1 in flight (medians)", mk1, mr1, ratio_target);
  print_ratio("round trip ratio kelto/raw, 500 in flight (medians)", mk500, mr500, ratio_target);

  if (!stalls(app)) return 1;

  gtk_widget_destroy(raw.window);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 9;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: invoke_bench [--rounds N]\n");
      return 2;
    }
  }
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "invoke_bench: no DISPLAY; run it through scripts/run-bench\n");
    return 2;
  }
  become_subreaper();
  kelto::test::private_dirs home;
  const int status = run(rounds);
  // The web engine's processes are this process's children: end and reap
  // them before their home folder goes.
  terminate_children();
  return status;
}
