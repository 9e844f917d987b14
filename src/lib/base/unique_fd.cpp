#include "kelto/unique_fd.hpp"

#include <unistd.h>

namespace kelto {

void unique_fd::reset(int fd) noexcept {
  // No retry on EINTR: on Linux the descriptor is released even then, and a
  // second close could hit a descriptor another thread has just opened.
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

}  // namespace kelto
