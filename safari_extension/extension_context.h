// The platform's request context of one native message from the extension's scripts, behind a small
// layer of ours: the message the scripts sent, and the one reply that completes it. The stdio test
// host implements it over standard input and output exactly as the platform hands requests over.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

namespace vantrel_safari_extension::extension_context {

class ExtensionContext {
 public:
  virtual ~ExtensionContext() = default;
  // The message, or none when the request carried none.
  virtual std::optional<nlohmann::json> message() const = 0;
  // Completes the request with `reply`. Called exactly once per context, from any thread.
  virtual void complete(nlohmann::json reply) = 0;
};

using ContextPtr = std::shared_ptr<ExtensionContext>;

}  // namespace vantrel_safari_extension::extension_context
