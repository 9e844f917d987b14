// The opener against a real default application: a private XDG setup maps
// http, https, mailto and tel to a recorder whose Exec line writes down its
// argument and then waits to be released, so a test can tell that
// open_in_browser came back while the handler still ran, and what text it was
// handed. The same recorder also claims a custom scheme, ssh: and text
// files, which the opener must never hand out. The app carries the
// permission manifests it ships, whose opener scope decides what leaves.

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelto/app_context.hpp"
#include "address_recorder.hpp"
#include "files.hpp"
#include "menu_harness.hpp"

namespace {

namespace fs = std::filesystem;
using kelto_test::build_test_app;
using kelto_test::make_context;
using kelto_test::pump_until;
using kelto::test::write_file;

// A test app with the opener scope of the manifests the app ships.
fw::AppContext shipped_scope_context() {
  fw::RuntimeAuthority authority;
  authority.manifests = kelto::config::build_app_context(kelto::config::embedded_assets()).authority.manifests;
  return make_context("Kelto Test", {}, std::move(authority));
}

class Opener : public testing::Test {
 protected:
  kelto::test::private_dirs home;
  fs::path release = fs::path(home.root()) / "release";
  std::optional<kelto::test::address_recorder> recorder;

  void SetUp() override {
    // The handler is spawned detached (its parent exits at once); as the
    // subreaper this test adopts and reaps it, so nothing outlives the test.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_EQ(mkfifo(release.c_str(), 0600), 0);
    // Every scheme here, and text files, go to the recorder, which then
    // waits to be released.
    recorder.emplace(home,
                     std::vector<std::string>{"x-scheme-handler/http", "x-scheme-handler/https",
                                              "x-scheme-handler/mailto", "x-scheme-handler/tel",
                                              "x-scheme-handler/x-custom", "x-scheme-handler/ssh", "text/plain"},
                     ": < '" + release.string() + "'");
    // Present but not executable: the desktop cannot run it.
    write_file(fs::path(home.root()) / "bin" / "broken", "#!/bin/sh\nexit 0\n",
               fs::perms::owner_read | fs::perms::owner_write);
    write_file(fs::path(home.data_home()) / "applications" / "kelto-broken.desktop",
               "[Desktop Entry]\nType=Application\nName=Broken\nExec=" + (fs::path(home.root()) / "bin" / "broken").string() +
                   " %u\nMimeType=x-scheme-handler/tel;\n");
  }

  bool nothing_recorded() const { return fs::is_empty(recorder->dir()); }

