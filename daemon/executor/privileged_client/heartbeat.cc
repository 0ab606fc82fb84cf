// The liveness heartbeat, the lock state and the re-statement to a new helper instance.
#include <algorithm>
#include <vector>

#include "daemon/executor/privileged_client/client.h"
#include "privileged.pb.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_executor::privileged_client {

namespace pb = vantrel_daemon_protobuf;
namespace glue = telemetry_glue;

bool PrivilegedClient::set_lock_held(bool held) {
  if (!lock_.swap(held)) return false;
  if (auto* tasks = tasks_.load()) {
    tasks->spawn("LockHeldPing", lock_held_ping());
  } else {
    VLOG_WARN(kTarget, "privileged helper LockHeldPing: no asynchronous runtime is running; push skipped",
              {"op", "LockHeldPing"});
  }
  return true;
}

std::shared_ptr<std::atomic<bool>> PrivilegedClient::heartbeat_now() {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto beat = [](PrivilegedClient* self, std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
    auto beaten = co_await self->heartbeat();
    done->store(true);
    if (!beaten)
      VLOG_DEBUG(kTarget, "privileged helper heartbeat ping failed: " + beaten.error().message(),
                 {"error", beaten.error().message()});
  };
  if (auto* tasks = tasks_.load()) tasks->spawn("StartupHeartbeat", beat(this, done));
  return done;
}

asio::awaitable<void> PrivilegedClient::lock_held_ping() {
  auto done = co_await heartbeat();
  if (!done)
    VLOG_WARN(kTarget, "privileged helper LockHeldPing: " + done.error().message(), {"op", "LockHeldPing"},
              {"error", done.error().message()});
}

void PrivilegedClient::spawn_daemon_liveness_heartbeat(vantrel_runtime::Clock& clock,
                                                       std::chrono::milliseconds period,
                                                       std::chrono::milliseconds look) {
  auto* tasks = tasks_.load();
  if (!tasks) {
    VLOG_WARN(kTarget,
              "privileged helper DaemonLivenessHeartbeat: no asynchronous runtime is running; push skipped",
              {"op", "DaemonLivenessHeartbeat"});
    return;
  }
  tasks->spawn("DaemonLivenessHeartbeat", heartbeat_loop(&clock, period, look));
}

asio::awaitable<void> PrivilegedClient::heartbeat_loop(vantrel_runtime::Clock* clock,
                                                       std::chrono::milliseconds period,
                                                       std::chrono::milliseconds look) {
  if (look <= std::chrono::milliseconds::zero()) look = period;
  for (;;) {
    // Between beats the channel is looked at: a connection that went (the helper ended), none at all
    // (the last call failed) or a new one (a push reconnected, perhaps to a helper started again) is a
    // reason to ping now, which finds a new instance at once.
    const auto beat_at = clock->now_steady() + period;
    const std::uint64_t connected = channel_.connects();
    for (;;) {
      const auto now = clock->now_steady();
      if (now >= beat_at) break;
      co_await clock->sleep_until(std::min(beat_at, now + look));
      if (clock->now_steady() < beat_at && (!channel_.ready() || channel_.connects() != connected)) break;
    }
    auto done = co_await heartbeat();
    if (!done)
      VLOG_DEBUG(kTarget, "privileged helper heartbeat ping failed: " + done.error().message(),
                 {"error", done.error().message()});
  }
}

asio::awaitable<HelperResult<std::string>> PrivilegedClient::ping_for_instance_id() {
  co_return co_await ping_for_instance_id([this] { return lock_.held(); });
}

