#include "core/locks/emergency.h"

#include <gtest/gtest.h>

#include "core/locks/paid_edit.h"
#include "core/tests/lock_fixtures.h"

namespace vantrel_core::emergency {
namespace {

using namespace vantrel_core::testing;
using unlock_attempt::AttemptPurpose;
using unlock_attempt::CompletedAttempt;

constexpr std::uint64_t kT = 1'700'000'000;

Profile stocked_code_profile(CodeLockEmergency e) {
  CodeLock lock = code_lock(shape(24, 6, 30));
  lock.emergency = std::move(e);
  return profile_with(lock);
}

TEST(EmergencyBreak, SpendsTheStockThenRefuses) {
  Profile p = stocked_code_profile(stock(3, 600));
  p.session = make_session(kT - 10, kT + 1000, false);
  FakeRandom random(1);
  std::uint64_t now = kT;
  for (std::uint32_t left : {2u, 1u, 0u}) {
    auto b = take_emergency_break(p, random, now);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->remaining, left);
    EXPECT_EQ(b->break_until_unix, now + 600);
    EXPECT_EQ(p.disabled_until_unix, now + 600);
    EXPECT_EQ(b->spent_id.size(), 32u);
    EXPECT_FALSE(p.session);  // an enabled profile's session ends with the break
    now += 601;
  }
  const auto& spent = std::get<CodeLock>(*p.lock).emergency.spent_ids;
  EXPECT_EQ(spent.size(), 3u);
  EXPECT_TRUE(std::is_sorted(spent.begin(), spent.end()));
  // The earlier break's end was recorded for the cool-down.
  EXPECT_EQ(std::get<CodeLock>(*p.lock).breaks.last_break_ended_unix, kT + 601 + 600);
  EXPECT_EQ(take_emergency_break(p, random, now).error(), EmergencyRefusal::NoneLeft);
}

TEST(EmergencyBreak, PlanRefusals) {
  struct Case {
    const char* name;
    Profile profile;
    std::expected<std::uint32_t, EmergencyRefusal> expected;
  };
  auto with = [](Profile p, auto edit) {
    edit(p);
    return p;
  };
  HoldLock free_hold = hold_lock(0, 0, 0);
  free_hold.emergency = stock(3, 600);
  HoldLock hold = hold_lock(30, 0, 0);
  hold.emergency = stock(3, 900);
  const Case cases[] = {
      {"usable", stocked_code_profile(stock(1, 600)), 600},
      {"hold lock", profile_with(hold), 900},
      {"no lock", profile_with(std::nullopt), std::unexpected(EmergencyRefusal::NoEmergencyStock)},
      {"password lock", profile_with(PasswordLock{"x"}), std::unexpected(EmergencyRefusal::NoEmergencyStock)},
      {"free hold", profile_with(free_hold), std::unexpected(EmergencyRefusal::NoEmergencyStock)},
      {"empty stock", stocked_code_profile(stock(0, 600)),
       std::unexpected(EmergencyRefusal::NoEmergencyStock)},
      {"breaks too short", stocked_code_profile(stock(2, 59)),
       std::unexpected(EmergencyRefusal::NoEmergencyStock)},
      {"committed",
       with(stocked_code_profile(stock(2, 600)),
            [](Profile& p) { p.session = make_session(kT - 1, kT + 100, true); }),
       std::unexpected(EmergencyRefusal::CommittedSession)},
      {"already on break",
       with(stocked_code_profile(stock(2, 600)), [](Profile& p) { p.disabled_until_unix = kT + 1; }),
       std::unexpected(EmergencyRefusal::AlreadyOnBreak)},
      {"break over",
       with(stocked_code_profile(stock(2, 600)), [](Profile& p) { p.disabled_until_unix = kT; }), 600},
      {"duplicate spent id counts once", stocked_code_profile(stock(2, 600, 0, {"aa", "aa"})), 600},
      {"all spent", stocked_code_profile(stock(2, 600, 0, {"aa", "bb"})),
       std::unexpected(EmergencyRefusal::NoneLeft)},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_emergency_break(c.profile, kT), c.expected) << c.name;
}

TEST(EmergencyBreak, RestockOncePerGeneration) {
  Profile p = stocked_code_profile(stock(3, 600, 4, {"aa", "bb"}));
  CompletedAttempt restock{"p1", 4, shape(24, 6, 30), AttemptPurpose::Restock};
  auto first = restock_emergency_stock(p, restock);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (RestockOutcome{5, 3, true}));
  std::get<CodeLock>(*p.lock).emergency.spent_ids = {"cc"};
  // A second attempt begun at the same generation buys nothing more.
  auto second = restock_emergency_stock(p, restock);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (RestockOutcome{5, 2, false}));

  CompletedAttempt unlock = restock;
  unlock.purpose = AttemptPurpose::Unlock;
  EXPECT_FALSE(restock_emergency_stock(p, unlock));
  CompletedAttempt old_shape = restock;
  old_shape.shape = shape(20, 6, 30);
  EXPECT_FALSE(restock_emergency_stock(p, old_shape));
}

