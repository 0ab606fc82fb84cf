#include "core/locks/password_tries.h"

#include <algorithm>

namespace vantrel_core::password_tries {

std::uint64_t wait_after(std::uint32_t failures) {
  if (failures < kFreeTries) return 0;
  const std::uint32_t doublings = failures - kFreeTries;
  if (doublings >= 10) return kMaxWaitSeconds;  // 2^10 s is already past the cap
  return std::min<std::uint64_t>(std::uint64_t{1} << doublings, kMaxWaitSeconds);
}

std::uint64_t seconds_to_wait(const PasswordTries& tries, std::uint64_t now) {
  const std::uint64_t wait = wait_after(tries.failures);
  const std::uint64_t elapsed = now > tries.last_failure_unix ? now - tries.last_failure_unix : 0;
  return elapsed >= wait ? 0 : wait - elapsed;
}

PasswordTries after_failure(PasswordTries tries, std::uint64_t now) {
  if (tries.failures != UINT32_MAX) ++tries.failures;
  tries.last_failure_unix = now;
  return tries;
}

}  // namespace vantrel_core::password_tries
