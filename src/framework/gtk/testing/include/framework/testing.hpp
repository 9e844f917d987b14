#pragma once
// Test support for the framework: run the application's event loop in steps
// and read values out of pages. Integration tests only; the app never links it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/window.hpp"

namespace fw::testing {

// Starts the run without handing the thread to the loop: the setup hook runs
// on the next loop turn. The end of the run (exit event, exit status) does
// not happen here; only run_app does that.
app_handle start(app&& application);

// Runs the event loop until `done` returns true (checked after every turn)
// or `limit` has passed; returns whether `done` held.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs the loop for whatever is ready now, without waiting.
void run_pending();

// Calls `body` as an async function in the window's top page (page world)
// with `args` as its named arguments, waits for its promise, and hands back
// the JSON of its value; a thrown value or rejection becomes the error.
result<nlohmann::json> call_page(const window& w, const std::string& body, const nlohmann::json& args = nlohmann::json::object(),
                                 std::chrono::milliseconds limit = std::chrono::seconds(20));

// The same in the script world of the page-command bridge, where the page's
// scripts never run: tests speak to the app's message handler from there.
result<nlohmann::json> call_bridge_world(const window& w, const std::string& body,
                                         const nlohmann::json& args = nlohmann::json::object(),
                                         std::chrono::milliseconds limit = std::chrono::seconds(20));

// Whether the window has been shown on screen.
bool is_shown(const window& w);

// The save dialog of a download, while it is open.
struct save_dialog {
  std::string window_label;  // the app window it belongs to
  std::string file_name;     // the name it offers
  std::string folder;        // the folder it shows
};
std::optional<save_dialog> open_save_dialog(const app_handle& app);

// Answers the open save dialog as the user would: Save into `path` (an
// absolute path typed into its name field), or as it stands without one; or
// Cancel. False when no save dialog is open.
bool save_download(const app_handle& app, const std::optional<std::string>& path = std::nullopt);
bool cancel_download(const app_handle& app);

// What became of the app's downloads so far.
struct download_counts {
  std::uint64_t refused = 0;  // asked for while another one waited for its dialog
  std::uint64_t ended = 0;    // finished, failed or cancelled
};
download_counts downloads(const app_handle& app);

}  // namespace fw::testing
