#include "core/locks/lock_breaks.h"

#include <gtest/gtest.h>

#include "core/tests/lock_fixtures.h"

namespace vantrel_core::lock_policy {
namespace {

using namespace vantrel_core::testing;
using unlock_attempt::AttemptPurpose;
using unlock_attempt::CompletedAttempt;

constexpr std::uint64_t k10am = 1'700'000'000;

Profile breaks_profile(std::uint32_t cooldown) {
  return profile_with(code_lock_with_breaks(shape(100), shape(10), 900, cooldown));
}

TEST(Breaks, BreakLengthAfterTheCoolDown) {
  Profile p = breaks_profile(3600);
  std::get<CodeLock>(*p.lock).breaks.last_break_ended_unix = k10am;
  CompletedAttempt brk{"p1", 0, shape(10), AttemptPurpose::Break};
  EXPECT_FALSE(code_lock_break_seconds(p, brk, k10am + 1800));
  EXPECT_EQ(code_lock_break_seconds(p, brk, k10am + 3600), 900u);
  // Typed against the break code before it was lengthened: buys nothing.
  Profile longer = p;
  std::get<CodeLock>(*longer.lock).breaks.break_code.length = 12;
  EXPECT_FALSE(code_lock_break_seconds(longer, brk, k10am + 3600));
  CompletedAttempt unlock = brk;
  unlock.purpose = AttemptPurpose::Unlock;
  EXPECT_FALSE(code_lock_break_seconds(p, unlock, k10am + 3600));
}

TEST(Breaks, CoolDownCountsFromTheRunningBreak) {
  Profile p = breaks_profile(600);
  std::get<CodeLock>(*p.lock).breaks.last_break_ended_unix = k10am - 5000;
  p.disabled_until_unix = k10am + 7200;  // a break until 12:00
  EXPECT_EQ(code_lock_break_cooling_until(p, k10am), (Cooling{true, k10am + 7200 + 600}));
  EXPECT_FALSE(code_lock_break_cooling_until(breaks_profile(600), k10am).cooling);
  EXPECT_EQ(later_break_end(0, 5), 5u);
  EXPECT_EQ(later_break_end(std::nullopt, 0), std::nullopt);
}

TEST(Breaks, RecordBreakEndNeverMovesBack) {
  Profile p = breaks_profile(600);
  p.disabled_until_unix = k10am;
  record_break_end(p, k10am + 50);  // after the break: its own end
  EXPECT_EQ(std::get<CodeLock>(*p.lock).breaks.last_break_ended_unix, k10am);
  p.disabled_until_unix = k10am + 1000;
  record_break_end(p, k10am + 400);  // ended early
  EXPECT_EQ(std::get<CodeLock>(*p.lock).breaks.last_break_ended_unix, k10am + 400);
  record_break_end(p, k10am + 100);
  EXPECT_EQ(std::get<CodeLock>(*p.lock).breaks.last_break_ended_unix, k10am + 400);
  record_break_end(p, 0);
  EXPECT_EQ(std::get<CodeLock>(*p.lock).breaks.last_break_ended_unix, k10am + 400);

  p.session = make_session(k10am, k10am + 5000, true);
  apply_paid_session_end(p, k10am + 900);
  EXPECT_FALSE(p.session);
  EXPECT_FALSE(p.disabled_until_unix);
  EXPECT_EQ(std::get<CodeLock>(*p.lock).breaks.last_break_ended_unix, k10am + 900);
}

TEST(Breaks, HoldPaidBreaksAreCapped) {
  std::optional<LockType> hold = hold_lock(30, 600, 90);
  EXPECT_EQ(clamp_break_paid_by_lock(hold, false, 45, 3600), 600u);
  EXPECT_EQ(clamp_break_paid_by_lock(hold, true, 45, 3600), 600u);
  EXPECT_EQ(clamp_break_paid_by_lock(hold, true, 90, 3600), 3600u);
  EXPECT_EQ(clamp_break_paid_by_lock(std::optional<LockType>(hold_lock(30, 0, 0)), false, 0, 3600), 3600u);
  EXPECT_EQ(clamp_break_paid_by_lock(std::nullopt, false, 0, 3600), 3600u);
}

TEST(Lapse, TimedLocks) {
  CodeLock ended = code_lock(shape(10));
  ended.ends_at_unix = 100;
  CodeLock zero = code_lock(shape(10));
  zero.ends_at_unix = 0;
  EXPECT_TRUE(lock_lapsed(std::optional<LockType>(TimerLock{60, 100}), 100));
  EXPECT_FALSE(lock_lapsed(std::optional<LockType>(TimerLock{60, 100}), 99));
  EXPECT_FALSE(lock_lapsed(std::optional<LockType>(TimerLock{60, {}}), UINT64_MAX));
  EXPECT_TRUE(lock_lapsed(std::optional<LockType>(ended), 100));
  EXPECT_FALSE(lock_lapsed(std::optional<LockType>(zero), UINT64_MAX));
  EXPECT_FALSE(lock_lapsed(std::optional<LockType>(PasswordLock{"x"}), UINT64_MAX));
  EXPECT_FALSE(lock_lapsed(std::nullopt, 0));
}

TEST(HostState, SameLockAndSameAuthoredLock) {
  CodeLock a = code_lock_with_breaks(shape(100), shape(10), 900, 600);
  a.emergency = stock(3, 600, 2, {"x"});
  CodeLock b = a;
  b.emergency.spent_ids = {"x", "y"};
  b.emergency.restock_generation = 3;
  b.breaks.last_break_ended_unix = 5;
  std::optional<LockType> la = a, lb = b;
  EXPECT_FALSE(lock_is_same_lock(la, lb));
  EXPECT_TRUE(lock_is_same_authored_lock(la, lb));
  std::optional<LockType> none = NoneLock{};
  EXPECT_TRUE(lock_is_same_lock(std::nullopt, none));
  EXPECT_TRUE(lock_is_same_lock(none, std::nullopt));
  EXPECT_FALSE(lock_is_same_lock(la, std::nullopt));
  EXPECT_TRUE(lock_is_same_lock(std::optional<LockType>(TimerLock{60, 5}),
                                std::optional<LockType>(TimerLock{60, {}})));
  EXPECT_FALSE(lock_is_same_lock(std::optional<LockType>(TimerLock{60, 5}),
                                 std::optional<LockType>(TimerLock{60, 6})));
  EXPECT_TRUE(lock_is_same_lock(std::optional<LockType>(UnrecognisedLock{}),
                                std::optional<LockType>(UnrecognisedLock{})));
  EXPECT_FALSE(lock_is_same_lock(std::optional<LockType>(PasswordLock{"x"}),
                                 std::optional<LockType>(PasswordLock{"y"})));

  std::optional<LockType> carried = a;
  carry_host_state(lb, carried);
  EXPECT_EQ(carried, lb);
  std::optional<LockType> hold_from = hold_lock(30, 0, 0), hold_into = hold_lock(40, 0, 0);
  std::get<HoldLock>(*hold_from).emergency = stock(2, 600, 7, {"q"});
  carry_host_state(hold_from, hold_into);
  EXPECT_EQ(std::get<HoldLock>(*hold_into).emergency, stock(0, 0, 7, {"q"}));
  EXPECT_EQ(std::get<HoldLock>(*hold_into).hold_seconds, 40u);
  std::optional<LockType> password = PasswordLock{"x"};
  carry_host_state(la, password);
  EXPECT_EQ(password, std::optional<LockType>(PasswordLock{"x"}));
}

}  // namespace
}  // namespace vantrel_core::lock_policy