TEST(EmergencyBreak, HoldRestockNeedsTheFullHold) {
  HoldLock h = hold_lock(30, 600, 90);
  h.emergency = stock(2, 600, 1, {"aa"});
  Profile p = profile_with(h);
  EXPECT_FALSE(restock_hold_emergency_stock(p, 89, 1));
  auto done = restock_hold_emergency_stock(p, 90, 1);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (RestockOutcome{2, 2, true}));
  HoldLock free_hold = hold_lock(0, 0, 0);
  free_hold.emergency = stock(2, 600);
  Profile free_p = profile_with(free_hold);
  EXPECT_FALSE(restock_hold_emergency_stock(free_p, 1000, 0));
}

TEST(EmergencyStock, MergeAndCanonicalForm) {
  auto [gen, ids] = merge_emergency_stock(stock(3, 600, 5, {"a"}), stock(3, 600, 6, {"z", "b"}));
  EXPECT_EQ(gen, 6u);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "z"}));
  auto [gen2, ids2] = merge_emergency_stock(stock(3, 600, 6, {"k", "a", "c", "e", "g", "i"}),
                                            stock(3, 600, 6, {"b", "d", "f", "h", "j", "l", "a"}));
  EXPECT_EQ(gen2, 6u);
  EXPECT_EQ(ids2, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}));
}

TEST(EmergencyRequests, RemembersTheLast64Answers) {
  EmergencyRequests memory;
  for (int i = 0; i < 65; ++i)
    memory.record("p1", "req" + std::to_string(i), EmergencyBreak{"id", kT + i, 1});
  EXPECT_EQ(memory.size(), 64u);
  EXPECT_FALSE(memory.replay("p1", "req0"));
  auto again = memory.replay("p1", "req1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->break_until_unix, kT + 1);
  EXPECT_FALSE(memory.replay("p2", "req1"));
}

}  // namespace
}  // namespace vantrel_core::emergency

