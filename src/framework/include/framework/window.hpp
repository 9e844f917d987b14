#pragma once
// Windows, each with one web view, referred to by label.
//
// Operations on a window run on the main thread. Called from another thread,
// the mutating ones (unminimize, show, focus, navigate, run_page_script) are
// queued to the event loop in call order and report success at once; the
// queued work looks the window up by label and does nothing if it has gone.
// The queries (is_window_focused, inner_size, window_url, list_monitors and
// the like) called from another thread wait until the main thread has
// answered them, or until the event loop has ended.
//
// Deadlock rule: the main thread must never wait on a worker that may itself
// be waiting on such a query (or on anything else the main thread runs). The
// worker waits for the loop, the loop for the worker, and neither moves. A
// worker may wait for the main thread; the main thread only posts to workers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "kelto/url/url.hpp"

namespace fw {

class window {
 public:
  window(app_handle app, std::string label) : m_app(std::move(app)), m_label(std::move(label)) {}
  const std::string& label() const { return m_label; }
  const app_handle& app() const { return m_app; }

 private:
  app_handle m_app;
  std::string m_label;
};

std::optional<window> find_window(const app_handle& app, std::string_view label);
// Every open application window that holds a web view, in creation order.
std::vector<window> list_app_windows(const app_handle& app);
// The plain window of a web-view window (here the same window).
window window_of(const window& w);

// Whether the window is the active (focused) top-level window.
[[nodiscard]] result<bool> is_window_focused(const window& w);
[[nodiscard]] result<void> unminimize_window(const window& w);
[[nodiscard]] result<void> show_window(const window& w);
[[nodiscard]] result<void> focus_window(const window& w);
[[nodiscard]] result<void> navigate_window(const window& w, const kelto::url::url& address);
// Evaluates `script` in the window's top page; the result is not awaited.
[[nodiscard]] result<void> run_page_script(const window& w, std::string script);
// The current address of the window's page ("" when none).
std::string window_url(const window& w);
[[nodiscard]] result<void> close_window(const window& w);

// ---- geometry (physical pixels; used by the window-state facility) ------

struct position {
  std::int32_t x = 0, y = 0;
  friend bool operator==(const position&, const position&) = default;
};
struct size {
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const size&, const size&) = default;
};
struct monitor {
  position origin;  // physical pixels
  size extent;      // physical pixels
  double scale = 1.0;
  // The part of the monitor that windows may use (without panels and docks),
  // physical pixels; 0 x 0 when unknown.
  size work_area;
};

std::vector<monitor> list_monitors(const app_handle& app);
// The inner size is the web view's (the page's viewport), without the menu
// bar; resize events report it too.
[[nodiscard]] result<size> inner_size(const window& w);
[[nodiscard]] result<position> outer_position(const window& w);
[[nodiscard]] result<bool> is_maximized(const window& w);
[[nodiscard]] result<bool> is_minimized(const window& w);
[[nodiscard]] result<bool> is_fullscreen(const window& w);
[[nodiscard]] result<bool> is_decorated(const window& w);
[[nodiscard]] result<bool> is_resizable(const window& w);
[[nodiscard]] result<bool> is_visible(const window& w);
[[nodiscard]] result<double> scale_factor(const window& w);
[[nodiscard]] result<void> set_decorated(const window& w, bool decorated);
[[nodiscard]] result<void> set_outer_position(const window& w, position p);
[[nodiscard]] result<void> set_inner_size(const window& w, size s);
[[nodiscard]] result<void> maximize_window(const window& w);
[[nodiscard]] result<void> minimize_window(const window& w);
[[nodiscard]] result<void> set_fullscreen(const window& w, bool on);

// ---- window builder ---------------------------------------------------------

enum class title_bar_style { visible, transparent, overlay };

// What the engine asks for a new window: optional position and inner size
// (logical points; only when the page gave both numbers) and the engine's
// configuration the new web view must be made with (opaque).
//
// WebKitGTK hands the page's numbers over only once the new view exists, so
// on this backend the hook sees neither position nor inner_size; a window
// built with these features (apply_window_features) gets the page's position
// and inner size right after the hook, before any facility sees the window
// (on_window_created), and is shown when the engine asks for it. A window
// built with the features must be the one the hook answers Create with;
// otherwise it is closed.
struct window_features {
  std::optional<std::pair<double, double>> position;
  std::optional<std::pair<double, double>> inner_size;
  std::shared_ptr<void> engine;  // backend data: the related (opener) view
};

class new_window_answer {
 public:
  static new_window_answer create(window w) { return new_window_answer(std::move(w)); }
  static new_window_answer deny() { return new_window_answer(std::nullopt); }
  const std::optional<window>& created() const { return m_window; }

 private:
  explicit new_window_answer(std::optional<window> w) : m_window(std::move(w)) {}
  std::optional<window> m_window;
};

using navigation_hook = std::function<bool(const kelto::url::url&)>;
using new_window_hook = std::function<new_window_answer(const kelto::url::url&, window_features)>;
using title_changed_hook = std::function<void(const window&, std::string)>;

class window_builder {
 public:
  window_builder(app_handle app, std::string label, std::string address);
  window_builder(window_builder&&) noexcept;
  window_builder& operator=(window_builder&&) noexcept;
  ~window_builder();

  struct spec;
  spec& get() { return *m_spec; }

 private:
  std::unique_ptr<spec> m_spec;
};

// `address` is the initial remote address (any absolute URL text).
window_builder new_window_builder(const app_handle& app, std::string label, std::string address);
window_builder& set_window_title(window_builder& b, std::string title);
// Logical points of the web view (the page's viewport); the window adds its
// menu bar.
window_builder& set_window_size(window_builder& b, double width, double height);
window_builder& set_min_window_size(window_builder& b, double width, double height);
window_builder& set_title_bar_style(window_builder& b, title_bar_style style);
// Run at document start, before the page's own scripts, top frame only, on
// every page load of the window.
window_builder& add_start_script(window_builder& b, std::string script);
// Consulted for every navigation of the window (subframes and app-initiated
// loads included); false cancels it.
window_builder& set_navigation_hook(window_builder& b, navigation_hook hook);
// Consulted for every new-window request; without a hook, requests are denied.
window_builder& set_new_window_hook(window_builder& b, new_window_hook hook);
window_builder& set_title_changed_hook(window_builder& b, title_changed_hook hook);
// Position, then inner size, when present; and the engine configuration.
window_builder& apply_window_features(window_builder& b, window_features features);
// Creates the window and starts loading its address. Main thread only.
[[nodiscard]] result<window> build_window(window_builder&& b);

}  // namespace fw
