#pragma once
// The page script where it runs: real application windows under Xvfb, built
// the way the app builds them (its start script, page commands, navigation
// and new-window rules), showing a small fixture builder page served on
// loopback. Outcomes are read from outside the page: what the system's
// default application was handed (a recording stand-in installed in private
// XDG folders), which commands the app received, which windows exist, and
// what the fixture server was sent.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "address_recorder.hpp"
#include "event_loop.hpp"
#include "fixture_server.hpp"
#include "framework/framework.hpp"
#include "private_dirs.hpp"

namespace kelto::test {

// Deadlines, not waits: every wait ends as soon as its condition holds. They
// are generous because a loaded machine runs many web engines at once.
inline constexpr std::chrono::milliseconds patience{60000};

// A page command as the app's handler received it.
struct command_record {
  std::string name;
  std::string window_label;
  std::string url;    // open_external
  std::string title;  // notify
  std::string body;   // notify
};

struct page_script_app {
  private_dirs dirs;
  // The default application for web, mail and phone addresses.
  address_recorder browser{dirs, {"x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto",
                                  "x-scheme-handler/tel"}};
  std::vector<std::string> launches;  // what it was handed so far (see launched())
  fixture_server site;     // the builder fixture; its origin has the builder's grants
  fixture_server foreign;  // the same pages at an origin without any grant
  fw::app_handle app;
  std::vector<command_record> commands;
};

// The process's application, built on first use.
page_script_app& ps_app();

// The fixture builder page.
const std::string& builder_page();

// Opens the window `main` at `address` as the app does: the app's start
// script composed with `callback` (the sign-in callback address, "" for
// none), its navigation rule, and its new-window rule for the builder origin
// `builder` (default: the fixture site). Waits until the page has loaded.
fw::window open_main(const std::string& address, const std::string& callback = "", const std::string& builder = "");

// Waits until the window shows `address`, fully loaded, with the page
// script installed.
bool wait_page(const fw::window& w, const std::string& address);
// Loads the window's page anew (fresh page state) and waits for it.
void reload_page(const fw::window& w);

// Runs `body` as an async function in the page; fails the test (and gives
// null) when it throws.
nlohmann::json page(const fw::window& w, const std::string& body, const nlohmann::json& args = nlohmann::json::object());

// The addresses the default application has been handed so far.
std::vector<std::string> launched();
// Runs the loop until each of `addresses` has reached the default
// application (as many times as it is listed).
bool wait_launched(const std::vector<std::string>& addresses);

// Labels of the open application windows, in creation order.
std::vector<std::string> window_labels();
bool wait_window(const std::string& label);

// Hands a fresh marker address to the outside rule from the window's page and
// waits until the app received it. Page commands reach the app in the order
// the page sends them, so the commands returned (those received before the
// marker, since the previous call) are everything the steps before caused.
std::vector<command_record> commands_before_marker(const fw::window& w);
// The `url` of each open_external record.
std::vector<std::string> urls_of(const std::vector<command_record>& commands);

// Closes every window, forgets recorded commands and launches.
void reset_app();

class page_script_test : public ::testing::Test {
 protected:
  void SetUp() override { ps_app(); }
  void TearDown() override { reset_app(); }
};

}  // namespace kelto::test
