// The file clock of the test-clock builds: a test moves it while the daemon or the helper reads it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/privileged/netns_test_clock.h"

namespace {

// Far from the real time, which an unreadable file reads as.
constexpr std::int64_t kBase = 4'000'000'000'000;
constexpr int kMoves = 500;

TEST(FileClock, AReadWhileTheClockIsMovedFindsTheOldTimeOrTheNewNeverTheRealOne) {
  char dir_template[] = "/tmp/vantrel-file-clock-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir(dir_template);
  const auto file = dir / "clock";
  vantrel_test::move_file_clock(file, kBase);
  vantrel_test::FileClock clock(file.string());

  std::atomic<bool> done{false};
  long reads = 0, outside = 0, backwards = 0;
  std::thread reader([&] {
    std::int64_t seen = kBase;
    while (!done.load()) {
      const std::int64_t now = clock.now_unix_ms();
      ++reads;
      if (now < kBase || now > kBase + kMoves)
        ++outside;
      else if (now < seen)
        ++backwards;
      else
        seen = now;
    }
  });
  for (int i = 1; i <= kMoves; ++i) vantrel_test::move_file_clock(file, kBase + i);
  done = true;
  reader.join();

  EXPECT_GT(reads, 0);
  EXPECT_EQ(outside, 0) << "of " << reads << " reads";
  EXPECT_EQ(backwards, 0);
  EXPECT_EQ(clock.now_unix_ms(), kBase + kMoves);
  EXPECT_FALSE(std::filesystem::exists(dir / "clock.next"));
  std::filesystem::remove_all(dir);
}

}  // namespace
