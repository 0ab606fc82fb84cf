// Small builders shared by the lock-rule tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/domain.h"
#include "shared/runtime/random.h"

namespace vantrel_core::testing {

using namespace vantrel_core::domain;

using vantrel_runtime::FakeRandom;

inline CodeShape shape(std::uint32_t length, std::uint32_t group_size = 0, std::uint32_t delay = 0) {
  return CodeShape{length, group_size, delay};
}

inline CodeLock code_lock(CodeShape unlock) {
  CodeLock c;
  c.unlock_code = unlock;
  return c;
}

inline CodeLock code_lock_with_breaks(CodeShape unlock, CodeShape brk, std::uint32_t break_seconds,
                                      std::uint32_t cooldown) {
  CodeLock c = code_lock(unlock);
  c.breaks.enabled = true;
  c.breaks.break_code = brk;
  c.breaks.break_seconds = break_seconds;
  c.breaks.cooldown_seconds = cooldown;
  return c;
}

inline HoldLock hold_lock(std::uint32_t hold, std::uint32_t relock, std::uint32_t off_hold) {
  HoldLock h;
  h.hold_seconds = hold;
  h.relock_seconds = relock;
  h.off_hold_seconds = off_hold;
  return h;
}

inline CodeLockEmergency stock(std::uint32_t count, std::uint32_t seconds, std::uint64_t generation = 0,
                               std::vector<std::string> spent = {}) {
  return CodeLockEmergency{count, seconds, generation, std::move(spent)};
}

inline Profile profile_with(std::optional<LockType> lock, bool enabled = true, std::string id = "p1") {
  Profile p;
  p.id = std::move(id);
  p.name = "Focus";
  p.enabled = enabled;
  p.lock = std::move(lock);
  return p;
}

inline Session make_session(std::uint64_t start, std::uint64_t until, bool locked,
                            Rhythm rhythm = Continuous{}) {
  Session s;
  s.started_at_unix = start;
  s.until_unix = until;
  s.locked = locked;
  s.rhythm = rhythm;
  return s;
}

// Condition leaves.
inline Expr window(std::string start, std::string end) {
  return Condition{ConditionType::InTimeWindow, TimeWindowCondition{std::move(start), std::move(end)}};
}
inline Expr weekdays(std::vector<std::uint32_t> days) {
  return Condition{ConditionType::DayOfWeek, DayOfWeekCondition{std::move(days)}};
}
inline Expr month_days(std::vector<std::uint32_t> days) {
  return Condition{ConditionType::DayOfMonth, DayOfMonthCondition{std::move(days)}};
}
inline Expr months(std::vector<std::uint32_t> ms) {
  return Condition{ConditionType::Month, MonthCondition{std::move(ms)}};
}
inline Expr weeks(std::vector<std::uint32_t> ws) {
  return Condition{ConditionType::WeekOfYear, WeekOfYearCondition{std::move(ws)}};
}
inline Expr limit(std::uint32_t minutes) {
  return Condition{ConditionType::LimitReached, LimitCondition{minutes}};
}
inline Expr productive(std::uint32_t minutes) {
  return Condition{ConditionType::ProductiveTimeReached, ProductiveTimeCondition{minutes}};
}
inline Expr place(std::string id, std::string blob = {},
                  WhereUnsensable where = WhereUnsensable::KeepBlocking) {
  return Condition{ConditionType::Geofence,
                   GeofenceCondition{std::move(id), "leader", std::move(blob), where}};
}
inline Expr network(std::vector<std::string> hashes) {
  return Condition{ConditionType::OnNetwork, OnNetworkCondition{"home", std::move(hashes)}};
}

}  // namespace vantrel_core::testing
