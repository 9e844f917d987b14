#pragma once
// Running the application's event loop from tests.
//
// run_until wakes on the loop's own events: for conditions that an event of
// the loop brings about. pump_until also looks at `done` every few
// milliseconds: for conditions outside the loop (another process, a file,
// the desktop's state read synchronously).

#include <chrono>
#include <functional>
#include <thread>

#include "framework/testing.hpp"

namespace kelto::test {
using fw::testing::call_page;
using fw::testing::run_pending;
using fw::testing::run_until;

// Runs the loop until `done` holds or `limit` has passed; true when done.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    run_pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Lets the loop's pending work run for a short while (no condition to wait
// for: about 50 ms).
inline void pump_idle() {
  for (int i = 0; i < 50; ++i) {
    run_pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
}  // namespace kelto::test
