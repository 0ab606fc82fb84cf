// The Safari handler's one connection to the daemon and its mailbox for the extension's scripts.
// Every daemon frame is queued (at most 512 frames and 8 MiB of text, the oldest dropped first) and
// handed out by long polls ("waitForFrames"): a poll that finds frames is answered at once with a
// batch of at most 800000 bytes (the first frame always fits); one that finds none waits for a
// frame, a change of connection state, or its 25 s deadline on the bridge's clock.
//
// The client is the native bridge session behind the C boundary, started on first need and never
// replaced or shut down.
//
// Thread-safe. The lock is never held while a context is completed, the client is called, the rules
// cache is fed or the state observer runs.
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "safari_extension/bridge_handle.h"
#include "safari_extension/extension_context.h"
#include "safari_extension/rules_cache.h"
#include "shared/runtime/clock.h"

namespace vantrel_safari_extension::daemon_bridge {

inline constexpr std::size_t kQueueFrames = 512;
inline constexpr std::size_t kQueueBytes = 8u * 1024 * 1024;
inline constexpr std::size_t kBatchBytes = 800000;
inline constexpr auto kWaiterDeadline = std::chrono::seconds(25);

// What the client is started with: both absent in the handler (the configured endpoint and the token
// file); tests point it elsewhere.
struct ClientStart {
  std::optional<std::string> endpoint;
  std::optional<std::string> token;
};

class DaemonBridge : public std::enable_shared_from_this<DaemonBridge> {
 public:
  // Poll deadlines run on `executor` and `clock`.
  static std::shared_ptr<DaemonBridge> create(asio::any_io_executor executor, vantrel_runtime::Clock& clock,
                                              ClientStart start,
                                              std::shared_ptr<rules_cache::RulesCache> cache);

  // Told of every connection change after the bridge has handled it (the health reports).
  void set_state_observer(std::function<void(bool connected)> observer);

  nlohmann::json ensure_started();
  nlohmann::json send(std::string_view message);
  nlohmann::json status();
  void wait_for_frames(extension_context::ContextPtr context);
  void replay_rules();
  void clear_rules();
  bool connected();
  rules_cache::RulesCache& cache() { return *cache_; }

  // What the client tells the bridge (public for the client's delegate and for tests).
  void handle_frame(std::string text);
  void handle_state(bool connected);

 private:
  DaemonBridge(asio::any_io_executor executor, vantrel_runtime::Clock& clock, ClientStart start,
               std::shared_ptr<rules_cache::RulesCache> cache);
  // The client, started when absent; `existed` tells whether it was there before.
  std::optional<bridge_handle::BridgeHandle> start_client(bool* existed = nullptr);
  std::optional<bridge_handle::BridgeHandle> client();
  void enqueue_locked(std::string text);
  std::vector<std::string> dequeue_batch_locked();
  void flush_waiters(bool force);
  void expire_waiter(std::uint64_t id);

  asio::any_io_executor executor_;
  vantrel_runtime::Clock& clock_;
  ClientStart start_;
  std::shared_ptr<rules_cache::RulesCache> cache_;

  std::mutex mutex_;
  std::optional<bridge_handle::BridgeHandle> client_;
  std::function<void(bool)> state_observer_;
  bool connected_ = false;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  std::deque<std::pair<std::uint64_t, extension_context::ContextPtr>> waiters_;
  std::uint64_t next_waiter_id_ = 0;
};

}  // namespace vantrel_safari_extension::daemon_bridge
