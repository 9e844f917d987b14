// The application on the real framework under Xvfb, against loopback
// fixture sites: the setup hook's main window and start script, the menu,
// the new-window and navigation rules, and open_external. Nothing here
// depends on which window has the focus (see app_focus_test.cpp for that).

#include <gtk/gtk.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "app_harness.hpp"
#include "kelto/url/url.hpp"
#include "masking.hpp"

namespace kelto::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

kelto::url::url parse(const std::string& text) {
  auto u = kelto::url::parse_url(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : kelto::url::url{};
}

// ---- GTK views of the windows (titles and menu bar) ---------------------------

std::vector<GtkWindow*> toplevels() {
  std::vector<GtkWindow*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL && gtk_widget_get_mapped(GTK_WIDGET(w)))
      out.push_back(w);
  }
  g_list_free(all);
  return out;
}

std::vector<std::string> window_titles() {
  std::vector<std::string> out;
  for (auto* w : toplevels()) {
    const char* t = gtk_window_get_title(w);
    out.emplace_back(t ? t : "");
  }
  return out;
}

std::vector<GtkWidget*> children_of(GtkWidget* w) {
  std::vector<GtkWidget*> out;
  if (!w || !GTK_IS_CONTAINER(w)) return out;
  GList* all = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* l = all; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(all);
  return out;
}

GtkWidget* find_bar(GtkWidget* w) {
  if (GTK_IS_MENU_BAR(w)) return w;
  for (GtkWidget* c : children_of(w))
    if (GtkWidget* bar = find_bar(c)) return bar;
  return nullptr;
}

std::string label_of(GtkWidget* item) {
  if (GTK_IS_SEPARATOR_MENU_ITEM(item)) return "---";
  const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  return l ? l : "";
}

std::vector<std::string> labels(const std::vector<GtkWidget*>& items) {
  std::vector<std::string> out;
  for (auto* i : items) out.push_back(label_of(i));
  return out;
}

std::vector<GtkWidget*> entries_of(GtkWidget* bar, std::string_view title) {
  for (GtkWidget* item : children_of(bar))
    if (label_of(item) == title) return children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)));
  return {};
}

const std::vector<std::string> no_addresses;

// ---- main window -------------------------------------------------------------------

TEST_F(AppTest, MainWindowShowsBuilderOriginTitledKeltoWithItsSizes) {
  auto main = window_named("main");
  // The builder origin has no path; the window loads it with "/".
  EXPECT_EQ(fw::window_url(main), env().builder.url("/"));
  EXPECT_EQ(in_page(main, "return document.title;"), "Builder home");
  // The window's own title stays the product name whatever the page says.
  in_page(main, "document.title = 'Something else'; return null;");
  settle();
  EXPECT_EQ(window_titles(), std::vector<std::string>{"Kelto"});

  auto size = fw::inner_size(main);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (fw::size{1440, 900}));
  ASSERT_TRUE(fw::set_inner_size(main, fw::size{300, 200}));
  run_until([&] { return fw::inner_size(main)->width != 1440; }, 3s);
  size = fw::inner_size(main);
  ASSERT_TRUE(size);
  EXPECT_GE(size->width, 960u);
  EXPECT_GE(size->height, 620u);
}

TEST_F(AppTest, MenuBarIsTheApplicationMenu) {
  auto all = toplevels();
  ASSERT_EQ(all.size(), 1u);
  GtkWidget* bar = find_bar(GTK_WIDGET(all.front()));
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(labels(children_of(bar)), (std::vector<std::string>{"Kelto", "Edit", "View", "Window", "Help"}));
  EXPECT_EQ(labels(entries_of(bar, "Edit")), (std::vector<std::string>{"Cut", "Copy", "Paste", "Select All"}));
  EXPECT_EQ(labels(entries_of(bar, "View")), (std::vector<std::string>{"Reload", "---", "Toggle Full Screen"}));
  EXPECT_EQ(labels(entries_of(bar, "Window")), (std::vector<std::string>{"Minimize", "Zoom", "Close Window"}));
  EXPECT_EQ(labels(entries_of(bar, "Help")), (std::vector<std::string>{"Kelto Help", "Open Kelto in browser"}));
  // The running app name is the product name "Kelto".
  EXPECT_EQ(labels(entries_of(bar, "Kelto")), (std::vector<std::string>{"About Kelto", "---", "Hide Kelto",
                                                                        "Hide Others", "Show All", "---",
                                                                        "Quit Kelto"}));
}

// ---- start script --------------------------------------------------------------------

