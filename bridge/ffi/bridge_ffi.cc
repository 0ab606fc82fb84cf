// The native half of the bridge client's C boundary.
#include "bridge/ffi/bridge_ffi.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "bridge/core/session.h"
#include "bridge/ffi/overrides.h"
#include "bridge/frames/bridge_log.h"
#include "shared/runtime/runtime.h"
#include "shared/types/telemetry/log.h"

namespace {

namespace session = vantrel_browser_bridge_core::session;
namespace bl = vantrel_bridge_frames::bridge_log;
constexpr std::string_view kTarget = "vantrel_bridge_ffi";
// How long the last release waits for the session to end before the runtime drops it.
constexpr auto kSessionEndWait = std::chrono::seconds(5);

// A failure inside the boundary is a broken invariant: nothing may unwind into the host's runtime.
[[noreturn]] void broken(const char* where) noexcept {
  std::fprintf(stderr, "vantrel_bridge_ffi: fatal failure in %s\n", where);
  std::abort();
}

template <class F>
auto guarded(const char* where, F&& f) noexcept {
  try {
    return f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantrel_bridge_ffi: %s\n", e.what());
    broken(where);
  } catch (...) {
    broken(where);
  }
}

std::optional<std::string_view> optional_text(const char* data, size_t len) {
  if (!data) return std::nullopt;
  return std::string_view(data, len);
}

// The session's delegate: hands everything on to the host's listener, and lets go of it when the
// session lets go of the delegate.
class ListenerDelegate final : public session::BridgeDelegate {
 public:
  explicit ListenerDelegate(VantrelBridgeListener listener) : listener_(listener) {}
  ~ListenerDelegate() override {
    if (listener_.release) listener_.release(listener_.context);
  }
  void on_frame_json(std::string frame) override {
    VLOG_TRACE(kTarget, "delivering daemon frame to Safari appex",
               {"subsystem", bl::text(bl::Subsystem::Bridge)}, {"peer_browser", "safari"},
               {"direction", bl::text(bl::Direction::D2a)}, {"event", bl::text(bl::Event::FrameRecv)},
               {"frame_bytes", frame.size()});
    if (listener_.on_frame) listener_.on_frame(listener_.context, frame.data(), frame.size());
  }
  void on_connection_state(bool connected) override {
    VLOG_INFO(kTarget, "Safari appex bridge connection state changed",
              {"subsystem", bl::text(bl::Subsystem::Bridge)}, {"peer_browser", "safari"},
              {"direction", bl::text(bl::Direction::D2a)},
              {"event", bl::text(connected ? bl::Event::SessionOpen : bl::Event::SessionClose)},
              {"connected", connected});
    if (listener_.on_state) listener_.on_state(listener_.context, connected);
  }

 private:
  VantrelBridgeListener listener_;
};

}  // namespace

struct VantrelBridgeHandle {
  std::atomic<std::uint64_t> refs{1};
  std::unique_ptr<vantrel_runtime::Runtime> runtime;
  std::optional<session::BridgeSession> session;
};

