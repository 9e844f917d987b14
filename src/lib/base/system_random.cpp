#include "kelto/system_random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace kelto {

int fill_system_random(std::span<std::uint8_t> out) noexcept {
  std::size_t have = 0;
  while (have < out.size()) {
    const ssize_t n = ::getrandom(out.data() + have, out.size() - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // getrandom never returns 0 for a non-empty request; guard the loop anyway.
    if (n == 0) return EIO;
    have += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace kelto
