#pragma once
// Ownership of one file descriptor: move-only, closed once by its last owner.

#include <utility>

namespace kelto {

class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) noexcept : m_fd(fd) {}
  unique_fd(unique_fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.m_fd, -1));
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  int get() const noexcept { return m_fd; }
  explicit operator bool() const noexcept { return m_fd >= 0; }

  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1) noexcept;

  // Gives up ownership without closing, for a caller that must see close()'s
  // own result (a file whose last write only fails at close).
  [[nodiscard]] int release() noexcept { return std::exchange(m_fd, -1); }

 private:
  int m_fd = -1;
};

}  // namespace kelto
