#include "core/locks/paid_edit.h"

#include "core/json_form.h"
#include "core/locks/lock_breaks.h"
#include "core/locks/lock_kinds.h"
#include "core/locks/lock_policy.h"
#include "shared/runtime/hex.h"
#include "shared/runtime/strict_json.h"

namespace vantrel_core::paid_edit {

void EditPasses::expire(std::uint64_t now) {
  std::erase_if(passes_, [now](const auto& entry) { return entry.second.expires_at_unix <= now; });
}

void EditPasses::issue(const domain::Profile& profile, std::uint64_t now) {
  expire(now);
  passes_.insert_or_assign(
      profile.id, EditPass{profile.lock, saturating_add(now, kPassSeconds), now, lock_digest(profile.lock)});
}

bool EditPasses::lifts(const domain::Profile& current, const domain::Profile& proposed,
                       std::uint64_t now) const {
  auto it = passes_.find(current.id);
  if (it == passes_.end() || now >= it->second.expires_at_unix) return false;
  // A lock that changed in any way since the payment voids the pass.
  if (it->second.lock != current.lock) return false;
  if (proposed.enabled && lock_kinds::is_unrecognised(proposed.lock)) return false;
  domain::Profile off = current;
  off.enabled = false;
  if (!lock_policy::lock_binds(off.lock)) return true;
  // A running session keeps its own restriction; since the copy is off, keeping the profile on fails it.
  if (lock_policy::profile_session_running(off, now))
    return lock_policy::locked_profile_update_allowed_by_refinement(off, proposed);
  return true;
}

void EditPasses::saved(const domain::Profile& profile, std::uint64_t now) {
  expire(now);
  auto it = passes_.find(profile.id);
  if (it != passes_.end()) it->second.lock = profile.lock;
}

void EditPasses::cancel_profile(std::string_view profile_id) {
  passes_.erase(std::string(profile_id));
}

const EditPass* EditPasses::find(std::string_view profile_id) const {
  auto it = passes_.find(std::string(profile_id));
  return it == passes_.end() ? nullptr : &it->second;
}

std::string lock_digest(const std::optional<domain::LockType>& lock) {
  const auto bare = lock_policy::lock_without_host_state(lock);
  const std::string form = bare ? vantrel_runtime::dump_json(json_form::lock_to_json(*bare)) : "null";
  return vantrel_runtime::sha256_hex(form);
}

domain::LockPayment turn_off_payment(std::string profile_id, const std::optional<domain::LockType>& lock,
                                     std::string means, std::uint64_t now) {
  return domain::LockPayment{
      domain::PaidFor::TurnOff, std::move(means),     now, saturating_add(now, kTurnOffPaymentSeconds),
      lock_digest(lock),        std::move(profile_id)};
}

domain::LockPayment edit_payment(std::string profile_id, const EditPass& pass) {
  return domain::LockPayment{domain::PaidFor::Edit, "edit_pass",           pass.issued_at_unix,
                             pass.expires_at_unix,  pass.paid_lock_digest, std::move(profile_id)};
}

namespace {
// No longer than a pass, and not ending before it starts.
bool well_formed(const domain::LockPayment& payment) {
  return payment.valid_until_unix >= payment.paid_at_unix &&
         payment.valid_until_unix - payment.paid_at_unix <= kPassSeconds;
}
}  // namespace

bool payment_window_open(const domain::LockPayment& payment, std::uint64_t now) {
  // Stamped at most the allowed skew ahead, and taken to close that much early: counted from when it
  // is first seen here, the window never reaches more than a pass's 15 minutes on this clock.
  return well_formed(payment) && payment.paid_at_unix <= saturating_add(now, kPaymentClockSkewSeconds) &&
         saturating_add(now, kPaymentClockSkewSeconds) < payment.valid_until_unix;
}

bool payment_window_closed(const domain::LockPayment& payment, std::uint64_t now) {
  return well_formed(payment) && !payment_window_open(payment, now);
}

bool payment_covers(const domain::Profile& local, const domain::Profile& pulled,
                    const domain::LockPayment& payment) {
  if (payment.profile_id.empty() || payment.profile_id != local.id || pulled.id != local.id) return false;
  switch (payment.paid_for) {
    case domain::PaidFor::Edit:
      if (local.enabled && !pulled.enabled) return false;
      return !lock_policy::lock_binds(local.lock) || lock_policy::lock_binds(pulled.lock);
    case domain::PaidFor::TurnOff:
      return !(local.lock_payment && *local.lock_payment == payment);
  }
  return false;
}

bool payment_names_lock(const domain::Profile& local, const domain::LockPayment& payment) {
  if (payment.lock_digest == lock_digest(local.lock)) return true;
  const auto& own = local.lock_payment;
  return own && own->paid_for == payment.paid_for && own->paid_at_unix == payment.paid_at_unix &&
         own->valid_until_unix == payment.valid_until_unix && own->lock_digest == payment.lock_digest;
}

}  // namespace vantrel_core::paid_edit