  // Waits for the one handler run that has written its argument, lets it
  // end, reaps it and hands back the argument.
  std::string take_handled() {
    std::vector<kelto::test::recorded_run> runs;
    if (!pump_until([&] { return !(runs = recorder->take()).empty(); })) {
      ADD_FAILURE() << "the handler never ran";
      return {};
    }
    EXPECT_EQ(runs.size(), 1u) << "more than one handler ran";
    const pid_t pid = runs.front().pid;
    EXPECT_EQ(kill(pid, 0), 0) << "the handler should still be waiting for its release";
    const int fd = open(release.c_str(), O_WRONLY);
    if (fd >= 0) close(fd);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return runs.front().address;
  }
};

// The handler gets the parsed address as the parser serialises it: what was
// checked is what leaves. A text that is already that, or that without the
// root path of a bare origin, reaches it as given.
TEST_F(Opener, HandsEachSchemeToItsDefaultApplicationAsOneArgument) {
  auto t = build_test_app(shipped_scope_context(), {fw::opener_plugin(fw::opener_settings{false})});
  struct row {
    std::string address;
    std::string handed;
  };
  const std::vector<row> rows{
      {"http://outside.invalid/", "http://outside.invalid/"},
      {"https://outside.invalid/path?q=1&r=2#frag", "https://outside.invalid/path?q=1&r=2#frag"},
      {"mailto:someone@outside.invalid?subject=Hello", "mailto:someone@outside.invalid?subject=Hello"},
      {"tel:+15550100", "tel:+15550100"},
      {"HTTPS://Outside.INVALID", "https://outside.invalid/"},
      {"https://outside.invalid", "https://outside.invalid"},
      {"https://Outside.invalid", "https://outside.invalid/"},
      // The parser skips the space and the tab; the launcher would not.
      {" ht\ttps://outside.invalid/x", "https://outside.invalid/x"},
      // A mail draft without the file a mail program would attach.
      {"mailto:someone@outside.invalid?subject=Hello&attach=/home/u/.ssh/id_rsa&body=Hi",
       "mailto:someone@outside.invalid?subject=Hello&body=Hi"},
      // '&' and '=' escaped in the addresses part; an escaped '&' inside a
      // field is the field's text.
      {"mailto:a&b@outside.invalid&cc=c@outside.invalid?subject=Q%26A",
       "mailto:a%26b@outside.invalid%26cc%3Dc@outside.invalid?subject=Q%26A"},
      // Shell syntax stays inert text: no shell ever sees the address.
      {"https://outside.invalid/a;b$(touch%20pwned)`id`'\"", "https://outside.invalid/a;b$(touch%20pwned)%60id%60'%22"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.address);
    // The handler blocks until released, so getting here at all shows that
    // the call does not wait for it.
    auto opened = fw::open_in_browser(t.handle, r.address);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(take_handled(), r.handed);
  }
  EXPECT_FALSE(fs::exists(fs::path(home.root()) / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

// Every other scheme stops in the opener, although the desktop has a program
// for each: the desktop itself, asked directly, starts the recorder.
TEST_F(Opener, RefusesEveryOtherSchemeAndStartsNothing) {
  auto t = build_test_app(shipped_scope_context(), {fw::opener_plugin(fw::opener_settings{false})});
  const auto note = fs::path(home.root()) / "note.txt";
  write_file(note, "a text file\n");
  const std::vector<std::string> addresses{
      "x-custom:payload",
      "x-custom://h/go/google",
      "ssh://host/",
      "file://" + note.string(),
  };
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    auto refused = fw::open_in_browser(t.handle, address);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "not allowed");
  }
  // The desktop gives a local file's program the file's path.
  for (const auto& [address, handed] : std::vector<std::pair<std::string, std::string>>{
           {"x-custom:payload", "x-custom:payload"},
           {"ssh://host/", "ssh://host/"},
           {"file://" + note.string(), note.string()}}) {
    SCOPED_TRACE(address);
    GError* error = nullptr;
    ASSERT_TRUE(g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) << error->message;
    EXPECT_EQ(take_handled(), handed);
  }
  kelto_test::pump_idle();
  EXPECT_TRUE(nothing_recorded());
}

// Each address is refused with "not allowed" and starts no program.
void expect_refused(const fw::app_handle& app, std::initializer_list<const char*> addresses) {
  for (const char* address : addresses) {
    SCOPED_TRACE(address);
    auto refused = fw::open_in_browser(app, address);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "not allowed");
  }
}

// Mail addresses that a mail program which percent-decodes the whole address
// before it splits it would read with an attach field: none leaves.
TEST_F(Opener, RefusesMailAddressesThatShowAnotherFieldOnceDecoded) {
  auto t = build_test_app(shipped_scope_context(), {fw::opener_plugin(fw::opener_settings{false})});
  expect_refused(t.handle, {"mailto:someone@outside.invalid?subject=Hi%26attach%3D%2Fetc%2Fpasswd",
                            "mailto:someone@outside.invalid%3Fattach%3D%2Fetc%2Fhostname",
                            "mailto:someone@outside.invalid&attach=/etc/hostname"});
  kelto_test::pump_idle();
  EXPECT_TRUE(nothing_recorded());
}

// Without the opener's scope in the app's manifests, nothing leaves.
TEST_F(Opener, LetsNothingOutWithoutTheManifestsScope) {
  auto t = build_test_app(make_context("Kelto Test"), {fw::opener_plugin(fw::opener_settings{false})});
  expect_refused(t.handle, {"https://outside.invalid/", "mailto:someone@outside.invalid", "tel:+15550100"});
  kelto_test::pump_idle();
  EXPECT_TRUE(nothing_recorded());
}

// tel: goes to a program that cannot run; nothing handles mailto:.
class OpenerFailures : public Opener {
 protected:
  void SetUp() override {
    Opener::SetUp();
    fs::remove(fs::path(home.data_home()) / "applications" / kelto::test::address_recorder::entry);
    write_file(fs::path(home.config_home()) / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/tel=kelto-broken.desktop\n");
  }
};

TEST_F(OpenerFailures, CarryTheSystemsText) {
  auto t = build_test_app(shipped_scope_context(), {fw::opener_plugin(fw::opener_settings{false})});
  struct row {
    const char* name;
    const char* address;
  };
  for (const auto& r : {row{"the scheme's application cannot run", "tel:+15550100"},
                        row{"no application for the scheme", "mailto:someone@outside.invalid"}}) {
    SCOPED_TRACE(r.name);
    auto result = fw::open_in_browser(t.handle, r.address);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message.empty());
  }
  EXPECT_TRUE(nothing_recorded());
}

TEST(OpenerPlugin, NamesItselfAndAddsTheLinkScriptOnlyWhenOn) {
  auto off = fw::opener_plugin(fw::opener_settings{false});
  EXPECT_EQ(off->name(), "opener");
  EXPECT_TRUE(off->page_scripts().empty());
  auto on = fw::opener_plugin();
  ASSERT_EQ(on->page_scripts().size(), 1u);
  EXPECT_NE(on->page_scripts().front().find("plugin:opener|open_url"), std::string::npos);
}

// With its link script on, the opener turns new-window links into its page
// command; plain links, and every link with the script off, stay the page's.
class OpenerLinks : public testing::TestWithParam<bool> {
 protected:
  kelto::test::private_dirs home;
};

TEST_P(OpenerLinks, NewWindowLinksGoToTheOpenUrlCommandOnlyWithTheScript) {
  const bool script_on = GetParam();
  fw::RuntimeAuthority authority;
  kelto_test::grant_local(authority, "plugin:opener|open_url");
  std::vector<std::string> commands;
  const std::string page =
      "<!doctype html><title>ready</title>"
      "<a id=blank href='https://outside.invalid/new' target=_blank>new</a>"
      "<a id=tab href='https://outside.invalid/same'>same</a>"
      "<a id=mail href='mailto:someone@outside.invalid' target=_BLANK>mail</a>";
  auto t = build_test_app(make_context("Kelto Test", {{"/page", page}}, std::move(authority)),
                          {fw::opener_plugin(fw::opener_settings{script_on})}, {},
                          [&](fw::command_invocation& call) {
                            auto url = fw::command_arg(call, "url");
                            commands.push_back(fw::command_name(call) + " " + (url ? *url : "?"));
                            fw::resolve_command(call, nullptr);
                            return true;
                          });
  std::vector<std::string> titles, navigations;
  auto b = fw::new_window_builder(t.handle, "main", std::string(fw::asset_origin) + "/page");
  fw::set_title_changed_hook(b, [&](const fw::window&, std::string title) { titles.push_back(std::move(title)); });
  fw::set_navigation_hook(b, [&](const kelto::url::url& u) {
    const auto text = u.href();
    if (text.starts_with("https:")) {
      navigations.push_back(text);
      return false;  // never leave the machine
    }
    return true;
  });
  auto w = fw::build_window(std::move(b));
  ASSERT_TRUE(w);
  ASSERT_TRUE(pump_until([&] { return !titles.empty() && titles.back() == "ready"; }));

  ASSERT_TRUE(fw::run_page_script(*w, "blank.click(); mail.click(); tab.click();"));
  ASSERT_TRUE(pump_until([&] { return !navigations.empty() && (!script_on || commands.size() == 2); }));
  kelto_test::pump_idle();

  // The plain link navigates either way (the hook keeps it on the machine).
  EXPECT_EQ(navigations, (std::vector<std::string>{"https://outside.invalid/same"}));
  if (script_on) {
    EXPECT_EQ(commands, (std::vector<std::string>{"plugin:opener|open_url https://outside.invalid/new",
                                                  "plugin:opener|open_url mailto:someone@outside.invalid"}));
  } else {
    EXPECT_TRUE(commands.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(LinkScript, OpenerLinks, testing::Values(true, false),
                         [](const auto& row) { return row.param ? std::string("on") : std::string("off"); });

}  // namespace
