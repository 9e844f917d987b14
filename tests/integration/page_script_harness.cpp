/*
 * Keeps one shared page-script test app, built on first use and kept for the whole process. Two
 * local servers serve the same builder page, and each page command is recorded before the app's
 * own handler runs it. open_main opens a main window with the app's start script and hooks, and
 * page runs script in it. launched and commands_before_marker read what reached the app, and
 * reset_app clears that between tests.
 */
#include "page_script_harness.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>

#include "kelto/app/page_commands.hpp"
#include "kelto/app/setup.hpp"
#include "kelto/app/window_rules.hpp"
#include "files.hpp"
#include "shipped_grants.hpp"
#include "test_app.hpp"

namespace kelto::test {

namespace {

using namespace std::chrono_literals;

// Copies the name, window label and any url, title or body argument into t.commands, then returns
// whatever invoke_page_command decides for the call.
bool handle_command(page_script_app& t, fw::command_invocation& call) {
  command_record r{fw::command_name(call), fw::command_window_label(call), {}, {}, {}};
  if (auto v = fw::command_arg(call, "url")) r.url = *v;
  if (auto v = fw::command_arg(call, "title")) r.title = *v;
  if (auto v = fw::command_arg(call, "body")) r.body = *v;
  t.commands.push_back(std::move(r));
  return kelto::invoke_page_command(call);
}

// Allocated once and never freed, since ps_app holds the pointer for the process; both servers
// answer "/", "/second" and "/popup" with the builder page.
page_script_app* build() {
  auto* t = new page_script_app;
  for (auto* server : {&t->site, &t->foreign})
    for (const char* path : {"/", "/second", "/popup"}) server->add(path, builder_page());

  fw::AppContext ctx;
  ctx.config.product_name = "Kelto";
  ctx.config.identifier = "ai.kelto.pagescript-test";
  ctx.authority = shipped_authority(t->site.origin());

  // As the app registers them: the opener without its own link script, so
  // only the page script routes link clicks.
  t->app = start_test_app(std::move(ctx),
                          {.plugins = {fw::opener_plugin(fw::opener_settings{false}), fw::notification_plugin()},
                           .commands = [t](fw::command_invocation& call) { return handle_command(*t, call); }});
  return t;
}

std::size_t g_seen_commands = 0;  // commands already handed out by commands_before_marker
// Numbers markers so each call waits for its own address, never one left by an earlier call.
int g_marker = 0;

}  // namespace

page_script_app& ps_app() {
  static page_script_app* app = build();
  return *app;
}

const std::string& builder_page() {
  static const std::string text = read_file(KELTO_PAGE_SCRIPT_FIXTURES "/builder.html");
  return text;
}

fw::window open_main(const std::string& address, const std::string& callback, const std::string& builder) {
  auto& t = ps_app();
  // An empty builder falls back to the site's origin, which the new-window hook passes on through
  // builder_url.
  const std::string builder_origin = builder.empty() ? t.site.origin() : builder;
  auto b = fw::new_window_builder(t.app, "main", address);
  kelto::set_window_title(b);
  fw::set_window_size(b, 1024, 720);
  fw::add_start_script(b, kelto::compose_init_script(callback, {t.site.origin()}));
  fw::set_navigation_hook(b, [nav = fw::clone_app_handle(t.app)](const url::url& u) {
    return kelto::navigation_allowed(nav, u, {});
  });
  fw::set_new_window_hook(b, [popups = fw::clone_app_handle(t.app), builder_origin](const url::url& u,
                                                                                   fw::window_features features) {
    return kelto::handle_new_window(popups, u, std::move(features), kelto::builder_url(builder_origin));
  });
  auto w = build_test_window(std::move(b));
  EXPECT_TRUE(wait_page(w, address)) << address;
  return w;
}

// window.__stale, set by reload_page on the old document, keeps that document from passing while
// the reload is still pending.
bool wait_page(const fw::window& w, const std::string& address) {
  return run_until(
      [&] {
        auto r = fw::testing::call_page(
            w, "return !window.__stale && document.readyState === 'complete' && !!window.__keltoDesktop && location.href;",
            nlohmann::json::object(), patience);
        return r && *r == address;
      },
      patience);
}

void reload_page(const fw::window& w) {
  const std::string address = page(w, "window.__stale = true; return location.href;");
  auto parsed = url::parse_url(address);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(fw::navigate_window(w, *parsed).has_value());
  ASSERT_TRUE(wait_page(w, address));
}

nlohmann::json page(const fw::window& w, const std::string& body, const nlohmann::json& args) {
  auto r = fw::testing::call_page(w, body, args, patience);
  if (!r) {
    ADD_FAILURE() << "page script failed: " << r.error().message << "\n" << body;
    return nullptr;
  }
  return *r;
}

// Drains new runs into t.launches and returns every launch since the last reset, not only the new
// ones.
std::vector<std::string> launched() {
  auto& t = ps_app();
  for (auto& run : t.browser.take()) t.launches.push_back(std::move(run.address));
  return t.launches;
}

// Duplicates count: each expected address uses up one matching launch, so expecting {a, a} after
// one launch of a waits until patience runs out.
bool wait_launched(const std::vector<std::string>& addresses) {
  return run_until(
      [&] {
        auto have = launched();
        for (const auto& a : addresses) {
          auto it = std::find(have.begin(), have.end(), a);
          if (it == have.end()) return false;
          have.erase(it);
        }
        return true;
      },
      patience);
}

std::vector<std::string> window_labels() {
  std::vector<std::string> out;
  for (const auto& w : fw::list_app_windows(ps_app().app)) out.push_back(w.label());
  return out;
}

bool wait_window(const std::string& label) {
  return run_until([&] { return fw::find_window(ps_app().app, label).has_value(); }, patience);
}

// Relies on commands arriving in order. Example: with g_seen_commands at 2 and the marker found at
// index 4, it returns entries 2 and 3 and sets g_seen_commands to 5.
std::vector<command_record> commands_before_marker(const fw::window& w) {
  auto& t = ps_app();
  const std::string marker = "https://outside.invalid/marker-" + std::to_string(++g_marker);
  page(w, "KeltoDesktop.openOutside(args.u);", {{"u", marker}});
  std::size_t at = 0;
  const bool arrived = run_until(
      [&] {
        for (std::size_t i = g_seen_commands; i < t.commands.size(); ++i) {
          if (t.commands[i].url == marker) {
            at = i;
            return true;
          }
        }
        return false;
      },
      patience);
  EXPECT_TRUE(arrived) << "the marker " << marker << " never reached the app";
  if (!arrived) return {};
  std::vector<command_record> out(t.commands.begin() + static_cast<std::ptrdiff_t>(g_seen_commands),
                                  t.commands.begin() + static_cast<std::ptrdiff_t>(at));
  g_seen_commands = at + 1;
  return out;
}

std::vector<std::string> urls_of(const std::vector<command_record>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands)
    if (c.name == "open_external") out.push_back(c.url);
  return out;
}

// g_seen_commands must return to zero with the cleared list, or the next marker search would skip
// new commands; the recorder is drained so old runs never show up in launched.
void reset_app() {
  auto& t = ps_app();
  close_all_windows(t.app);
  t.commands.clear();
  g_seen_commands = 0;
  (void)t.browser.take();
  t.launches.clear();
}

}  // namespace kelto::test
