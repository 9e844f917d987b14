#pragma once
// The kernel's random source, for secrets: tokens, keys.

#include <cstdint>
#include <span>

namespace kelto {

// Fills all of `out` with bytes from getrandom(2), waiting while the kernel's
// pool is not yet seeded. Interrupted and short reads (a signal during a large
// request) are continued, never returned as success with part of `out` unset.
// Returns 0, or the errno of the call that failed; `out` is then undefined.
// Any thread.
[[nodiscard]] int fill_system_random(std::span<std::uint8_t> out) noexcept;

}  // namespace kelto
