#include "daemon/backend/locks/lock_policy.h"

#include <algorithm>
#include <chrono>

#include "core/locks/lock_validation.h"
#include "core/locks/password_hash.h"

namespace vantrel_daemon_backend::lock_policy {

namespace core = vantrel_core::lock_policy;
using namespace vantrel_core::domain;

namespace {

vantrel_runtime::Result<void> reported(const core::LockCheck& check) {
  if (check) return {};
  if (check.error().kind == core::CoreLockError::EmptyPassword)
    return vantrel_runtime::fail("Password lock requires a non-empty password", kInvalidArgument);
  return vantrel_runtime::fail(check.error().message(), kInvalidArgument);
}

}  // namespace

vantrel_runtime::Result<void> validate_profile_lock(const std::optional<LockType>& lock) {
  return reported(core::validate_profile_lock(lock));
}

vantrel_runtime::Result<void> validate_authored_lock(const std::optional<LockType>& lock) {
  return reported(core::validate_authored_lock(lock));
}

vantrel_runtime::Result<void> keep_password_hashed(std::optional<LockType>& lock) {
  namespace ph = vantrel_core::password_hash;
  auto* p = lock ? std::get_if<PasswordLock>(&*lock) : nullptr;
  if (p == nullptr) return {};
  switch (ph::password_form(p->password)) {
    case ph::PasswordForm::Hash:
      return {};
    case ph::PasswordForm::UnusableHash:
      return vantrel_runtime::fail(std::string(ph::kUnusableHash), kInvalidArgument);
    case ph::PasswordForm::Clear:
      break;
  }
  auto hash = ph::hash_password(p->password);
  if (!hash) return vantrel_runtime::fail(hash.error().message, vantrel_runtime::ErrorCode::Internal);
  std::fill(p->password.begin(), p->password.end(), '\0');
  p->password = std::move(*hash);
  return {};
}

vantrel_runtime::Result<void> validate_authored_end_date(const std::optional<LockType>& stored,
                                                         const std::optional<LockType>& candidate,
                                                         std::uint64_t now_unix) {
  const auto check = core::validate_authored_end_date(stored, candidate, now_unix);
  if (check) return {};
  return vantrel_runtime::fail("the end date must be in the future", kInvalidArgument);
}

vantrel_runtime::Result<void> validate_authored_end_date(const std::optional<LockType>& stored,
                                                         const std::optional<LockType>& candidate) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return validate_authored_end_date(stored, candidate, secs < 0 ? 0 : static_cast<std::uint64_t>(secs));
}

Expr default_always_active_activation() {
  Condition leaf;
  leaf.type = ConditionType::InTimeWindow;
  leaf.config = TimeWindowCondition{"00:00", "23:59"};
  return Expr(std::move(leaf));
}

}  // namespace vantrel_daemon_backend::lock_policy
