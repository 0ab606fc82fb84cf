#include "safari_extension/bridge_handle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace vantrel_safari_extension::bridge_handle {

namespace {

void check_once() {
  static std::once_flag once;
  std::call_once(once, [] { check_contract(vantrel_bridge_ffi_contract()); });
}

// What crosses as the listener's context: the host's listener, kept alive until the native side
// releases it.
using Holder = std::shared_ptr<BridgeListener>;

void on_frame(void* context, const char* json, size_t len) {
  (*static_cast<Holder*>(context))->on_frame(std::string(json, len));
}
void on_state(void* context, bool connected) {
  (*static_cast<Holder*>(context))->on_state(connected);
}
void release(void* context) {
  delete static_cast<Holder*>(context);
}

}  // namespace

void check_contract(const char* native) {
  if (native && std::strcmp(native, VANTREL_BRIDGE_FFI_CONTRACT) == 0) return;
  std::fprintf(stderr, "the bridge client's two halves differ: native \"%s\", handler \"%s\"\n",
               native ? native : "(none)", VANTREL_BRIDGE_FFI_CONTRACT);
  std::abort();
}

std::optional<BridgeHandle> BridgeHandle::create(std::optional<std::string_view> endpoint,
                                                 std::optional<std::string_view> token,
                                                 std::shared_ptr<BridgeListener> listener) {
  check_once();
  VantrelBridgeListener l{new Holder(std::move(listener)), on_frame, on_state, release};
  // An absent text crosses as NULL; an empty one as a valid pointer of length 0.
  auto* h = vantrel_bridge_handle_new(
      endpoint ? endpoint->data() ? endpoint->data() : "" : nullptr, endpoint ? endpoint->size() : 0,
      token ? token->data() ? token->data() : "" : nullptr, token ? token->size() : 0, l);
  if (!h) return std::nullopt;
  return BridgeHandle(h);
}

BridgeHandle::BridgeHandle(const BridgeHandle& other) : handle_(other.handle_) {
  if (handle_) vantrel_bridge_handle_retain(handle_);
}
BridgeHandle& BridgeHandle::operator=(const BridgeHandle& other) {
  if (this != &other) {
    if (other.handle_) vantrel_bridge_handle_retain(other.handle_);
    if (handle_) vantrel_bridge_handle_release(handle_);
    handle_ = other.handle_;
  }
  return *this;
}
BridgeHandle::BridgeHandle(BridgeHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
BridgeHandle& BridgeHandle::operator=(BridgeHandle&& other) noexcept {
  if (this != &other) {
    if (handle_) vantrel_bridge_handle_release(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}
BridgeHandle::~BridgeHandle() {
  if (handle_) vantrel_bridge_handle_release(handle_);
}

void BridgeHandle::send_json(std::string_view frame) const {
  vantrel_bridge_handle_send_json(handle_, frame.data(), frame.size());
}
bool BridgeHandle::is_connected() const {
  return vantrel_bridge_handle_is_connected(handle_);
}
void BridgeHandle::clear_snapshot() const {
  vantrel_bridge_handle_clear_snapshot(handle_);
}
void BridgeHandle::replay_snapshot() const {
  vantrel_bridge_handle_replay_snapshot(handle_);
}
void BridgeHandle::shutdown() const {
  vantrel_bridge_handle_shutdown(handle_);
}

}  // namespace vantrel_safari_extension::bridge_handle
