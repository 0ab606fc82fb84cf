// The activity history's document read without the tree, for the start-up's read of a large history:
// a text this returns a state for is one the tree's reader (ProfileActivityLog::decode_through_tree)
// accepts, to an equal state. It gives up (nullopt) on whatever it does not read to exactly that (any
// fault, an unknown key, a null where a field has a default, a version other than the first two);
// the caller then reads the text through the tree.
#pragma once

#include <optional>
#include <string_view>

#include "daemon/backend/activity/profile_activity.h"

namespace vantrel_daemon_backend::profile_activity {

std::optional<Persisted> persisted_from_text(std::string_view text);

}  // namespace vantrel_daemon_backend::profile_activity
