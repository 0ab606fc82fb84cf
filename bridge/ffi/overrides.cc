#include "bridge/ffi/overrides.h"

#include <string>

namespace vantrel_bridge_ffi::overrides {

void apply(vantrel_browser_bridge_core::session::BridgeConfig& config,
           std::optional<std::string_view> endpoint, std::optional<std::string_view> token) {
  namespace session = vantrel_browser_bridge_core::session;
  if (endpoint && !endpoint->empty()) {
    config.endpoint =
        endpoint->starts_with("http") ? std::string(*endpoint) : "http://" + std::string(*endpoint);
    config.uds.reset();
  }
  if (token) config.token.value = session::BridgeToken::Given{std::string(*token)};
}

}  // namespace vantrel_bridge_ffi::overrides
