#pragma once
// The processes a test process has to wait for.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <set>

namespace kelto::test {

// The processes whose parent is this process (read from /proc).
std::set<pid_t> own_children();

// Waits for every child of this process that is not in `except`, killing
// those still running at `deadline`. With this process a subreaper
// (PR_SET_CHILD_SUBREAPER), that includes the orphans its children left.
// Returns how many it had to kill.
std::size_t reap_children(const std::set<pid_t>& except, std::chrono::steady_clock::time_point deadline);

}  // namespace kelto::test
