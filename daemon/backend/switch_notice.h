// The terminal's line for a profile that switched: on or off, and whether it blocks now or waits for
// its conditions. The enforcement planner says it after the compilation that saw the change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/backend/activity/profile_activity.h"

namespace vantrel_daemon_backend::switch_notice {

using profile_activity::ProfileState;

// The line for a move from `before` (none: the profile is seen for the first time, at the start or as
// it is made) to `now`; none when nothing worth a line changed (an off profile first seen, or the same
// state). `off_until_unix`: the end of a break the profile is off for, when it is.
std::optional<std::string> switch_line(const std::string& name, std::optional<ProfileState> before,
                                       ProfileState now, std::optional<std::uint64_t> off_until_unix);

}  // namespace vantrel_daemon_backend::switch_notice
