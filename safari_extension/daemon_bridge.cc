#include "safari_extension/daemon_bridge.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "shared/types/telemetry/log.h"

namespace vantrel_safari_extension::daemon_bridge {

namespace {
constexpr std::string_view kTarget = "vantrel_safari_extension::daemon_bridge";
using json = nlohmann::json;

// The client's delegate: forwards to the bridge while it lives.
struct Listener final : vantrel_browser_bridge_core::session::BridgeDelegate {
  std::weak_ptr<DaemonBridge> bridge;
  void on_frame_json(std::string frame) override {
    if (auto b = bridge.lock()) b->handle_frame(std::move(frame));
  }
  void on_connection_state(bool c) override {
    if (auto b = bridge.lock()) b->handle_state(c);
  }
};

json frames_reply(std::vector<std::string> frames, bool connected) {
  return {{"ok", true}, {"frames", std::move(frames)}, {"connected", connected}};
}
}  // namespace

std::shared_ptr<DaemonBridge> DaemonBridge::create(asio::any_io_executor executor,
                                                   vantrel_runtime::Clock& clock,
                                                   vantrel_browser_bridge_core::session::BridgeConfig config,
                                                   std::shared_ptr<rules_cache::RulesCache> cache) {
  return std::shared_ptr<DaemonBridge>(
      new DaemonBridge(std::move(executor), clock, std::move(config), std::move(cache)));
}

DaemonBridge::DaemonBridge(asio::any_io_executor executor, vantrel_runtime::Clock& clock,
                           vantrel_browser_bridge_core::session::BridgeConfig config,
                           std::shared_ptr<rules_cache::RulesCache> cache)
    : executor_(std::move(executor)), clock_(clock), config_(std::move(config)), cache_(std::move(cache)) {}

bool DaemonBridge::start_client() {
  std::lock_guard lock(mutex_);
  if (client_) return true;
  auto listener = std::make_shared<Listener>();
  listener->bridge = weak_from_this();
  client_.emplace(vantrel_browser_bridge_core::session::BridgeSession::start(executor_, config_, listener));
  VLOG_INFO(kTarget, "bridge core started", {"subsystem", "bridge"}, {"direction", "internal"},
            {"peer_browser", "safari"});
  return false;
}

json DaemonBridge::ensure_started() {
  bool existed = start_client();
  bool c;
  {
    std::lock_guard lock(mutex_);
    c = connected_;
    if (existed) client_->replay_snapshot();
  }
  json reply = {{"ok", true}, {"connected", c}};
  if (!c) reply["handshake"] = "pending";
  return reply;
}

json DaemonBridge::send(std::string_view message) {
  start_client();
  {
    std::lock_guard lock(mutex_);
    if (!client_) return {{"ok", false}, {"error", "bridge core unavailable"}};
    client_->send_json(message);
  }
  VLOG_DEBUG(kTarget, "send", {"subsystem", "bridge"}, {"direction", "a2d"}, {"peer_browser", "safari"},
             {"frame_bytes", message.size()});
  return {{"ok", true}};
}

json DaemonBridge::status() {
  std::lock_guard lock(mutex_);
  return {{"ok", true}, {"connected", connected_}, {"queued", static_cast<std::int64_t>(queue_.size())}};
}

bool DaemonBridge::connected() {
  std::lock_guard lock(mutex_);
  return connected_;
}

void DaemonBridge::replay_rules() {
  std::lock_guard lock(mutex_);
  if (client_) client_->replay_snapshot();
}

void DaemonBridge::clear_rules() {
  cache_->clear_all();
  std::lock_guard lock(mutex_);
  if (client_) client_->clear_snapshot();
}

void DaemonBridge::wait_for_frames(extension_context::ContextPtr context) {
  start_client();
  std::unique_lock lock(mutex_);
  if (!queue_.empty()) {
    auto batch = dequeue_batch_locked();
    bool c = connected_;
    lock.unlock();
    context->complete(frames_reply(std::move(batch), c));
    return;
  }
  std::uint64_t id = ++next_waiter_id_;
  waiters_.emplace_back(id, std::move(context));
  lock.unlock();
  std::weak_ptr<DaemonBridge> weak = weak_from_this();
  auto deadline = [](vantrel_runtime::Clock& clock, std::weak_ptr<DaemonBridge> bridge,
                     std::uint64_t waiter) -> asio::awaitable<void> {
    co_await clock.sleep_for(kWaiterDeadline);
    if (auto b = bridge.lock()) b->expire_waiter(waiter);
  };
  asio::co_spawn(executor_, deadline(clock_, std::move(weak), id), asio::detached);
}

void DaemonBridge::expire_waiter(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->first != id) continue;
    auto context = std::move(it->second);
    waiters_.erase(it);
    bool c = connected_;
    lock.unlock();
    context->complete({{"ok", true}, {"frames", json::array()}, {"connected", c}, {"deadline", true}});
    return;
  }
}

void DaemonBridge::enqueue_locked(std::string text) {
  queued_bytes_ += text.size();
  queue_.push_back(std::move(text));
  // Bounded in frames and in bytes alike: scripts that stop polling cost at most this much.
  while (queue_.size() > kQueueFrames || (queued_bytes_ > kQueueBytes && queue_.size() > 1)) {
    queued_bytes_ -= queue_.front().size();
    queue_.pop_front();
  }
}

std::vector<std::string> DaemonBridge::dequeue_batch_locked() {
  std::vector<std::string> batch;
  std::size_t total = 0;
  while (!queue_.empty()) {
    std::size_t n = queue_.front().size();
    if (!batch.empty() && total + n > kBatchBytes) break;
    total += n;
    queued_bytes_ -= n;
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return batch;
}

void DaemonBridge::flush_waiters(bool force) {
  std::unique_lock lock(mutex_);
  if (waiters_.empty() || (!force && queue_.empty())) return;
  auto waiting = std::move(waiters_);
  waiters_.clear();
  auto batch = dequeue_batch_locked();
  bool c = connected_;
  lock.unlock();
  bool first = true;
  for (auto& [id, context] : waiting) {
    (void)id;
    context->complete(first ? frames_reply(std::move(batch), c) : frames_reply({}, c));
    first = false;
  }
}

void DaemonBridge::handle_frame(std::string text) {
  auto derived = cache_->ingest_frame(text);
  std::size_t bytes = text.size();
  {
    std::lock_guard lock(mutex_);
    enqueue_locked(std::move(text));
    if (derived) enqueue_locked(std::move(*derived));
  }
  VLOG_DEBUG(kTarget, "frame", {"subsystem", "bridge"}, {"direction", "d2a"}, {"peer_browser", "safari"},
             {"frame_bytes", bytes});
  flush_waiters(false);
}

void DaemonBridge::handle_state(bool c) {
  // Announce the epoch this handler already holds, so the daemon sends rules only when needed.
  json sync = {{"msgType", "sync"}, {"knownEpoch", cache_->cached_epoch()}, {"browserKey", "safari"}};
  {
    std::lock_guard lock(mutex_);
    connected_ = c;
    if (c && client_) client_->send_json(sync.dump());
  }
  VLOG_INFO(kTarget, "bridge state", {"subsystem", "bridge"}, {"direction", "internal"},
            {"peer_browser", "safari"}, {"connected", c});
  flush_waiters(true);
}

}  // namespace vantrel_safari_extension::daemon_bridge
