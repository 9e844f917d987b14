#pragma once
// One Kelto application per test process, set up the way app_main sets it up
// (configure_app: facilities, Asked, page commands, setup hook, menu hook),
// but pointed at loopback fixtures:
//   - the builder origin is a fixture site on 127.0.0.1 at a random port;
//   - a second fixture site is "another origin";
//   - the host 127.0.0.3 stands in for an identity-provider account host;
//   - the permission tables are the ones the app ships, with the builder's
//     grants made to the builder fixture;
//   - the desktop's default application for http, https and mailto is a
//     recorder that writes down every address handed to it; nothing handles
//     tel; the recorder also claims about:, a custom scheme (x-custom:),
//     ssh: and text files, which the app must never hand out;
//   - the attention notice runs on a test clock.
// CTest runs every test case in a process of its own, so each case starts
// with a fresh application (pop-up numbering starts at pop1).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "address_recorder.hpp"
#include "child_process.hpp"
#include "event_loop.hpp"
#include "fixture_server.hpp"
#include "framework/framework.hpp"
#include "kelto/app.hpp"
#include "private_dirs.hpp"

namespace kelto::test {

// The default application for web and mail addresses, and for the schemes
// and files that must not leave the app: a script that records its argument
// (nothing handles tel: addresses). Its runs are reaped by the test (the
// process is their subreaper).
class browser_recorder {
 public:
  explicit browser_recorder(const private_dirs& dirs);
  // Runs the loop until `count` addresses have arrived (or 20 s); hands back
  // everything that arrived, oldest first, and forgets it.
  std::vector<std::string> take(std::size_t count);
  // Hands back what has arrived so far without waiting, and forgets it.
  std::vector<std::string> take_now();
  // The soft descriptor limit the latest run of the recorder inherited.
  std::string inherited_descriptor_limit() const { return m_recorder.inherited_descriptor_limit(); }

 private:
  std::vector<std::string> collect();
  address_recorder m_recorder;
};

struct app_env {
  app_env();
  private_dirs dirs;
  browser_recorder browser{dirs};
  fixture_server builder;
  fixture_server other;
  std::atomic<std::int64_t> clock_ns{0};
  std::atomic<int> clock_reads{0};  // how often the app has read the test clock
  kelto::shell_settings settings;
  std::string identifier;
  fw::app_handle app;

  // Moves the test clock forward.
  void advance(std::chrono::nanoseconds by) { clock_ns += by.count(); }
  // The builder fixture's origin, "http://127.0.0.1:<port>".
  std::string builder_origin() const { return builder.origin(); }
  // "http://127.0.0.3:<port of the builder fixture><path>": an address on
  // the stand-in identity host.
  std::string identity_url(const std::string& path) const;
};

// The process's application, built and started on first use; its main window
// has loaded the builder's home page.
app_env& env();

// The window `label`, or a test failure.
fw::window window_named(const std::string& label);
// Runs the loop until the window's page is `address` and has loaded.
bool wait_loaded(const fw::window& w, const std::string& address);
// Runs JavaScript (an async function body) in the window's top page.
nlohmann::json in_page(const fw::window& w, const std::string& body);
// Calls page_invoke in the window's page: {ok, value} or {ok:false, type, error}.
nlohmann::json invoke_from(const fw::window& w, const std::string& command, const nlohmann::json& args);
// Number of requests the fixture got for `target` (path and query).
std::size_t requests_for(const fixture_server& server, const std::string& target);
// Lets the loop run for `span` of real time (to give something that must not
// happen a chance to happen).
void settle(std::chrono::milliseconds span = std::chrono::milliseconds(300));

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { env(); }
};

}  // namespace kelto::test
