#include "page_script_harness.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "kelto/app/page_commands.hpp"
#include "kelto/app/setup.hpp"
#include "kelto/app/window_rules.hpp"
#include "kelto/app_context.hpp"
#include "test_app.hpp"

namespace kelto::test {

namespace {

using namespace std::chrono_literals;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A default application for web, mail and phone addresses that only writes
// down what it was handed. GIO finds it through the private XDG folders.
void install_recording_browser(const page_script_app& t) {
  const std::string recorder = t.dirs.root() + "/record-launch";
  write_file(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + t.launch_log + "'\n");
  ::chmod(recorder.c_str(), 0755);
  const std::string apps = t.dirs.data_home() + "/applications";
  std::filesystem::create_directories(apps);
  write_file(apps + "/kelto-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Recording browser\nNoDisplay=true\n"
             "Exec=" + recorder + " %u\n"
             "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;\n");
  std::string list = "[Default Applications]\n";
  for (const char* scheme : {"http", "https", "mailto", "tel"})
    list += std::string("x-scheme-handler/") + scheme + "=kelto-test-browser.desktop\n";
  write_file(t.dirs.config_home() + "/mimeapps.list", list);
  write_file(t.launch_log, "");
}

// The app's two page commands, for the fixture site's pages in the windows
// `main` and `pop*`; nothing for any other origin.
fw::RuntimeAuthority test_authority(const std::string& origin) {
  fw::RuntimeAuthority a;
  std::vector<fw::label_pattern> windows{*fw::label_pattern::compile("main"), *fw::label_pattern::compile("pop*")};
  auto remote = fw::compile_origin_pattern(origin + "/*");
  EXPECT_TRUE(remote.has_value());
  for (const char* c : {"open_external", "notify"})
    a.allowed[c] = {fw::CommandGrant{*remote, windows, {}, std::nullopt}};
  a.has_app_manifest = true;
  // The opener's scope, as the app ships it, decides what leaves.
  a.manifests = kelto::config::build_app_context(kelto::config::embedded_assets()).authority.manifests;
  return a;
}

bool handle_command(page_script_app& t, fw::command_invocation& call) {
  command_record r{fw::command_name(call), fw::command_window_label(call), {}, {}, {}};
  if (auto v = fw::command_arg(call, "url")) r.url = *v;
  if (auto v = fw::command_arg(call, "title")) r.title = *v;
  if (auto v = fw::command_arg(call, "body")) r.body = *v;
  t.commands.push_back(std::move(r));
  return kelto::invoke_page_command(call);
}

page_script_app* build() {
  auto* t = new page_script_app;
  t->launch_log = t->dirs.root() + "/launched";
  install_recording_browser(*t);
  for (auto* server : {&t->site, &t->foreign})
    for (const char* path : {"/", "/second", "/popup"}) server->add(path, builder_page());

  fw::AppContext ctx;
  ctx.config.product_name = "Kelto";
  ctx.config.identifier = "ai.kelto.pagescript-test";
  ctx.authority = test_authority(t->site.origin());

  // As the app registers them: the opener without its own link script, so
  // only the page script routes link clicks.
  t->app = start_test_app(std::move(ctx),
                          {.plugins = {fw::opener_plugin(fw::opener_settings{false}), fw::notification_plugin()},
                           .commands = [t](fw::command_invocation& call) { return handle_command(*t, call); }});
  return t;
}

std::size_t g_seen_commands = 0;  // commands already handed out by commands_before_marker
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

std::vector<std::string> launched() {
  std::vector<std::string> lines;
  std::istringstream in(read_file(ps_app().launch_log));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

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

void reset_app() {
  auto& t = ps_app();
  close_all_windows(t.app);
  t.commands.clear();
  g_seen_commands = 0;
  write_file(t.launch_log, "");
}

}  // namespace kelto::test
