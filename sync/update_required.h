// vantrel_sync::update_required: reading the cloud's "this client is too old" refusal back out of an
// error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel_sync::update_required {

inline constexpr std::string_view kMarker = "__VANTREL_UPDATE_REQUIRED__";

// Whether the text carries the marker anywhere.
bool is_update_required_error(std::string_view text);

// The server's message after the first marker: leading ": " repetitions stripped, everything up to and
// including the next ": " dropped (the method name), trimmed; possibly empty. Nothing without a marker.
std::optional<std::string> update_required_message(std::string_view text);

}  // namespace vantrel_sync::update_required
