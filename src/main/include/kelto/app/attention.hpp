#pragma once
// The attention notice: a question from the builder's assistant, signalled by
// the main window's document title, raises a notification while the main
// window is in the background, at most once every 121 whole seconds.

#include <mutex>
#include <string>
#include <string_view>

#include "framework/window.hpp"
#include "kelto/app/settings.hpp"

namespace kelto {

// Managed state: the instant of the last attention notice, behind a lock.
// Registered once before the app is built (movable so the state store can
// take it; a move makes a fresh lock).
struct Asked {
  explicit Asked(clock_instant last_notice) : last(last_notice) {}
  Asked(Asked&& other) noexcept : last(other.last) {}
  Asked& operator=(Asked&&) = delete;

  std::mutex lock;
  clock_instant last;
};

// The title prefix that asks for attention (22 bytes in UTF-8).
inline constexpr std::string_view attention_prefix = "\u25CF Your answer needed";
inline constexpr std::string_view attention_title = "Kelto needs your answer";
inline constexpr std::string_view attention_body = "Your AI asked a question about your site.";
inline constexpr long long attention_interval_seconds = 121;

// Byte-exact, case-sensitive prefix test.
bool asks_for_attention(std::string_view title);

// Whether the whole seconds from `last` to `now` (zero when `now` is earlier)
// are 121 or more.
bool notice_due(clock_instant last, clock_instant now);

// The main window's title watcher. `w` is the main window. Main thread.
void on_title_changed(const fw::window& w, std::string title);
void on_title_changed(const fw::window& w, std::string_view title, const clock_fn& clock);

}  // namespace kelto
