// The window-geometry facility: reads the geometry file once while the
// application is built, restores each new window from its label's entry,
// follows moves and resizes, and writes the file at the exit event only.

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "framework/plugins.hpp"
#include "window_state_file.hpp"
#include "window_state_rules.hpp"

namespace fw {

namespace {

namespace ws = window_state;

class live_window final : public ws::window_probe {
 public:
  explicit live_window(const window& w) : m_w(w) {}
  result<size> inner_size() override { return fw::inner_size(m_w); }
  result<position> outer_position() override { return fw::outer_position(m_w); }
  result<bool> is_maximized() override { return fw::is_maximized(m_w); }
  result<bool> is_minimized() override { return fw::is_minimized(m_w); }
  result<bool> is_fullscreen() override { return fw::is_fullscreen(m_w); }
  result<bool> is_decorated() override { return fw::is_decorated(m_w); }
  result<bool> is_resizable() override { return fw::is_resizable(m_w); }
  result<bool> is_visible() override { return fw::is_visible(m_w); }
  std::vector<monitor> monitors() override { return list_monitors(m_w.app()); }
  result<void> set_decorated(bool on) override { return fw::set_decorated(m_w, on); }
  result<void> set_outer_position(position p) override { return fw::set_outer_position(m_w, p); }
  result<void> set_inner_size(size s) override { return fw::set_inner_size(m_w, s); }
  result<void> maximize() override { return maximize_window(m_w); }
  result<void> set_fullscreen(bool on) override { return fw::set_fullscreen(m_w, on); }
  result<void> show() override { return show_window(m_w); }
  result<void> focus() override { return focus_window(m_w); }

 private:
  const window& m_w;
};

bool listed(const std::vector<std::string>& labels, const std::string& label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

class window_state_facility final : public plugin {
 public:
  explicit window_state_facility(window_state_settings settings)
      : m_settings(std::move(settings)),
        m_tracked{m_settings.size,     m_settings.position,    m_settings.maximized,
                  m_settings.visible,  m_settings.decorations, m_settings.fullscreen} {}

  std::string name() const override { return "window-state"; }

  result<void> setup(const app_handle& app) override {
    if (const auto dir = app_config_dir(app)) {
      auto table = ws::load_table(*dir + "/" + m_settings.filename);
      std::lock_guard lock(m_table_lock);
      m_table = std::move(table);
    }
    return {};
  }

  void on_window_created(const window& w) override {
    const std::string& label = w.label();
    if (listed(m_settings.denylist, label)) return;
    live_window probe(w);
    // Moves and resizes caused by applying the saved geometry are not the
    // user's: they must not be recorded over the entry being applied.
    m_restoring = true;
    {
      std::lock_guard lock(m_table_lock);
      const auto it = m_table.find(label);
      const bool restore = !listed(m_settings.skip_initial_state, label);
      tracking t;
      if (it != m_table.end() && !it->second.is_default()) {
        t.place_is_normal = !it->second.maximized;
        if (restore) {
          ws::restore(probe, it->second, m_tracked);
          t.settle_maximized = m_tracked.maximized && it->second.maximized;
          t.settle_fullscreen = m_tracked.fullscreen && it->second.fullscreen;
        }
      } else {
        // The window is shown before it is read, so its entry records it as
        // the window it is (visible) rather than as not yet mapped.
        const bool shown = restore && probe.show();
        if (const auto now = ws::capture(probe)) {
          m_table[label] = *now;
          t.place_is_normal = !now->maximized;
        }
        if (shown) (void)probe.focus();
      }
      m_windows[label] = t;
    }
    m_restoring = false;
  }

  void on_window_event(const window& w, const window_event& e) override {
    const std::string& label = w.label();
    if (listed(m_settings.denylist, label)) return;
    live_window probe(w);
    switch (e.kind) {
      case window_event_kind::moved: {
        if (m_restoring || still_settling(probe, label)) return;
        std::lock_guard lock(m_table_lock);
        ws::follow_move(probe, m_table[label], e.new_position, m_tracked, m_windows[label].place_is_normal);
        return;
      }
      case window_event_kind::resized: {
        if (m_restoring || still_settling(probe, label)) return;
        std::lock_guard lock(m_table_lock);
        ws::follow_resize(probe, m_table[label], e.new_size, m_tracked);
        return;
      }
      case window_event_kind::close_requested: {
        std::lock_guard lock(m_table_lock);
        (void)ws::refresh(probe, m_table[label], m_tracked);
        return;
      }
      case window_event_kind::destroyed:
        // A later window may take the label again; it starts afresh.
        m_windows.erase(label);
        return;
      default:
        return;
    }
  }

  void on_exit(const app_handle& app) override {
    const auto dir = app_config_dir(app);
    if (!dir) return;
    std::lock_guard lock(m_table_lock);
    for (auto& [label, entry] : m_table) {
      const auto w = find_window(app, label);
      if (!w) continue;
      live_window probe(*w);
      // A half-read window would write a mix of old and new geometry.
      if (!ws::refresh(probe, entry, m_tracked)) return;
    }
    (void)ws::save_table(*dir, m_settings.filename, m_table);
  }

 private:
  // What the facility follows per open window, beside its entry.
  struct tracking {
    // The window manager carries out a restore asynchronously: the window is
    // first configured at its built size and place, then at the restored
    // ones. Until a window restored as maximized or full screen reports that
    // state, its moves and resizes are the restore's, not the user's;
    // recording them would replace the normal size kept for a maximized
    // window.
    bool settle_maximized = false;
    bool settle_fullscreen = false;
    // Whether the entry's x, y were taken while the window was not maximized.
    bool place_is_normal = true;
  };

  bool still_settling(ws::window_probe& probe, const std::string& label) {
    auto& t = m_windows[label];
    if (!t.settle_maximized && !t.settle_fullscreen) return false;
    const auto reached = [](const result<bool>& r) { return r.has_value() && r.value(); };
    if ((t.settle_maximized && !reached(probe.is_maximized())) ||
        (t.settle_fullscreen && !reached(probe.is_fullscreen())))
      return true;
    t.settle_maximized = t.settle_fullscreen = false;
    return false;
  }

  window_state_settings m_settings;
  ws::tracked_state m_tracked;
  std::mutex m_table_lock;
  ws::geometry_table m_table;
  std::atomic<bool> m_restoring{false};
  std::map<std::string, tracking> m_windows;  // main thread only
};

}  // namespace

std::shared_ptr<plugin> window_state_plugin(window_state_settings settings) {
  return std::make_shared<window_state_facility>(std::move(settings));
}

}  // namespace fw
