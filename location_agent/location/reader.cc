#include "location_agent/location/reader.h"

#include <cmath>
#include <limits>

namespace vantrel_location_agent::location {
namespace {

Age saturating_add(Age a, vantrel_runtime::SteadyDuration b) {
  const auto extra = std::chrono::duration_cast<Age>(b);
  if (extra.count() <= 0) return a;
  if (a.count() > std::numeric_limits<Age::rep>::max() - extra.count()) return Age::max();
  return a + extra;
}

}  // namespace

Age age_from_interval(double interval) {
  if (!std::isfinite(interval) || interval > 1.0) return kAgeCap;
  if (interval >= 0.0) return Age{0};
  const double past = -interval;
  if (past >= static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(kAgeCap).count()))
    return kAgeCap;
  return Age{static_cast<Age::rep>(std::llround(past * 1e9))};
}

void Published::publish(Reading reading, vantrel_runtime::SteadyTime now) {
  std::lock_guard lock(mutex_);
  if (const auto* held = std::get_if<Position>(&latest_)) {
    Position advanced = *held;
    advanced.age = saturating_add(held->age, now - stamped_at_);
    const auto* incoming = std::get_if<Position>(&reading);
    const bool keep =
        std::holds_alternative<NoPosition>(reading) || (incoming != nullptr && incoming->age > advanced.age);
    if (keep) reading = advanced;
  }
  latest_ = std::move(reading);
  stamped_at_ = now;
}

Reading Published::read(vantrel_runtime::SteadyTime now) const {
  std::lock_guard lock(mutex_);
  Reading out = latest_;
  if (auto* p = std::get_if<Position>(&out)) p->age = saturating_add(p->age, now - stamped_at_);
  return out;
}

std::optional<Age> Published::age(vantrel_runtime::SteadyTime now) const {
  const Reading r = read(now);
  if (const auto* p = std::get_if<Position>(&r)) return p->age;
  return std::nullopt;
}

RefreshAction RefreshState::refresh_action(vantrel_runtime::SteadyTime now, bool refresh_wanted,
                                           bool precision_wanted, std::optional<Age> age) {
  std::lock_guard lock(mutex_);
  if (!precision_wanted) precise_asked_ = false;
  if (ask_started_) return now - *ask_started_ >= kAskBound ? RefreshAction::Abandon : RefreshAction::Idle;
  if (!age || !refresh_wanted || !delivering_) return RefreshAction::Idle;
  if (precision_wanted && !precise_asked_) return RefreshAction::AskPrecise;
  if (*age >= kStaleAge && (!last_ask_ || now - *last_ask_ >= kStaleAskSpacing))
    return RefreshAction::AskStale;
  return RefreshAction::Idle;
}

void RefreshState::started_ask(RefreshAction action, vantrel_runtime::SteadyTime now) {
  std::lock_guard lock(mutex_);
  ask_started_ = now;
  last_ask_ = now;
  if (action == RefreshAction::AskPrecise) precise_asked_ = true;
}

StreamStep RefreshState::ended_ask() {
  std::lock_guard lock(mutex_);
  const bool was = ask_started_.has_value();
  ask_started_.reset();
  if (!was) return StreamStep::Keep;
  return delivering_ ? StreamStep::Resume : StreamStep::Keep;
}

bool RefreshState::ask_in_flight() const {
  std::lock_guard lock(mutex_);
  return ask_started_.has_value();
}

void RefreshState::set_delivering(bool delivering) {
  std::lock_guard lock(mutex_);
  delivering_ = delivering;
}

bool RefreshState::delivering() const {
  std::lock_guard lock(mutex_);
  return delivering_;
}

}  // namespace vantrel_location_agent::location
