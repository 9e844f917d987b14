// The base library's owners of system resources: descriptors and the
// kernel's random source.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "kelto/system_random.hpp"
#include "kelto/unique_fd.hpp"

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Each descriptor is closed exactly once, by whoever owns it last: a leak or a
// second close (which could hit a descriptor reused by another thread) shows
// here as a descriptor open or closed at the wrong step.
TEST(UniqueFd, ClosesOnceByItsLastOwner) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const int a = p[0], b = p[1];
  {
    kelto::unique_fd first{a};
    kelto::unique_fd moved{std::move(first)};
    EXPECT_FALSE(first);
    EXPECT_EQ(moved.get(), a);

    auto& alias = moved;
    moved = std::move(alias);  // self-move keeps the descriptor
    EXPECT_TRUE(is_open(a));

    kelto::unique_fd other{b};
    moved = std::move(other);  // the old one closes, the new one is held
    EXPECT_FALSE(is_open(a));
    EXPECT_TRUE(is_open(b));

    const int released = moved.release();
    EXPECT_EQ(released, b);
    EXPECT_FALSE(moved);
  }
  EXPECT_TRUE(is_open(b));  // released: the caller closes it
  ASSERT_EQ(::close(b), 0);

  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  {
    kelto::unique_fd r{p[0]};
    kelto::unique_fd w{p[1]};
    r.reset();
    EXPECT_FALSE(is_open(p[0]));
    EXPECT_TRUE(is_open(p[1]));
  }
  EXPECT_FALSE(is_open(p[1]));
}

std::atomic<int> g_alarms{0};
void count_alarm(int) { g_alarms.fetch_add(1, std::memory_order_relaxed); }

// The longest run of zero bytes in `bytes`.
std::size_t longest_zero_run(const std::vector<std::uint8_t>& bytes) {
  std::size_t longest = 0, run = 0;
  for (const std::uint8_t b : bytes) {
    run = b == 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// A signal that arrives during a large getrandom call ends it early with a
// short count (or, before the first byte, with EINTR). The read must go on,
// or the tail of a secret stays as it was (zeros here).
TEST(SystemRandom, FillsAllOfALargeRequestWhileSignalsInterruptIt) {
  struct sigaction on_alarm {}, before {};
  on_alarm.sa_handler = count_alarm;  // no SA_RESTART: the call really is interrupted
  ASSERT_EQ(::sigaction(SIGALRM, &on_alarm, &before), 0);
  const itimerval every_200us{{0, 200}, {0, 200}}, off{};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every_200us, nullptr), 0);

  std::vector<std::uint8_t> bytes(16u << 20, 0);
  const int err = kelto::fill_system_random(bytes);

  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &before, nullptr);
  ASSERT_EQ(err, 0);
  ASSERT_GT(g_alarms.load(), 0) << "no signal arrived during the request";
  // In random data a given run of 32 zero bytes has a chance of 2^-256: any
  // such run is a part left unfilled, wherever it lies.
  EXPECT_LT(longest_zero_run(bytes), 32u);
}

}  // namespace
