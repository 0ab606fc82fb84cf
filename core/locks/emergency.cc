#include "core/locks/emergency.h"

#include <algorithm>
#include <set>

#include "core/locks/lock_breaks.h"
#include "core/locks/lock_kinds.h"
#include "core/locks/lock_policy.h"
#include "core/locks/lock_validation.h"
#include "core/locks/random_draw.h"
#include "shared/runtime/try.h"

namespace vantrel_core::emergency {
namespace {

// The stock of a lock that can carry emergency breaks: a code lock, or a hold lock that binds.
const domain::CodeLockEmergency* stock_of(const std::optional<domain::LockType>& lock) {
  if (const auto* c = lock_kinds::code(lock)) return &c->emergency;
  if (const auto* h = lock_kinds::hold(lock); h != nullptr && lock_policy::lock_binds(lock))
    return &h->emergency;
  return nullptr;
}
domain::CodeLockEmergency* stock_of(std::optional<domain::LockType>& lock) {
  return const_cast<domain::CodeLockEmergency*>(stock_of(std::as_const(lock)));
}

std::optional<RestockOutcome> refill(domain::CodeLockEmergency& stock, std::uint64_t begun_generation) {
  std::uint64_t g = saturating_add(begun_generation, 1);
  bool refilled = false;
  // A refill this attempt could buy that already happened (here or on another device) buys nothing more.
  if (stock.restock_generation < g) {
    stock.spent_ids.clear();
    stock.restock_generation = g;
    refilled = true;
  }
  return RestockOutcome{stock.restock_generation, remaining(stock), refilled};
}

}  // namespace

std::uint32_t remaining(const domain::CodeLockEmergency& stock) {
  std::set<std::string_view> distinct(stock.spent_ids.begin(), stock.spent_ids.end());
  return distinct.size() >= stock.count ? 0 : stock.count - static_cast<std::uint32_t>(distinct.size());
}

void normalize_spent_ids(std::vector<std::string>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() > kMaxSpentIds) ids.resize(kMaxSpentIds);
}

std::vector<std::string> canonical(const std::vector<std::string>& ids) {
  std::vector<std::string> out = ids;
  normalize_spent_ids(out);
  return out;
}

std::expected<std::uint32_t, EmergencyRefusal> plan_emergency_break(const domain::Profile& profile,
                                                                    std::uint64_t now) {
  const domain::CodeLockEmergency* stock = stock_of(profile.lock);
  if (stock == nullptr || !unlock_attempt::emergency_stock_usable(*stock))
    return std::unexpected(EmergencyRefusal::NoEmergencyStock);
  if (lock_policy::commitment_in_force(profile, now))
    return std::unexpected(EmergencyRefusal::CommittedSession);
  if (profile.disabled_until_unix && now < *profile.disabled_until_unix)
    return std::unexpected(EmergencyRefusal::AlreadyOnBreak);
  if (remaining(*stock) == 0) return std::unexpected(EmergencyRefusal::NoneLeft);
  return stock->emergency_seconds;
}

std::expected<EmergencyBreak, EmergencyRefusal> take_emergency_break(domain::Profile& profile,
                                                                     vantrel_core::RandomSource& random,
                                                                     std::uint64_t now) {
  auto length = VANTREL_TRY(plan_emergency_break(profile, now));
  domain::CodeLockEmergency* stock = stock_of(profile.lock);
  EmergencyBreak out;
  out.spent_id = random_draw::hex_id(random);
  stock->spent_ids.push_back(out.spent_id);
  normalize_spent_ids(stock->spent_ids);
  out.remaining = remaining(*stock);
  if (lock_kinds::nonzero(profile.disabled_until_unix) && lock_kinds::code(profile.lock) != nullptr)
    lock_policy::record_break_end(profile, now);
  if (profile.enabled) profile.session.reset();
  profile.disabled_until_unix = saturating_add(now, length);
  out.break_until_unix = *profile.disabled_until_unix;
  return out;
}

std::optional<RestockOutcome> restock_emergency_stock(domain::Profile& profile,
                                                      const unlock_attempt::CompletedAttempt& completed) {
  auto* lock = lock_kinds::code(profile.lock);
  if (lock == nullptr || completed.purpose != unlock_attempt::AttemptPurpose::Restock ||
      completed.profile_id != profile.id || !(completed.shape == lock->unlock_code) ||
      !unlock_attempt::emergency_stock_usable(lock->emergency))
    return std::nullopt;
  return refill(lock->emergency, completed.restock_generation);
}

std::optional<RestockOutcome> restock_hold_emergency_stock(domain::Profile& profile,
                                                           std::uint32_t held_seconds,
                                                           std::uint64_t begun_generation) {
  auto* lock = lock_kinds::hold(profile.lock);
  if (lock == nullptr) return std::nullopt;
  std::uint32_t full_hold = lock_policy::turn_off_hold_seconds(*lock);
  if (full_hold == 0 || !unlock_attempt::emergency_stock_usable(lock->emergency) || held_seconds < full_hold)
    return std::nullopt;
  return refill(lock->emergency, begun_generation);
}

std::pair<std::uint64_t, std::vector<std::string>> merge_emergency_stock(const domain::CodeLockEmergency& a,
                                                                         const domain::CodeLockEmergency& b) {
  if (a.restock_generation == b.restock_generation) {
    std::vector<std::string> both = a.spent_ids;
    both.insert(both.end(), b.spent_ids.begin(), b.spent_ids.end());
    return {a.restock_generation, canonical(both)};
  }
  const auto& winner = a.restock_generation > b.restock_generation ? a : b;
  return {winner.restock_generation, canonical(winner.spent_ids)};
}

void EmergencyRequests::record(std::string_view profile_id, std::string_view request_id,
                               const EmergencyBreak& answered) {
  if (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.push_back(Entry{std::string(profile_id), std::string(request_id), answered});
}

std::optional<EmergencyBreak> EmergencyRequests::replay(std::string_view profile_id,
                                                        std::string_view request_id) const {
  for (const auto& e : entries_)
    if (e.profile_id == profile_id && e.request_id == request_id) return e.answered;
  return std::nullopt;
}

}  // namespace vantrel_core::emergency
