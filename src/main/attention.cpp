#include "kelto/app/attention.hpp"

#include "framework/app.hpp"
#include "framework/plugins.hpp"

namespace kelto {

bool asks_for_attention(std::string_view title) { return title.starts_with(attention_prefix); }

bool notice_due(clock_instant last, clock_instant now) {
  if (now <= last) return false;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - last);
  return whole.count() >= attention_interval_seconds;
}

void on_title_changed(const fw::window& w, std::string title) { on_title_changed(w, title, read_clock); }

void on_title_changed(const fw::window& w, std::string_view title, const clock_fn& clock) {
  if (!asks_for_attention(title)) return;
  // Only the main window's own focus counts: a notice is raised also while one
  // of the app's pop-up windows is in front.
  const auto focused = fw::is_window_focused(fw::window_of(w));
  if (!focused || *focused) return;

  auto& asked = fw::get_state<Asked>(w.app());
  std::lock_guard guard(asked.lock);
  const auto now = clock();
  if (!notice_due(asked.last, now)) return;
  // Stored before showing, so a notice that cannot be shown still waits its
  // turn like one that could.
  asked.last = now;
  (void)fw::show_notification(w.app(), std::string(attention_title), std::string(attention_body));
}

}  // namespace kelto