namespace vantrel_core::paid_edit {
namespace {

using namespace vantrel_core::testing;
constexpr std::uint64_t kT = 1'700'000'000;

Profile locked_profile() {
  Profile p = profile_with(code_lock(shape(24, 6, 30)));
  p.rules.blocked_websites = {"a.example"};
  return p;
}

Profile loosened(Profile p) {
  p.rules.blocked_websites.clear();
  return p;
}

TEST(EditPasses, LiftLooseningEditsForFifteenMinutes) {
  EditPasses passes;
  Profile p = locked_profile();
  passes.issue(p, kT);
  EXPECT_TRUE(passes.lifts(p, loosened(p), kT + 899));
  EXPECT_FALSE(passes.lifts(p, loosened(p), kT + 900));
  Profile other = p;
  other.id = "p2";
  EXPECT_FALSE(passes.lifts(other, loosened(other), kT));
}

TEST(EditPasses, FollowTheSavedLock) {
  EditPasses passes;
  Profile p = locked_profile();
  passes.issue(p, kT);
  Profile shorter = p;
  std::get<CodeLock>(*shorter.lock).unlock_code.length = 10;
  ASSERT_TRUE(passes.lifts(p, shorter, kT + 10));
  // Without `saved` the stored lock no longer equals the paid-for lock, and the pass is void.
  EXPECT_FALSE(passes.lifts(shorter, loosened(shorter), kT + 20));
  passes.saved(shorter, kT + 10);
  EXPECT_TRUE(passes.lifts(shorter, loosened(shorter), kT + 20));
  EXPECT_EQ(passes.find("p1")->expires_at_unix, kT + 900);
  passes.cancel_profile("p1");
  EXPECT_FALSE(passes.lifts(shorter, loosened(shorter), kT + 30));
}

TEST(EditPasses, RunningSessionsAndUnrecognisedLocks) {
  EditPasses passes;
  Profile p = locked_profile();
  p.session = make_session(kT - 10, kT + 1000, false);
  passes.issue(p, kT);
  // Judged as if switched off, a running session keeps its restriction: an edit keeping the profile on fails
  // it.
  EXPECT_FALSE(passes.lifts(p, loosened(p), kT));
  Profile off_tighter = p;
  off_tighter.enabled = false;
  off_tighter.rules.blocked_websites.push_back("b.example");
  EXPECT_TRUE(passes.lifts(p, off_tighter, kT));

  Profile free_hold = profile_with(hold_lock(0, 0, 0));
  free_hold.session = make_session(kT - 10, kT + 1000, true);
  passes.issue(free_hold, kT);
  EXPECT_TRUE(passes.lifts(free_hold, loosened(free_hold), kT));

  Profile unknown = profile_with(UnrecognisedLock{}, false);
  passes.issue(unknown, kT);
  Profile switched_on = unknown;
  switched_on.enabled = true;
  EXPECT_FALSE(passes.lifts(unknown, switched_on, kT));
}

// A payment's window counts for at most a pass's 15 minutes on this clock, however far ahead (within
// the skew) the paying clock stamped it; one stamped further ahead does not count at all.
TEST(PaidRecords, AWindowCountsForAtMostFifteenMinutesHere) {
  struct Case {
    std::int64_t stamped_ahead;  // paid_at - the moment this clock first sees it
    std::uint64_t open_for;      // seconds it counts from then on (0: never)
  };
  const std::vector<Case> cases = {
      {0, kPassSeconds - kPaymentClockSkewSeconds},
      {static_cast<std::int64_t>(kPaymentClockSkewSeconds), kPassSeconds},
      {static_cast<std::int64_t>(kPaymentClockSkewSeconds) + 1, 0},
      {299, 0},
      {-120, kPassSeconds - kPaymentClockSkewSeconds - 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamped_ahead);
    Profile p = locked_profile();
    const auto paid = turn_off_payment(p.id, p.lock, "password", kT + c.stamped_ahead);
    if (c.open_for == 0) {
      EXPECT_FALSE(payment_window_open(paid, kT));
      EXPECT_TRUE(payment_window_closed(paid, kT));
      continue;
    }
    EXPECT_TRUE(payment_window_open(paid, kT + c.open_for - 1));
    EXPECT_FALSE(payment_window_open(paid, kT + c.open_for));
    EXPECT_TRUE(payment_window_closed(paid, kT + c.open_for));
  }
}

// A record pays for its own profile and its kind of change: an edit pass for edits that keep the
// profile on and its lock binding, a turn-off for one switch-off (a record the row already holds is
// spent). Records written before they named their profile pay for nothing.
TEST(PaidRecords, ARecordCoversItsProfileItsKindAndOneTurnOff) {
  Profile p = locked_profile();
  EditPass pass{p.lock, kT + kPassSeconds, kT, lock_digest(p.lock)};
  const auto edit = edit_payment(p.id, pass);
  const auto off = turn_off_payment(p.id, p.lock, "password", kT);
  Profile emptied = loosened(p), switched_off = p, unlocked = p;
  switched_off.enabled = false;
  unlocked.lock.reset();
  EXPECT_TRUE(payment_covers(p, emptied, edit));
  EXPECT_FALSE(payment_covers(p, switched_off, edit));
  EXPECT_FALSE(payment_covers(p, unlocked, edit));
  EXPECT_TRUE(payment_covers(p, switched_off, off));
  Profile other = p;
  other.id = "p2";
  Profile other_off = other;
  other_off.enabled = false;
  EXPECT_FALSE(payment_covers(other, other_off, off));
  auto unnamed = off;
  unnamed.profile_id.clear();
  EXPECT_FALSE(payment_covers(p, switched_off, unnamed));
  Profile spent = p;
  spent.lock_payment = off;
  EXPECT_FALSE(payment_covers(spent, switched_off, off));
  auto later = turn_off_payment(p.id, p.lock, "password", kT + 60);
  EXPECT_TRUE(payment_covers(spent, switched_off, later));
}

}  // namespace
}  // namespace vantrel_core::paid_edit