asio::awaitable<HelperResult<std::string>> PrivilegedClient::ping_for_instance_id(
    std::function<bool()> lock_held) {
  auto connection = co_await channel_.get();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  pb::PingPrivilegedResponse response;
  grpc::Status status;
  {
    // Held from before the state is read until the answer is handled, forgetting included.
    auto turn = co_await lock_.next_ping_turn();
    pb::PingPrivilegedRequest request;
    const bool held = lock_held();
    request.set_lock_held(held);
    request.set_data_folder(own_data_folder());
    status = co_await unary(*connection, path("Ping"), request, response);
    auto replied = co_await channel_.reply("Ping", status);
    if (!replied) co_return std::unexpected(std::move(replied.error()));
    // The helper's clock, which its user cannot move, with the boot clock to carry it forward on.
    if (response.unix_ms() > 0 && response.unix_ms() <= static_cast<std::uint64_t>(INT64_MAX)) {
      if (auto at = boot_clock_.read()) {
        std::lock_guard lock(clock_mutex_);
        helper_clock_ = ClockReading{static_cast<std::int64_t>(response.unix_ms()), std::move(*at)};
      }
    }
    {
      auto fault = response.has_dns_proxy_fault() ? std::optional<std::string>(response.dns_proxy_fault())
                                                  : std::nullopt;
      std::lock_guard lock(clock_mutex_);
      // Said when it changes, not on every beat.
      if (fault && fault != dns_proxy_fault_)
        VLOG_WARN(kTarget, "blocked names are not answered: the root helper reports a fault of its DNS proxy",
                  {"error", *fault});
      else if (!fault && dns_proxy_fault_)
        VLOG_INFO(kTarget, "the root helper's DNS proxy runs again");
      dns_proxy_fault_ = std::move(fault);
    }
    // The helper keeps or releases its blocks by this state when the daemon falls silent.
    const auto told = held ? LockStatement::Held : LockStatement::NotHeld;
    if (told_.exchange(told) != told)
      VLOG_INFO(kTarget, held ? "privileged helper told: a profile lock is held"
                              : "privileged helper told: no profile lock is held");
  }
  co_return response.instance_id();
}

std::optional<std::string> PrivilegedClient::dns_proxy_fault() const {
  std::lock_guard lock(clock_mutex_);
  return dns_proxy_fault_;
}

std::optional<PrivilegedClient::ClockReading> PrivilegedClient::helper_clock() const {
  std::lock_guard lock(clock_mutex_);
  return helper_clock_;
}

asio::awaitable<HelperResult<void>> PrivilegedClient::heartbeat() {
  auto id = co_await ping_for_instance_id();
  presence_.saw(id.has_value(), id ? std::string() : id.error().message());
  if (!id) co_return std::unexpected(std::move(id.error()));
  const bool seen_one_before = instance_.last().has_value();
  if (instance_.is_new(*id)) restate_everything_to_a_new_helper_instance(seen_one_before);
  co_return HelperResult<void>{};
}

void PrivilegedClient::restate_everything_to_a_new_helper_instance(bool replaced_one_seen_before) {
  VLOG_INFO(kTarget,
            "privileged helper: a new helper instance answered; re-stating what it holds only in memory");
  if (ensure_issued_.load()) ensure_dns_proxy_background();
  // In this order: the locked profiles' names alone, ahead of everything that waits (the rest of a
  // large policy can take the helper seconds to compile, and the locked names must not wait for it),
  // then each stream's latest statement, DNS first. The names alone go only to a helper that started
  // again while this daemon ran, which holds no more than the locked names it kept on disk. The first
  // helper a daemon sees may be serving the policy of the daemon before it (one that was killed): the
  // locked names alone would take the other profiles' names out of it until the whole policy lands.
  struct Replay {
    QueuedPush push;
    bool ahead;
    std::optional<policy_batch::BatchGate> gate;
  };
  std::vector<Replay> replays;
  const auto replay_of = [](PolicyStream* stream, const LatestStatement& latest,
                            std::shared_ptr<const PushFactory> factory) {
    return QueuedPush{stream,
                      latest.op,
                      std::move(factory),
                      latest.generation,
                      true,
                      glue::Issued::capture(),
                      std::chrono::steady_clock::now()};
  };
  if (std::optional<LatestStatement> latest = dns_.replay();
      replaced_one_seen_before && latest && latest->locked_first)
    replays.push_back({replay_of(&dns_, *latest, latest->locked_first), true, latest->gate});
  for (PolicyStream* stream : {&dns_, &internet_}) {
    if (std::optional<LatestStatement> latest = stream->replay())
      replays.push_back({replay_of(stream, *latest, latest->factory), false, latest->gate});
  }
  auto* tasks = tasks_.load();
  const bool gated = std::any_of(replays.begin(), replays.end(), [](const Replay& r) { return r.gate; });
  if (!gated || !tasks) {
    for (auto& r : replays) enter_queue(std::move(r.push), r.ahead);
    return;
  }
  // A statement of a batch still open takes its place when the batch closes; one task keeps the order.
  auto enter_in_order = [](PrivilegedClient* self, std::vector<Replay> replays) -> asio::awaitable<void> {
    for (auto& r : replays) {
      if (r.gate) co_await r.gate->closed();
      self->enter_queue(std::move(r.push), r.ahead);
    }
  };
  tasks->spawn("HelperRestatement", enter_in_order(this, std::move(replays)));
}

}  // namespace vantrel_daemon_executor::privileged_client
