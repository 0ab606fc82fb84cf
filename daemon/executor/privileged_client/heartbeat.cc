// The liveness heartbeat, the lock state and the re-statement to a new helper instance.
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

asio::awaitable<void> PrivilegedClient::lock_held_ping() {
  auto done = co_await heartbeat();
  if (!done)
    VLOG_WARN(kTarget, "privileged helper LockHeldPing: " + done.error().message(), {"op", "LockHeldPing"},
              {"error", done.error().message()});
}

void PrivilegedClient::spawn_liveness_heartbeat(vantrel_runtime::Clock& clock,
                                                std::chrono::milliseconds period) {
  auto* tasks = tasks_.load();
  if (!tasks) {
    VLOG_WARN(kTarget,
              "privileged helper DaemonLivenessHeartbeat: no asynchronous runtime is running; push skipped",
              {"op", "DaemonLivenessHeartbeat"});
    return;
  }
  tasks->spawn("DaemonLivenessHeartbeat", heartbeat_loop(&clock, period));
}

asio::awaitable<void> PrivilegedClient::heartbeat_loop(vantrel_runtime::Clock* clock,
                                                       std::chrono::milliseconds period) {
  for (;;) {
    co_await clock->sleep_for(period);
    auto done = co_await heartbeat();
    if (!done)
      VLOG_DEBUG(kTarget, "privileged helper heartbeat ping failed: " + done.error().message(),
                 {"error", done.error().message()});
  }
}

asio::awaitable<HelperResult<std::string>> PrivilegedClient::ping_for_instance_id() {
  auto connection = co_await channel_.get();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  pb::PingPrivilegedResponse response;
  grpc::Status status;
  {
    // Held from before the state is read until the answer is handled, forgetting included.
    auto turn = co_await lock_.next_ping_turn();
    pb::PingPrivilegedRequest request;
    request.set_lock_held(lock_.held());
    status = co_await unary(*connection, path("Ping"), request, response);
    auto replied = co_await channel_.reply("Ping", status);
    if (!replied) co_return std::unexpected(std::move(replied.error()));
  }
  co_return response.instance_id();
}

asio::awaitable<HelperResult<void>> PrivilegedClient::heartbeat() {
  auto id = co_await ping_for_instance_id();
  if (!id) co_return std::unexpected(std::move(id.error()));
  if (instance_.is_new(*id)) restate_everything_to_a_new_helper_instance();
  co_return HelperResult<void>{};
}

namespace {
asio::awaitable<void> replay_in_order(std::vector<std::string_view> ops,
                                      std::vector<asio::awaitable<HelperResult<void>>> replays) {
  for (std::size_t i = 0; i < replays.size(); ++i) {
    auto done = co_await std::move(replays[i]);
    if (!done)
      VLOG_WARN(kTarget, "privileged helper " + std::string(ops[i]) + ": " + done.error().message(),
                {"op", ops[i]}, {"error", done.error().message()});
  }
}
}  // namespace

void PrivilegedClient::restate_everything_to_a_new_helper_instance() {
  VLOG_INFO(kTarget,
            "privileged helper: a new helper instance answered; re-stating what it holds only in memory");
  if (ensure_issued_.load()) ensure_dns_proxy_background();
  // One task replays both streams, the DNS stream first, so they enter the queue in that order.
  std::vector<asio::awaitable<HelperResult<void>>> replays;
  std::vector<std::string_view> ops;
  for (PolicyStream* stream : {&dns_, &internet_}) {
    std::optional<LatestStatement> latest;
    {
      std::lock_guard lock(stream->mutex_);
      latest = stream->latest_;
    }
    if (!latest) continue;
    ops.push_back(latest->op);
    replays.push_back(queued_push(stream, latest->op, latest->factory, latest->gate, latest->generation, true,
                                  glue::Issued::capture(), std::chrono::steady_clock::now()));
  }
  if (replays.empty()) return;
  auto* tasks = tasks_.load();
  if (!tasks) {
    VLOG_WARN(kTarget, "privileged helper re-statement: no asynchronous runtime is running; push skipped");
    return;
  }
  tasks->spawn("HelperRestatement", replay_in_order(std::move(ops), std::move(replays)));
}

}  // namespace vantrel_daemon_executor::privileged_client
