// The JSON text form of a profile's lock as the desktop application hands it to its profile commands.
#pragma once

#include <google/protobuf/message.h>

#include <string_view>

#include "shared/runtime/error.h"

namespace vantrel_types::text_form {

// Reads the JSON text of a `Lock` by the lock messages' own rules: keys in any order, unknown keys
// skipped, a key given twice refused, every field that is not optional required, a message also as
// the array of its values in key order, and the lock type as {"type", "value"} in either order or as
// [type, value]. `lock` is cleared first, and again on a failure, whose text names the fault as the
// JSON reader gives it.
vantrel_runtime::Result<void> lock_from_json_text(std::string_view text, google::protobuf::Message& lock);

}  // namespace vantrel_types::text_form
