#include "daemon/backend/locks/lock_clock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace vantrel_daemon_backend::lock_clock {
namespace {

constexpr std::int64_t kWall = 1'800'000'000'000;
constexpr std::int64_t kHour = 3'600'000;

BootReading boot(std::int64_t ms, std::string id = "boot-a") {
  return BootReading{std::move(id), ms};
}

// The helper answered at boot clock 1'000'000 with the true time kWall.
HelperReading helper_at(std::int64_t helper_ms = kWall) {
  return HelperReading{helper_ms, boot(1'000'000)};
}

const Anchor kAnchor{"boot-a", kWall, 1'000'000};

TEST(LockClockJudge, OnTheHelpersClockPastTheThreshold) {
  struct Case {
    const char* name;
    std::int64_t local_ahead;  // how far the daemon's clock runs ahead of the truth
    std::int64_t since_answer;
    Basis basis;
  };
  const Case cases[] = {
      {"agreeing", 0, 5'000, Basis::Local},
      {"120 s ahead", kDisagreementMs, 5'000, Basis::Local},
      {"120.001 s ahead", kDisagreementMs + 1, 5'000, Basis::Helper},
      {"an hour ahead", kHour, 5'000, Basis::Helper},
      {"120.001 s behind", -kDisagreementMs - 1, 5'000, Basis::Helper},
      // The answer is carried forward on the boot clock until it is 30 s old; then the helper is gone.
      {"an hour ahead, answer 30 s old", kHour, kHelperFreshMs, Basis::Helper},
      {"an hour ahead, answer 30.001 s old", kHour, kHelperFreshMs + 1, Basis::Reckoned},
  };
  for (const auto& c : cases) {
    const std::int64_t truth = kWall + c.since_answer;
    auto j = judge(truth + c.local_ahead, boot(1'000'000 + c.since_answer), helper_at(), kAnchor);
    EXPECT_EQ(j.basis, c.basis) << c.name;
    EXPECT_EQ(j.ms, c.basis == Basis::Local ? truth + c.local_ahead : truth) << c.name;
  }
}

TEST(LockClockJudge, WithoutTheHelperTheBootClockReckons) {
  // The wall clock may run with the boot clock, or stray from it by up to 120 s.
  auto same = judge(kWall + kHour, boot(1'000'000 + kHour), std::nullopt, kAnchor);
  EXPECT_EQ(same.basis, Basis::Local);
  EXPECT_EQ(same.ms, kWall + kHour);
  auto near = judge(kWall + kHour + kDisagreementMs, boot(1'000'000 + kHour), std::nullopt, kAnchor);
  EXPECT_EQ(near.basis, Basis::Local);
  // A daemon restarted on a clock two hours ahead, ten minutes after the anchor: the reckoning holds.
  auto moved = judge(kWall + 2 * kHour, boot(1'000'000 + 600'000), std::nullopt, kAnchor);
  EXPECT_EQ(moved.basis, Basis::Reckoned);
  EXPECT_EQ(moved.ms, kWall + 600'000);
  EXPECT_FALSE(moved.anchor);
  // Moved back, the same.
  auto back = judge(kWall - kHour, boot(1'000'000 + 600'000), std::nullopt, kAnchor);
  EXPECT_EQ(back.basis, Basis::Reckoned);
  EXPECT_EQ(back.ms, kWall + 600'000);
  // A boot clock before the anchor's reading gains nothing.
  auto earlier = judge(kWall + kHour, boot(10), std::nullopt, kAnchor);
  EXPECT_EQ(earlier.ms, kWall);
}

TEST(LockClockJudge, AnchorsAreTakenAtANewBootAndWhereTheHelperVouches) {
  // Another boot: the wall clock as it reads starts the reckoning.
  auto rebooted = judge(kWall + kHour, boot(5'000, "boot-b"), std::nullopt, kAnchor);
  EXPECT_EQ(rebooted.basis, Basis::Local);
  ASSERT_TRUE(rebooted.anchor);
  EXPECT_EQ(*rebooted.anchor, (Anchor{"boot-b", kWall + kHour, 5'000}));
  auto first = judge(kWall, boot(5'000), std::nullopt, std::nullopt);
  ASSERT_TRUE(first.anchor);
  // A helper answer of another boot vouches for nothing.
  auto stale = judge(kWall + kHour, boot(1'000'000 + 600'000),
                     HelperReading{kWall, boot(1'000'000, "boot-b")}, kAnchor);
  EXPECT_EQ(stale.basis, Basis::Reckoned);
  // The helper's time becomes the anchor once the anchor strays more than a second from it.
  auto vouched =
      judge(kWall + 5'000, boot(1'000'000 + 5'000), helper_at(kWall + 1'000 + kAnchorSlackMs), kAnchor);
  ASSERT_TRUE(vouched.anchor);
  EXPECT_EQ(vouched.anchor->wall_ms, kWall + 5'000 + 1'000 + kAnchorSlackMs);
  EXPECT_FALSE(
      judge(kWall + 5'000, boot(1'000'000 + 5'000), helper_at(kWall + kAnchorSlackMs), kAnchor).anchor);
  // Without a boot clock, only the wall clock is left.
  auto blind = judge(kWall + kHour, std::nullopt, helper_at(), kAnchor);
  EXPECT_EQ(blind.basis, Basis::Local);
  EXPECT_EQ(blind.ms, kWall + kHour);
}

TEST(LockClockAnchor, TextRoundTripsAndDamageReadsAsNone) {
  auto back = anchor_from_text(anchor_text(kAnchor));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, kAnchor);
  for (const char* text : {"", "{}", "{\"version\":2,\"boot_id\":\"b\",\"wall_ms\":1,\"boot_ms\":1}",
                           "{\"version\":1,\"boot_id\":\"\",\"wall_ms\":1,\"boot_ms\":1}",
                           "{\"version\":1,\"boot_id\":\"b\",\"wall_ms\":\"1\",\"boot_ms\":1}"})
    EXPECT_FALSE(anchor_from_text(text)) << text;
}

// A daemon that restarts on a moved clock keeps reckoning from the anchor the last run saved.
TEST(LockClock, TheAnchorOutlivesARestart) {
  const auto dir = std::filesystem::temp_directory_path() / ("lock-clock-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "lock_clock.json";
  const mode_t umask_before = ::umask(0022);
  std::int64_t local = kWall, boot_ms = 1'000'000;
  auto sources = [&] {
    Sources s;
    s.local_ms = [&] { return local; };
    s.boot = [&] { return std::optional<BootReading>(boot(boot_ms)); };
    s.anchor_file = file;
    return s;
  };
  {
    LockClock first(sources());
    EXPECT_EQ(first.now_ms(), kWall);
  }
  ASSERT_TRUE(std::filesystem::exists(file));
  // Owner-only, as every file of the data folder, whatever the umask.
  EXPECT_EQ(std::filesystem::status(file).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  local = kWall + 2 * kHour;
  boot_ms += 60'000;
  LockClock restarted(sources());
  EXPECT_EQ(restarted.now_ms(), kWall + 60'000);
  EXPECT_EQ(restarted.basis(), Basis::Reckoned);
  // A damaged anchor starts a new reckoning.
  std::ofstream(file, std::ios::trunc) << "{";
  LockClock damaged(sources());
  EXPECT_EQ(damaged.now_ms(), kWall + 2 * kHour);
  ::umask(umask_before);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantrel_daemon_backend::lock_clock