TEST_F(AppTest, CallbackAddressOnlyReachesGrantedOrigins) {
  auto main = window_named("main");
  const json address = in_page(main, "return window.__KELTO_CB;");
  ASSERT_TRUE(address.is_string());
  const std::string cb = address;
  EXPECT_TRUE(cb.starts_with("http://127.0.0.1:")) << masked(cb);
  EXPECT_NE(cb.find("/cb?st="), std::string::npos) << masked(cb);
  EXPECT_EQ(in_page(main, "return window.KeltoDesktop && window.KeltoDesktop.app;"), true);

  // Another site in the same window runs the same script but reads no address.
  ASSERT_TRUE(fw::navigate_window(main, parse(env().other.url("/"))));
  ASSERT_TRUE(wait_loaded(main, env().other.url("/")));
  EXPECT_EQ(in_page(main, "return window.__KELTO_CB;"), "");
  EXPECT_EQ(in_page(main, "return window.KeltoDesktop && window.KeltoDesktop.app;"), true);

  // The app's own pages do.
  const std::string local = std::string(fw::asset_origin) + "/start";
  ASSERT_TRUE(fw::navigate_window(main, parse(local)));
  ASSERT_TRUE(wait_loaded(main, local));
  EXPECT_EQ(in_page(main, "return window.__KELTO_CB;"), cb);
}

// ---- new-window rule -------------------------------------------------------------------

TEST_F(AppTest, SameOriginLinksOpenNumberedPopUpsWithTheSameStartScript) {
  auto main = window_named("main");
  const json cb = in_page(main, "return window.__KELTO_CB;");

  in_page(main, "document.getElementById('pop-a').click(); return null;");
  ASSERT_TRUE(run_until([] { return fw::find_window(env().app, "pop1").has_value(); }, 10s));
  auto pop1 = window_named("pop1");
  ASSERT_TRUE(wait_loaded(pop1, env().builder.url("/preview?n=1")));
  EXPECT_EQ(in_page(pop1, "return window.__KELTO_CB;"), cb);
  EXPECT_EQ(in_page(pop1, "return window.KeltoDesktop && window.KeltoDesktop.app;"), true);

  in_page(main, "document.getElementById('pop-b').click(); return null;");
  ASSERT_TRUE(run_until([] { return fw::find_window(env().app, "pop2").has_value(); }, 10s));
  ASSERT_TRUE(wait_loaded(window_named("pop2"), env().builder.url("/preview?n=2#part")));

  settle();
  EXPECT_EQ(window_titles(), (std::vector<std::string>{"Kelto", "Kelto", "Kelto"}));
  EXPECT_EQ(env().browser.take_now(), no_addresses);
}

// window.open of the builder page's frame: frames run no start script, so
// the request reaches the new-window rule exactly as the page made it.
const std::string open_from_frame =
    "const w = document.getElementById('frame').contentWindow.open(args.u);"
    "return w === null ? 'null' : 'window';";

TEST_F(AppTest, NewWindowsOfOtherOriginsGoToTheBrowser) {
  auto main = window_named("main");
  const auto port = std::to_string(env().builder.port());
  struct row {
    std::string address;
    bool handed_out;  // false: refused, and nothing is started either
  };
  const std::vector<row> outside = {
      {env().other.url("/elsewhere"), true},             // another port
      {"https://127.0.0.1:" + port + "/secure", true},  // https instead of http
      {"http://127.0.0.2:" + port + "/host", true},     // another host
      // Not a web address: no window, and no program of the desktop.
      {"about:blank#x", false},
      {"about:blank?x", false},
  };
  for (const auto& r : outside) {
    SCOPED_TRACE(r.address);
    const json got = fw::testing::call_page(main, open_from_frame, {{"u", r.address}}).value_or(json("call failed"));
    EXPECT_EQ(got, "null");
    if (r.handed_out) {
      EXPECT_EQ(env().browser.take(1), std::vector<std::string>{r.address});
    }
  }
  // A marker through the same path: once it has been handed out, a refused
  // row's launch would have been too.
  const std::string marker = "https://outside.invalid/marker";
  EXPECT_EQ(fw::testing::call_page(main, open_from_frame, {{"u", marker}}).value_or(json("call failed")), "null");
  EXPECT_EQ(env().browser.take(1), std::vector<std::string>{marker});
  settle();
  EXPECT_EQ(env().browser.take_now(), no_addresses);
  EXPECT_EQ(fw::list_app_windows(env().app).size(), 1u);
}

