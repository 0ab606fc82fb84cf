#include "safari_extension/daemon_bridge.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "shared/types/telemetry/log.h"

namespace vantrel_safari_extension::daemon_bridge {

namespace {
constexpr std::string_view kTarget = "vantrel_safari_extension::daemon_bridge";
using json = nlohmann::json;

// The client's listener: forwards to the bridge while it lives.
struct Listener final : bridge_handle::BridgeListener {
  std::weak_ptr<DaemonBridge> bridge;
  void on_frame(std::string frame) override {
    if (auto b = bridge.lock()) b->handle_frame(std::move(frame));
  }
  void on_state(bool c) override {
    if (auto b = bridge.lock()) b->handle_state(c);
  }
};

json frames_reply(std::vector<std::string> frames, bool connected) {
  return {{"ok", true}, {"frames", std::move(frames)}, {"connected", connected}};
}
}  // namespace

std::shared_ptr<DaemonBridge> DaemonBridge::create(asio::any_io_executor executor,
                                                   vantrel_runtime::Clock& clock, ClientStart start,
                                                   std::shared_ptr<rules_cache::RulesCache> cache) {
  return std::shared_ptr<DaemonBridge>(
      new DaemonBridge(std::move(executor), clock, std::move(start), std::move(cache)));
}

DaemonBridge::DaemonBridge(asio::any_io_executor executor, vantrel_runtime::Clock& clock, ClientStart start,
                           std::shared_ptr<rules_cache::RulesCache> cache)
    : executor_(std::move(executor)), clock_(clock), start_(std::move(start)), cache_(std::move(cache)) {}

void DaemonBridge::set_state_observer(std::function<void(bool)> observer) {
  std::lock_guard lock(mutex_);
  state_observer_ = std::move(observer);
}

std::optional<bridge_handle::BridgeHandle> DaemonBridge::start_client(bool* existed) {
  std::lock_guard lock(mutex_);
  if (existed) *existed = client_.has_value();
  if (client_) return client_;
  auto listener = std::make_shared<Listener>();
  listener->bridge = weak_from_this();
  // Started under the lock so two first requests start one client; construction only starts the
  // client's own thread and returns, and its callbacks come on that thread, which takes this lock
  // only after it is released.
  client_ = bridge_handle::BridgeHandle::create(start_.endpoint, start_.token, std::move(listener));
  if (client_) {
    VLOG_INFO(kTarget, "bridge core started", {"subsystem", "bridge"}, {"direction", "internal"},
              {"peer_browser", "safari"});
  } else {
    VLOG_ERROR(kTarget, "bridge core could not start", {"subsystem", "bridge"}, {"direction", "internal"},
               {"peer_browser", "safari"}, {"event", "transport_error"});
  }
  return client_;
}

std::optional<bridge_handle::BridgeHandle> DaemonBridge::client() {
  std::lock_guard lock(mutex_);
  return client_;
}

json DaemonBridge::ensure_started() {
  bool existed = false;
  auto handle = start_client(&existed);
  bool c = connected();
  if (existed && handle) handle->replay_snapshot();
  json reply = {{"ok", true}, {"connected", c}};
  if (!c) reply["handshake"] = "pending";
  return reply;
}

json DaemonBridge::send(std::string_view message) {
  auto handle = start_client();
  if (!handle) return {{"ok", false}, {"error", "bridge core unavailable"}};
  handle->send_json(message);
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
  if (auto handle = client()) handle->replay_snapshot();
}

void DaemonBridge::clear_rules() {
  cache_->clear_all();
  if (auto handle = client()) handle->clear_snapshot();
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
  std::optional<bridge_handle::BridgeHandle> handle;
  std::function<void(bool)> observer;
  {
    std::lock_guard lock(mutex_);
    connected_ = c;
    handle = client_;
    observer = state_observer_;
  }
  VLOG_INFO(kTarget, c ? "bridge state connected=true" : "bridge state connected=false",
            {"subsystem", "bridge"}, {"direction", "internal"}, {"peer_browser", "safari"}, {"connected", c});
  if (c && handle) {
    // Announce the epoch this handler already holds, so the daemon sends rules only when needed.
    json sync = {{"msgType", "sync"}, {"knownEpoch", cache_->cached_epoch()}, {"browserKey", "safari"}};
    handle->send_json(sync.dump());
  }
  if (observer) observer(c);
  flush_waiters(true);
}

}  // namespace vantrel_safari_extension::daemon_bridge
