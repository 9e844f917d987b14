#include "window_state_rules.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace fw::window_state {

namespace {

bool on_monitor(std::int64_t x, std::int64_t y, const monitor& m) {
  const std::int64_t left = m.origin.x, top = m.origin.y;
  return x >= left && x < left + m.extent.width && y >= top && y < top + m.extent.height;
}

// Where windows may go on `m`: its work area, or all of it when it reports
// none.
size usable(const monitor& m) {
  return m.work_area.width > 0 && m.work_area.height > 0 ? m.work_area : m.extent;
}

// A query whose failure counts as "no".
bool yes(const result<bool>& r) { return r.has_value() && r.value(); }

}  // namespace

std::optional<position> restored_position(const window_geometry& g, const std::vector<monitor>& monitors) {
  // 64-bit: x + width overflows 32 bits near the ends of the range.
  const std::int64_t left = g.x, top = g.y;
  const std::int64_t right = left + g.width, bottom = top + g.height;
  const std::array<std::pair<std::int64_t, std::int64_t>, 4> corners = {
      {{left, top}, {right, top}, {left, bottom}, {right, bottom}}};
  for (const auto& m : monitors) {
    for (const auto& [cx, cy] : corners) {
      if (on_monitor(cx, cy, m)) return g.maximized ? position{g.prev_x, g.prev_y} : position{g.x, g.y};
    }
  }
  return std::nullopt;
}

size fitted_size(size saved, const std::vector<monitor>& monitors) {
  const monitor* largest = nullptr;
  std::uint64_t largest_area = 0;
  for (const auto& m : monitors) {
    const size room = usable(m);
    if (saved.width <= room.width && saved.height <= room.height) return saved;
    const std::uint64_t area = std::uint64_t{room.width} * room.height;
    if (!largest || area > largest_area) {
      largest = &m;
      largest_area = area;
    }
  }
  if (!largest) return saved;
  const size room = usable(*largest);
  return {std::min(saved.width, room.width), std::min(saved.height, room.height)};
}

void restore(window_probe& w, const window_geometry& saved, const tracked_state& what) {
  const auto monitors = w.monitors();
  // What is applied, not what is kept: the place is judged by the size the
  // window will have.
  window_geometry g = saved;
  if (what.size) {
    const size fitted = fitted_size({g.width, g.height}, monitors);
    g.width = fitted.width;
    g.height = fitted.height;
  }
  if (what.decorations && !w.set_decorated(g.decorated)) return;
  if (what.position) {
    if (const auto p = restored_position(g, monitors); p && !w.set_outer_position(*p)) return;
  }
  if (what.size && !w.set_inner_size(size{g.width, g.height})) return;
  if (what.maximized && g.maximized && !w.maximize()) return;
  if (what.fullscreen && !w.set_fullscreen(g.fullscreen)) return;
  if (what.visible && g.visible) {
    if (!w.show()) return;
    (void)w.focus();
  }
}

std::optional<window_geometry> capture(window_probe& w) {
  window_geometry g;
  const auto s = w.inner_size();
  const auto p = w.outer_position();
  const auto maximized = w.is_maximized();
  const auto visible = w.is_visible();
  const auto decorated = w.is_decorated();
  const auto fullscreen = w.is_fullscreen();
  if (!s || !p || !maximized || !visible || !decorated || !fullscreen) return std::nullopt;
  g.width = s->width;
  g.height = s->height;
  g.x = p->x;
  g.y = p->y;
  g.maximized = *maximized;
  g.visible = *visible;
  g.decorated = *decorated;
  g.fullscreen = *fullscreen;
  return g;
}

bool refresh(window_probe& w, window_geometry& g, const tracked_state& what) {
  const auto maximized = w.is_maximized();
  if (!maximized) return false;
  const auto minimized = w.is_minimized();
  if (!minimized) return false;
  if (what.maximized) g.maximized = *maximized;
  if (what.fullscreen) {
    const auto v = w.is_fullscreen();
    if (!v) return false;
    g.fullscreen = *v;
  }
  if (what.decorations) {
    const auto v = w.is_decorated();
    if (!v) return false;
    g.decorated = *v;
  }
  if (what.visible) {
    const auto v = w.is_visible();
    if (!v) return false;
    g.visible = *v;
  }
  if (*maximized || *minimized) return true;
  if (what.size) {
    const auto s = w.inner_size();
    if (!s) return false;
    // A window that is being torn down may report 0 x 0.
    if (s->width > 0 && s->height > 0) {
      g.width = s->width;
      g.height = s->height;
    }
  }
  if (what.position) {
    const auto p = w.outer_position();
    if (!p) return false;
    g.x = p->x;
    g.y = p->y;
  }
  return true;
}

void follow_move(window_probe& w, window_geometry& g, position to, const tracked_state& what, bool& place_is_normal) {
  if (!what.position || yes(w.is_minimized())) return;
  // Not a move: the window is where the entry already has it (the window
  // manager confirming a restored place).
  if (to.x == g.x && to.y == g.y) return;
  const bool maximized = yes(w.is_maximized());
  // The window manager may move a maximized window more than once (its frame
  // loses its border, then goes to the corner). Only the first move away
  // from a normal place keeps that place as the one to return to.
  if (!maximized || place_is_normal) {
    g.prev_x = g.x;
    g.prev_y = g.y;
  }
  g.x = to.x;
  g.y = to.y;
  place_is_normal = !maximized;
}

void follow_resize(window_probe& w, window_geometry& g, size to, const tracked_state& what) {
  if (!what.size) return;
  const bool maximized = yes(w.is_decorated()) && yes(w.is_resizable()) && yes(w.is_maximized());
  if (maximized || yes(w.is_minimized())) return;
  g.width = to.width;
  g.height = to.height;
}

}  // namespace fw::window_state