TEST_F(AppTest, AboutBlankAndBuilderAddressesOpenPopUps) {
  auto main = window_named("main");
  const auto& code = open_from_frame;
  EXPECT_EQ(fw::testing::call_page(main, code, {{"u", "about:blank"}}).value_or(json("call failed")), "window");
  ASSERT_TRUE(run_until([] { return fw::find_window(env().app, "pop1").has_value(); }, 10s));
  // The pop-up shares the opener's session: the opener can write into it.
  EXPECT_EQ(in_page(window_named("pop1"), "return window.KeltoDesktop && window.KeltoDesktop.app;"), true);

  // Another path, query and fragment of the builder origin.
  const std::string same = "http://127.0.0.1:" + std::to_string(env().builder.port()) + "/p?x=1#y";
  EXPECT_EQ(fw::testing::call_page(main, code, {{"u", same}}).value_or(json("call failed")), "window");
  ASSERT_TRUE(run_until([] { return fw::find_window(env().app, "pop2").has_value(); }, 10s));
  EXPECT_EQ(env().browser.take_now(), no_addresses);
}

// ---- navigation rule -------------------------------------------------------------------

TEST_F(AppTest, IdentityProviderPagesNeverLoadInTheMainWindow) {
  auto main = window_named("main");
  env().builder.add("/idp", "<!doctype html><title>idp</title>");
  env().builder.add("/auth/google/start", "<!doctype html><title>google</title>");
  env().builder.add("/Auth/Google", "<!doctype html><title>other case</title>");

  // A frame of the builder page that loads an account host.
  const std::string frame_target = env().identity_url("/idp");
  ASSERT_TRUE(fw::testing::call_page(main, "document.getElementById('frame').src = args.u; return null;",
                                     {{"u", frame_target}}));
  EXPECT_EQ(env().browser.take(1), std::vector<std::string>{frame_target});

  // The app's own navigation of the main window to a Google path.
  const std::string google = env().builder.url("/auth/google/start");
  ASSERT_TRUE(fw::navigate_window(main, parse(google)));
  EXPECT_EQ(env().browser.take(1), std::vector<std::string>{google});
  settle();
  EXPECT_EQ(fw::window_url(main), env().builder.url("/"));
  EXPECT_EQ(requests_for(env().builder, "/idp"), 0u);
  EXPECT_EQ(requests_for(env().builder, "/auth/google/start"), 0u);

  // Other letter case is an ordinary page.
  const std::string other_case = env().builder.url("/Auth/Google");
  ASSERT_TRUE(fw::navigate_window(main, parse(other_case)));
  EXPECT_TRUE(wait_loaded(main, other_case));
  EXPECT_EQ(env().browser.take_now(), no_addresses);
}

// Only the main window carries the navigation rule: a pop-up (a hosting
// provider's sign-in, say) shows the identity provider's pages itself.
TEST_F(AppTest, PopUpsShowIdentityProviderPagesThemselves) {
  auto main = window_named("main");
  env().builder.add("/auth/google/start", "<!doctype html><title>google</title>");
  env().builder.add("/go/google", "<!doctype html><title>entry</title>");
  in_page(main, "document.getElementById('pop-a').click(); return null;");
  ASSERT_TRUE(run_until([] { return fw::find_window(env().app, "pop1").has_value(); }, 10s));
  auto pop1 = window_named("pop1");
  ASSERT_TRUE(wait_loaded(pop1, env().builder.url("/preview?n=1")));

  for (const std::string path : {"/auth/google/start", "/go/google?next=x"}) {
    SCOPED_TRACE(path);
    const std::string address = env().builder.url(path);
    ASSERT_TRUE(fw::navigate_window(pop1, parse(address)));
    EXPECT_TRUE(wait_loaded(pop1, address));
  }
  EXPECT_EQ(env().browser.take_now(), no_addresses);
  EXPECT_EQ(fw::window_url(main), env().builder.url("/"));
}

// ---- open_external ---------------------------------------------------------------------

