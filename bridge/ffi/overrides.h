// The session settings of a new bridge handle: what the environment configures, with the endpoint
// and token the host passed across the boundary put over it.
#pragma once

#include <optional>
#include <string_view>

#include "bridge/core/session.h"

namespace vantrel_bridge_ffi::overrides {

// A present, non-empty endpoint replaces the configured one, as is when it begins with "http" and
// with "http://" in front otherwise; it also leaves the bridge socket unused, so the session goes
// where the host said. A present token (even an empty one) replaces the token file with that text.
void apply(vantrel_browser_bridge_core::session::BridgeConfig& config,
           std::optional<std::string_view> endpoint, std::optional<std::string_view> token);

}  // namespace vantrel_bridge_ffi::overrides
