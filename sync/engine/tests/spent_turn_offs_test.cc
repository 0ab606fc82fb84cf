// The memory of used turn-off records: a record noted pays nothing again for as long as its window
// could count, across a restart; closed windows leave it; an unreadable file fails closed and heals
// once every record it may have held has closed.
#include "sync/engine/spent_turn_offs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/locks/paid_edit.h"
#include "shared/daemon_shared/tests/temp_dir.h"

namespace vantrel_sync::engine {
namespace {

namespace paid = vantrel_core::paid_edit;
namespace domain = vantrel_core::domain;

constexpr std::uint64_t kNow = 1'700'000'000;

domain::LockPayment turn_off(std::uint64_t paid_at, std::string profile = "p") {
  return paid::turn_off_payment(std::move(profile), std::nullopt, "password", paid_at);
}

class SpentTurnOffsTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / std::string(kSpentTurnOffsFile); }
  vantrel_daemon_shared::testing::TempDir dir_;
};

TEST_F(SpentTurnOffsTest, ANotedRecordStaysUsedAcrossARestartUntilItsWindowCloses) {
  const auto record = turn_off(kNow);
  {
    auto memory = SpentTurnOffs::load(file(), kNow);
    EXPECT_FALSE(memory.spent(record));
    memory.note(record, kNow + 10);
    EXPECT_TRUE(memory.spent(record));
    // Another record of the same profile, and the same one for another profile, are not it.
    EXPECT_FALSE(memory.spent(turn_off(kNow + 1)));
    EXPECT_FALSE(memory.spent(turn_off(kNow, "q")));
    // An edit record is not a turn-off record: an edit pass pays for many edits.
    paid::EditPass pass{std::nullopt, kNow + 900, kNow, paid::lock_digest(std::nullopt)};
    memory.note(paid::edit_payment("p", pass), kNow);
    EXPECT_FALSE(memory.spent(paid::edit_payment("p", pass)));
    ASSERT_TRUE(memory.save_if_changed());
  }
  // The window counts here until 60 s (the clock skew allowed) before the end it names.
  const std::uint64_t last_open = record.valid_until_unix - paid::kPaymentClockSkewSeconds - 1;
  EXPECT_TRUE(paid::payment_window_open(record, last_open));
  EXPECT_TRUE(SpentTurnOffs::load(file(), last_open).spent(record));
  auto closed = SpentTurnOffs::load(file(), last_open + 1);
  EXPECT_FALSE(paid::payment_window_open(record, last_open + 1));
  EXPECT_EQ(closed.size(), 0u);
  // A record noted once its window has closed is not kept: it pays nothing anywhere by then.
  closed.note(record, last_open + 1);
  EXPECT_EQ(closed.size(), 0u);
}

TEST_F(SpentTurnOffsTest, AnUnreadableMemoryCountsEveryRecordStampedBeforeAsUsedUntilAllHaveClosed) {
  for (const char* text : {"{not json", "{\"version\":1}", "{\"version\":2,\"spent\":[]}",
                           "{\"version\":1,\"spent\":[{\"record\":\"x\",\"valid_until_unix\":1}]}"}) {
    SCOPED_TRACE(text);
    std::filesystem::remove(file().string() + ".unreadable");
    std::ofstream(file()) << text;
    auto memory = SpentTurnOffs::load(file(), kNow);
    EXPECT_TRUE(memory.closed());
    EXPECT_TRUE(std::filesystem::exists(file().string() + ".unreadable")) << "kept aside";
    // Stamped before it was found (or up to the skew ahead): may have been used here.
    EXPECT_TRUE(memory.spent(turn_off(kNow - 100)));
    EXPECT_TRUE(memory.spent(turn_off(kNow + paid::kPaymentClockSkewSeconds)));
    // Paid after: judged as usual.
    EXPECT_FALSE(memory.spent(turn_off(kNow + paid::kPaymentClockSkewSeconds + 1)));
    ASSERT_TRUE(memory.save_if_changed());
    // The closed memory is stored: a restart keeps failing closed...
    EXPECT_TRUE(SpentTurnOffs::load(file(), kNow + 1).spent(turn_off(kNow - 100)));
    // ...until no record stamped by then can still count.
    const std::uint64_t healed = kNow + paid::kPassSeconds;
    EXPECT_TRUE(SpentTurnOffs::load(file(), healed - 1).closed());
    EXPECT_FALSE(SpentTurnOffs::load(file(), healed).closed());
  }
}

}  // namespace
}  // namespace vantrel_sync::engine
