#include "core/locks/completed_attempt.h"

#include "core/locks/lock_kinds.h"

namespace vantrel_core::unlock_attempt {

const domain::CodeShape& shape_for(const domain::CodeLock& lock, AttemptPurpose purpose) {
  return purpose == AttemptPurpose::Break ? lock.breaks.break_code : lock.unlock_code;
}

bool emergency_stock_usable(const domain::CodeLockEmergency& stock) {
  return stock.count != 0 && stock.emergency_seconds >= 60 && stock.emergency_seconds <= 7200;
}

bool CompletedAttempt::pays_for(AttemptPurpose wanted, const domain::Profile& profile) const {
  const domain::CodeLock* lock = lock_kinds::code(profile.lock);
  if (lock == nullptr || wanted != purpose || profile_id != profile.id) return false;
  if (!(shape == shape_for(*lock, wanted))) return false;
  switch (wanted) {
    case AttemptPurpose::Break:
      return lock->breaks.enabled;
    case AttemptPurpose::Restock:
      return emergency_stock_usable(lock->emergency);
    case AttemptPurpose::Unlock:
    case AttemptPurpose::Edit:
      return true;
  }
  return false;
}

}  // namespace vantrel_core::unlock_attempt