namespace {

// The end of a handle: the session is asked to end and given a moment to let go of the listener, then
// the runtime stops (dropping whatever is left of the session task), then the session's state goes.
void destroy(VantrelBridgeHandle* h) {
  h->session->shutdown();
  auto deadline = std::chrono::steady_clock::now() + kSessionEndWait;
  while (!h->session->finished() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  h->runtime->shutdown();
  h->runtime.reset();
  h->session.reset();
  delete h;
}

}  // namespace

extern "C" {

const char* vantrel_bridge_ffi_contract(void) {
  return VANTREL_BRIDGE_FFI_CONTRACT;
}

VantrelBridgeHandle* vantrel_bridge_handle_new(const char* endpoint, size_t endpoint_len, const char* token,
                                               size_t token_len, VantrelBridgeListener listener) {
  return guarded("vantrel_bridge_handle_new", [&]() -> VantrelBridgeHandle* {
    auto delegate = std::make_shared<ListenerDelegate>(listener);
    auto handle = std::make_unique<VantrelBridgeHandle>();
    try {
      handle->runtime = std::make_unique<vantrel_runtime::Runtime>(
          vantrel_runtime::RuntimeOptions{.name = "bridge", .worker_threads = 1, .blocking_threads = 1});
    } catch (const std::exception& e) {
      VLOG_ERROR(kTarget, "could not start the bridge runtime",
                 {"subsystem", bl::text(bl::Subsystem::Bridge)}, {"peer_browser", "safari"},
                 {"direction", bl::text(bl::Direction::Internal)},
                 {"event", bl::text(bl::Event::SessionOpen)}, {"error", e.what()});
      return nullptr;  // the delegate goes with this scope and releases the listener
    }
    auto config = session::BridgeConfig::from_env();
    vantrel_bridge_ffi::overrides::apply(config, optional_text(endpoint, endpoint_len),
                                         optional_text(token, token_len));
    VLOG_INFO(kTarget, "starting Safari appex bridge session", {"subsystem", bl::text(bl::Subsystem::Bridge)},
              {"peer_browser", "safari"}, {"direction", bl::text(bl::Direction::A2d)},
              {"event", bl::text(bl::Event::SessionOpen)}, {"endpoint", config.endpoint});
    handle->session.emplace(
        session::BridgeSession::start(handle->runtime->executor(), std::move(config), std::move(delegate)));
    return handle.release();
  });
}

void vantrel_bridge_handle_retain(VantrelBridgeHandle* handle) {
  if (!handle) broken("vantrel_bridge_handle_retain");
  handle->refs.fetch_add(1, std::memory_order_relaxed);
}

void vantrel_bridge_handle_release(VantrelBridgeHandle* handle) {
  if (!handle) return;
  guarded("vantrel_bridge_handle_release", [&] {
    if (handle->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // The last reference may be let go from a listener callback, on the worker thread the runtime
    // would have to join: the handle then ends on a thread of its own.
    if (handle->runtime->on_runtime_thread()) {
      std::thread([handle] { guarded("vantrel_bridge_handle_release", [&] { destroy(handle); }); }).detach();
    } else {
      destroy(handle);
    }
  });
}

void vantrel_bridge_handle_send_json(VantrelBridgeHandle* handle, const char* frame, size_t frame_len) {
  if (!handle || (!frame && frame_len)) broken("vantrel_bridge_handle_send_json");
  guarded("vantrel_bridge_handle_send_json", [&] {
    VLOG_TRACE(kTarget, "Safari appex queued frame toward daemon",
               {"subsystem", bl::text(bl::Subsystem::Bridge)}, {"peer_browser", "safari"},
               {"direction", bl::text(bl::Direction::A2d)}, {"event", bl::text(bl::Event::FrameSend)},
               {"frame_bytes", frame_len});
    handle->session->send_json(std::string_view(frame ? frame : "", frame_len));
  });
}

bool vantrel_bridge_handle_is_connected(VantrelBridgeHandle* handle) {
  if (!handle) broken("vantrel_bridge_handle_is_connected");
  return handle->session->connected();
}

void vantrel_bridge_handle_clear_snapshot(VantrelBridgeHandle* handle) {
  if (!handle) broken("vantrel_bridge_handle_clear_snapshot");
  guarded("vantrel_bridge_handle_clear_snapshot", [&] { handle->session->clear_snapshot(); });
}

void vantrel_bridge_handle_replay_snapshot(VantrelBridgeHandle* handle) {
  if (!handle) broken("vantrel_bridge_handle_replay_snapshot");
  guarded("vantrel_bridge_handle_replay_snapshot", [&] { handle->session->replay_snapshot(); });
}

void vantrel_bridge_handle_shutdown(VantrelBridgeHandle* handle) {
  if (!handle) broken("vantrel_bridge_handle_shutdown");
  guarded("vantrel_bridge_handle_shutdown", [&] {
    VLOG_INFO(kTarget, "Safari appex bridge shutdown requested",
              {"subsystem", bl::text(bl::Subsystem::Bridge)}, {"peer_browser", "safari"},
              {"direction", bl::text(bl::Direction::A2d)}, {"event", bl::text(bl::Event::SessionClose)});
    handle->session->shutdown();
  });
}

}  // extern "C"
