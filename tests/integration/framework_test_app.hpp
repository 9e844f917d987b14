#pragma once
// One application per test process for the framework's integration tests:
// private folders, two loopback fixture sites (a permitted origin and another
// one), the test's own permission tables, and a command handler that records.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_loop.hpp"
#include "fixture_server.hpp"
#include "framework/framework.hpp"
#include "private_dirs.hpp"

namespace kelto::test {

struct handled_command {
  std::string name;
  std::string window_label;
};

struct framework_app {
  private_dirs dirs;
  fixture_server permitted;  // its origin is granted the test commands
  fixture_server other;      // another origin (another port)
  fw::app_handle app;
  std::vector<handled_command> handled;
};

// The process's application, built on first use.
framework_app& test_app();

// JavaScript prelude for call_page bodies: `call(cmd, args)` settles to
// {ok, value} or {ok: false, type, error}.
extern const std::string call_prelude;

// Builds and shows a window at `address`; fails the test when that fails.
fw::window open_window(const std::string& label, const std::string& address,
                       std::function<void(fw::window_builder&)> configure = {});
// Waits until the window's top page is `address` and has finished loading.
bool wait_loaded(const fw::window& w, const std::string& address);
// Closes every window and lets the loop settle (test tear-down).
void close_all_windows();

class framework_test : public ::testing::Test {
 protected:
  void SetUp() override { test_app(); }
  void TearDown() override { close_all_windows(); }
};

}  // namespace kelto::test
