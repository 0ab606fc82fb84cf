// The proof that an issued code was typed in full, and what it may pay for. A completed attempt pays for
// exactly one action on the profile it was issued for, and only while the lock still asks for the same code:
// a code typed for a lock that has since been made longer or slower pays for nothing.
#pragma once

#include <cstdint>
#include <string>

#include "core/domain.h"

namespace vantrel_core::unlock_attempt {

// Numbers are the core's; the wire numbers them one higher (0 is "unspecified" there).
enum class AttemptPurpose : std::uint8_t {
  Unlock = 0,   // turn the profile off
  Break = 1,    // a break bought with the break code
  Restock = 2,  // refill the emergency breaks
  Edit = 3,     // one edit of the locked profile
};

struct CompletedAttempt {
  std::string profile_id;
  // The lock's emergency restock generation when the attempt was begun.
  std::uint64_t restock_generation = 0;
  // The shape the code was issued for.
  domain::CodeShape shape;
  AttemptPurpose purpose = AttemptPurpose::Unlock;

  bool operator==(const CompletedAttempt&) const = default;

  // True when this attempt pays for `purpose` on `profile` as the profile stands now.
  bool pays_for(AttemptPurpose purpose, const domain::Profile& profile) const;
};

// The code shape a purpose is typed with on a code lock: the break code for a break, the unlock code
// otherwise.
const domain::CodeShape& shape_for(const domain::CodeLock& lock, AttemptPurpose purpose);

// A stock can be spent or refilled only when it holds breaks of 1 minute to 2 hours each; any other stock is
// treated as no stock at all.
bool emergency_stock_usable(const domain::CodeLockEmergency& stock);

}  // namespace vantrel_core::unlock_attempt
