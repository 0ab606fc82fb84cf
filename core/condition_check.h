// The checks an activation condition passes when a user authors it (a profile created or saved
// through the daemon's API), on top of what its conversion already refuses. Stored and synced
// conditions are not judged again here: refusing a tree that was once accepted would turn a stored
// profile into a start in lockdown.
#pragma once

#include "core/domain.h"
#include "shared/runtime/error.h"

namespace vantrel_core::condition_check {

// Refuses, with a text the user sees:
//   - a tree nested deeper than domain::kMaxConditionNesting (domain::condition_too_deep_text());
//   - a time window whose start or end is not a time of day "H:MM" from 00:00 to 23:59 (such a text
//     would silently read as the start or the end of the day), as
//     "time window start \"99:99\" is not a time of day from 00:00 to 23:59" (the value clipped).
vantrel_runtime::Result<void> check_authored(const domain::Expr& condition);

}  // namespace vantrel_core::condition_check