TEST_F(AppTest, OpenExternalChecksTheAddressAndHandsOutItsNormalForm) {
  auto main = window_named("main");
  struct row {
    std::string url;
    std::string handed_out;  // empty: rejected with `error`
    std::string error;
  };
  const std::vector<row> rows = {
      {"HTTPS://Outside.INVALID", "https://outside.invalid/", ""},
      // A page's address leaves serialised, a bare origin with its root path.
      {"https://outside.invalid", "https://outside.invalid/", ""},
      {"http://outside.invalid:80/a b", "http://outside.invalid/a%20b", ""},
      {"mailto:someone@outside.invalid", "mailto:someone@outside.invalid", ""},
      {"mailto:someone@outside.invalid?attach=/home/u/.ssh/id_rsa&subject=Hi", "mailto:someone@outside.invalid?subject=Hi",
       ""},
      {"file:///nonexistent-kelto-test", "", "not allowed"},
      {"ftp://outside.invalid/f", "", "not allowed"},
      {"data:text/plain,hello", "", "not allowed"},
      {"/pricing", "", "not an address"},
      {"", "", "not an address"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    const json got = invoke_from(main, "open_external", {{"url", r.url}});
    if (r.handed_out.empty()) {
      EXPECT_EQ(got, (json{{"ok", false}, {"type", "string"}, {"error", r.error}}));
    } else {
      EXPECT_EQ(got, (json{{"ok", true}, {"value", nullptr}}));
      EXPECT_EQ(env().browser.take(1), std::vector<std::string>{r.handed_out});
    }
  }
  // An allowed address that the system cannot open: the page gets the
  // system's own text.
  const auto refused = fw::open_in_browser(env().app, "tel:+15550100");
  ASSERT_FALSE(refused);
  EXPECT_EQ(invoke_from(main, "open_external", {{"url", "TEL:+15550100"}}),
            (json{{"ok", false}, {"type", "string"}, {"error", refused.error().message}}));

  EXPECT_EQ(invoke_from(main, "open_external", json::object()),
            (json{{"ok", false},
                  {"type", "string"},
                  {"error", "invalid args `url` for command `open_external`: command open_external missing required "
                            "key url"}}));
  settle();
  EXPECT_EQ(env().browser.take_now(), no_addresses);
}

// ---- what the programs the app starts inherit ----------------------------------------

// The browser, the mail program and the web engine's helpers inherit the
// app's limit on open descriptors (and programs that still use select()
// break above 1024), so the app leaves it as it was started. The limit must
// be set before the app starts, so the case runs again in a fresh process of
// this binary with only itself selected: in a whole-binary run an earlier
// case has already started this process's app.
constexpr const char* fresh_process_variable = "KELTO_TEST_FRESH_PROCESS";

TEST(AppStartedPrograms, InheritTheSoftDescriptorLimitTheAppStartedWith) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  if (const char* fresh = std::getenv(fresh_process_variable); !fresh || name != fresh) {
    child_process child({"/proc/self/exe", "--gtest_filter=" + name}, {{fresh_process_variable, name}});
    const std::string output = child.read_rest(120s);
    const auto exit = child.wait(20s);
    ASSERT_TRUE(exit.exited && exit.status == 0) << output;
    if (output.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    return;
  }

  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 512) GTEST_SKIP() << "a hard limit too low for the app";
  // As a desktop session starts programs: a soft limit below the hard one.
  const rlim_t started_with = limit.rlim_max == RLIM_INFINITY ? 1024 : std::min<rlim_t>(1024, limit.rlim_max - 1);
  limit.rlim_cur = started_with;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  auto main = window_named("main");
  // The setup hook has started the sign-in server.
  const json callback = in_page(main, "return window.__KELTO_CB;");
  ASSERT_TRUE(callback.is_string() && callback.get<std::string>().starts_with("http://127.0.0.1:"));
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, started_with);

  EXPECT_EQ(invoke_from(main, "open_external", {{"url", "https://outside.invalid/limit"}}),
            (json{{"ok", true}, {"value", nullptr}}));
  ASSERT_EQ(env().browser.take(1), std::vector<std::string>{"https://outside.invalid/limit"});
  EXPECT_EQ(env().browser.inherited_descriptor_limit(), std::to_string(started_with));
}

// ---- the way out: only web, mail and phone addresses ---------------------------------

std::string query_escaped(const std::string& text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A builder page that embeds the frame named in its query and keeps what the
// frame tells it.
constexpr const char* host_page = R"(<!doctype html><meta charset="utf-8"><title>Host</title><body>
<script>
window.reports = [];
addEventListener('message', (e) => window.reports.push(e.data));
const f = document.createElement('iframe');
f.src = new URLSearchParams(location.search).get('frame');
document.body.appendChild(f);
</script>)";

// A page of another origin that, as soon as it loads, either asks for new
// windows at its query's `u` and then `marker`, or has a frame of its own
// (same origin) navigate itself to `u` and then navigates itself to `marker`.
// The navigation to `u` happens in that inner frame, so that an address the
// engine cannot show, whose error page may replace the frame's document,
// cannot take the marker with it.
constexpr const char* attack_page = R"(<!doctype html><meta charset="utf-8"><title>Frame</title>
<script>
const q = new URLSearchParams(location.search);
if (q.get('how') === 'open') {
  const got = [window.open(q.get('u')), window.open(q.get('marker'))];
  parent.postMessage(got.map((w) => (w === null ? 'null' : 'window')), '*');
} else if (q.get('how') === 'navigate') {
  addEventListener('message', (e) => {
    if (e.data === 'went') location.href = q.get('marker');
  });
  const inner = document.createElement('iframe');
  inner.src = location.pathname + '?how=go&u=' + encodeURIComponent(q.get('u'));
  document.documentElement.appendChild(inner);
} else {
  location.href = q.get('u');
  parent.postMessage('went', '*');
}
</script>)";

