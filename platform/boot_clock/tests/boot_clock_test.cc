#include "platform/boot_clock/boot_clock.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace vantrel_platform::boot_clock {
namespace {

TEST(BootClock, TimeNamespaceOffsets) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  const Case cases[] = {
      {"monotonic           0         0\nboottime            0         0\n", 0},
      {"monotonic 5 0\nboottime 3600 250000000\n", 3'600'250},
      {"boottime -86400 0\n", -86'400'000},
      {"7 12 0\n", 12'000},  // numbered as on older kernels
      {"monotonic 1 0\n", 0},
      {"", 0},
      {"boottime 12\n", std::nullopt},
      {"boottime x 0\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_boottime_offset_ms(c.text), c.ms) << c.text;
}

TEST(BootClock, ReadsThisBootAndMovesForward) {
  BootClock clock;
  auto a = clock.read();
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->boot_id.empty());
  EXPECT_GT(a->ms, 0);
  usleep(20'000);
  auto b = clock.read();
  ASSERT_TRUE(b);
  EXPECT_EQ(a->boot_id, b->boot_id);
  EXPECT_GE(b->ms - a->ms, 20);
}

// A time namespace that moves the boot clock a day ahead does not move the reading.
TEST(BootClock, ATimeNamespaceDoesNotMoveIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "a time namespace needs root here";
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(result[0]);
    char verdict = 's';  // skipped: no time namespaces on this kernel
    if (::unshare(CLONE_NEWTIME) == 0) {
      std::ofstream("/proc/self/timens_offsets") << "boottime 86400 0\n";
      // Only processes created after the offsets were set live in the new namespace.
      pid_t inner = ::fork();
      if (inner == 0) {
        auto outside = BootClock().read();
        timespec ts{};
        ::clock_gettime(CLOCK_BOOTTIME, &ts);
        char v = 'f';
        if (outside && ts.tv_sec * 1000 - outside->ms > 86'000'000 && outside->ms < ts.tv_sec * 1000) v = 'o';
        (void)!::write(result[1], &v, 1);
        _exit(0);
      }
      ::waitpid(inner, nullptr, 0);
      _exit(0);
    }
    (void)!::write(result[1], &verdict, 1);
    _exit(0);
  }
  ::close(result[1]);
  char verdict = 0;
  (void)!::read(result[0], &verdict, 1);
  ::close(result[0]);
  ::waitpid(child, nullptr, 0);
  if (verdict == 's') GTEST_SKIP() << "no time namespaces here";
  EXPECT_EQ(verdict, 'o');
}

}  // namespace
}  // namespace vantrel_platform::boot_clock
