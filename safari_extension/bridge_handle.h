// The Safari handler's side of the bridge client's C boundary: a counted handle on the native bridge
// session and the listener through which it hands back the daemon's frames and connection changes.
// Nothing here knows the session itself; everything goes through bridge/ffi/bridge_ffi.h.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/ffi/bridge_ffi.h"

namespace vantrel_safari_extension::bridge_handle {

// Called on the bridge's worker thread, never on the caller's; must be safe from any thread.
class BridgeListener {
 public:
  virtual ~BridgeListener() = default;
  virtual void on_frame(std::string json) = 0;
  virtual void on_state(bool connected) = 0;
};

// Stops the process unless `native` is the contract this side was built with.
void check_contract(const char* native);

class BridgeHandle {
 public:
  // A running session: `endpoint` and `token` override the configured ones when present (an empty
  // endpoint keeps the configured one). None when the native side could not start its runtime.
  static std::optional<BridgeHandle> create(std::optional<std::string_view> endpoint,
                                            std::optional<std::string_view> token,
                                            std::shared_ptr<BridgeListener> listener);

  BridgeHandle(const BridgeHandle& other);
  BridgeHandle& operator=(const BridgeHandle& other);
  BridgeHandle(BridgeHandle&& other) noexcept;
  BridgeHandle& operator=(BridgeHandle&& other) noexcept;
  ~BridgeHandle();

  void send_json(std::string_view frame) const;
  bool is_connected() const;
  void clear_snapshot() const;
  void replay_snapshot() const;
  void shutdown() const;

 private:
  explicit BridgeHandle(VantrelBridgeHandle* handle) : handle_(handle) {}
  VantrelBridgeHandle* handle_ = nullptr;
};

}  // namespace vantrel_safari_extension::bridge_handle