// A frame of another origin inside the builder page, without any click, asks
// for new windows and navigations at addresses whose programs the desktop
// would start (the recorder stands in for each of them). Only web and mail
// addresses may reach it, a mail address without the files it names. Each
// row ends with a marker address that does reach it: once the marker has
// been handed out, the row's own request has been decided.
TEST_F(AppTest, FramesOfOtherOriginsStartNoProgramButTheDefaultBrowserAndMail) {
  auto main = window_named("main");
  env().builder.add("/host", host_page);
  env().other.add("/attack", attack_page);
  struct row {
    std::string how;
    std::string address;
    std::string handed_out;  // empty: nothing
  };
  const std::vector<row> rows = {
      {"open", "x-custom:payload", ""},
      {"open", "ssh://host/", ""},
      {"open", "file:///etc/hostname", ""},
      // A custom-scheme address on a Google path: the navigation rule turns
      // it away from the window and must not hand it out either.
      {"navigate", "x-custom://h/go/google", ""},
      {"navigate", "ssh://host/auth/google", ""},
      {"navigate", "x-custom://h/elsewhere", ""},
      {"open", "https://outside.invalid/from-frame", "https://outside.invalid/from-frame"},
      {"open", "mailto:someone@outside.invalid", "mailto:someone@outside.invalid"},
      {"open", "mailto:someone@outside.invalid?attach=/etc/hostname&body=x", "mailto:someone@outside.invalid?body=x"},
      {"open", "mailto:someone@outside.invalid?body=x%26attach%3D%2Fetc%2Fhostname", ""},
      {"navigate", "https://outside.invalid/go/google/from-frame", "https://outside.invalid/go/google/from-frame"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    SCOPED_TRACE(r.how + " " + r.address);
    const std::string marker = (r.how == "open" ? "https://outside.invalid/marker?" : "https://outside.invalid/go/google/marker?") +
                               std::to_string(i);
    const std::string frame = env().other.url("/attack?how=" + r.how + "&u=" + query_escaped(r.address) +
                                              "&marker=" + query_escaped(marker));
    const std::string host = env().builder.url("/host?frame=" + query_escaped(frame));
    ASSERT_TRUE(fw::navigate_window(main, parse(host)));
    ASSERT_TRUE(wait_loaded(main, host));

    // The launches may finish in either order.
    std::vector<std::string> expected{marker};
    if (!r.handed_out.empty()) expected.push_back(r.handed_out);
    auto got = env().browser.take(expected.size());
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    if (r.how == "open") {
      // Both requests were refused as windows: the frame got null twice.
      ASSERT_TRUE(run_until([&] { return in_page(main, "return window.reports.length;") == 1; }, 10s));
      EXPECT_EQ(in_page(main, "return window.reports[0];"), json::array({"null", "null"}));
    }
  }
  settle();
  EXPECT_EQ(env().browser.take_now(), no_addresses);
  EXPECT_EQ(fw::list_app_windows(env().app).size(), 1u);
}

// ---- menu commands ---------------------------------------------------------------------

TEST_F(AppTest, MenuOpensBuilderAndHelpInTheBrowserByExactIds) {
  fw::activate_menu_item(env().app, "web");
  // The origin exactly as compiled in, without a root path.
  EXPECT_EQ(env().browser.take(1), std::vector<std::string>{env().builder_origin()});
  fw::activate_menu_item(env().app, "help");
  EXPECT_EQ(env().browser.take(1), std::vector<std::string>{env().other.url("/help")});

  const auto home_loads = requests_for(env().builder, "/");
  for (const char* id : {"Web", "HELP", "Reload", "reload ", "helpx", "we"}) fw::activate_menu_item(env().app, id);
  // A known item as the marker: once its address is out, the unknown ones
  // above would have been handed out too.
  fw::activate_menu_item(env().app, "help");
  EXPECT_EQ(env().browser.take(1), std::vector<std::string>{env().other.url("/help")});
  settle(500ms);
  EXPECT_EQ(env().browser.take_now(), no_addresses);
  EXPECT_EQ(requests_for(env().builder, "/"), home_loads);
}

}  // namespace
}  // namespace kelto::test
