// The request entry of the Safari handler: each native message from the extension's scripts is
// routed by its "type" and "action" and answered with exactly one reply, {"ok": true, ...} or
// {"ok": false, "error": ...}. Every action but the long poll is answered at once.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "safari_extension/daemon_bridge.h"
#include "safari_extension/extension_context.h"
#include "safari_extension/private_browsing.h"

namespace vantrel_safari_extension::router {

class NativeMessageRouter {
 public:
  // Also ties the health reports to the bridge's connection changes.
  NativeMessageRouter(std::shared_ptr<daemon_bridge::DaemonBridge> bridge,
                      std::shared_ptr<private_browsing::IncognitoAccess> access,
                      std::shared_ptr<private_browsing::SafariHealthPublisher> health);

  // One request: the long poll parks the context with the bridge; everything else completes it now.
  // Every request schedules one health evaluation.
  void begin_request(extension_context::ContextPtr context);
  nlohmann::json handle(const std::optional<nlohmann::json>& message);

 private:
  std::shared_ptr<daemon_bridge::DaemonBridge> bridge_;
  std::shared_ptr<private_browsing::IncognitoAccess> access_;
  std::shared_ptr<private_browsing::SafariHealthPublisher> health_;
};

}  // namespace vantrel_safari_extension::router
