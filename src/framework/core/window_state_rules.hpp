#pragma once
// How the window-geometry facility restores, follows and refreshes one
// window's entry. The window is reached through window_probe so the rules
// can be exercised without a display (several monitors cannot be had under
// Xvfb).

#include <optional>
#include <vector>

#include "framework/window.hpp"
#include "window_state_file.hpp"

namespace fw::window_state {

// Which parts of a window's state are restored and kept.
struct tracked_state {
  bool size = true;
  bool position = true;
  bool maximized = true;
  bool visible = true;
  bool decorations = true;
  bool fullscreen = true;
};

// The window operations the rules use (all in physical pixels).
class window_probe {
 public:
  virtual ~window_probe() = default;
  virtual result<size> inner_size() = 0;
  virtual result<position> outer_position() = 0;
  virtual result<bool> is_maximized() = 0;
  virtual result<bool> is_minimized() = 0;
  virtual result<bool> is_fullscreen() = 0;
  virtual result<bool> is_decorated() = 0;
  virtual result<bool> is_resizable() = 0;
  virtual result<bool> is_visible() = 0;
  virtual std::vector<monitor> monitors() = 0;
  virtual result<void> set_decorated(bool on) = 0;
  virtual result<void> set_outer_position(position p) = 0;
  virtual result<void> set_inner_size(size s) = 0;
  virtual result<void> maximize() = 0;
  virtual result<void> set_fullscreen(bool on) = 0;
  virtual result<void> show() = 0;
  virtual result<void> focus() = 0;
};

// Where a saved window's frame goes: when one corner of the saved rectangle
// lies on a monitor (the first such monitor decides), (prev_x, prev_y) for a
// maximized window (its place before it was maximized), else (x, y).
// nullopt when no corner lies on any monitor: the window stays where it was
// built, rather than opening out of reach.
std::optional<position> restored_position(const window_geometry& g, const std::vector<monitor>& monitors);

// The size a saved window is given: kept when it fits into the work area of
// some monitor, else cut down to the work area of the largest monitor (a
// monitor that reports no work area counts with its whole extent). Kept as it
// is when there are no monitors.
size fitted_size(size saved, const std::vector<monitor>& monitors);

// Applies a saved geometry to a new window, in order: decorations, position,
// size, maximized, full screen, then show and focus when visible. The first
// failing step ends it. The window gets the saved size fitted to the
// monitors; the entry itself is left as saved. A window shown at a fitted
// size records the size it got through its own resizes, while a window that
// stays maximized keeps the normal size the user gave it (saved on a larger
// display, it is wanted again there).
void restore(window_probe& w, const window_geometry& saved, const tracked_state& what);

// The window's geometry as it is now (prev_x, prev_y 0); nullopt when a
// query fails.
std::optional<window_geometry> capture(window_probe& w);

// Updates an entry from the window: the flags always; size and position only
// while the window is neither maximized nor minimised, so they keep the
// window's normal geometry. False when a query failed; what was set before
// stays.
bool refresh(window_probe& w, window_geometry& g, const tracked_state& what);

// A move event: the old position becomes prev_x, prev_y, and the new one x,
// y. Ignored while the window is minimised, and when the window is already
// where the entry says. `place_is_normal` tells whether x, y were taken
// while the window was not maximized (and is updated): moves of a maximized
// window from a place it already had maximized keep prev_x, prev_y, so they
// stay the place the window had before it was maximized.
void follow_move(window_probe& w, window_geometry& g, position to, const tracked_state& what, bool& place_is_normal);

// A resize event: kept unless the window is minimised or maximized (decorated,
// resizable and zoomed at once), whose size is not its own.
void follow_resize(window_probe& w, window_geometry& g, size to, const tracked_state& what);

}  // namespace fw::window_state
