// The pieces of the strict record readers (conversions.cc) that the condition and lock conversions
// share with them.
#pragma once

#include <string_view>

#include "ui/commands/profiles/conversions.h"

namespace vantrel_ui_commands::conversions::record_reading {

// The member `key` of an object; null when `v` is not an object or has none.
const json* member(const json& v, std::string_view key);
// A code lock's record read strictly, its missing fields given their defaults.
Outcome<json> read_code_lock(const json& v);

}  // namespace vantrel_ui_commands::conversions::record_reading
