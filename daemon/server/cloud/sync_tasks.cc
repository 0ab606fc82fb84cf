// The sync glue's background tasks on the daemon server: the doorbell, with the device-id step and
// the vault bootstrap before each open.
#include "daemon/server/cloud/sync_doorbell.h"
#include "daemon/server/vantrel_daemon_server.h"
#include "shared/types/telemetry/log.h"
#include "sync/client.h"

namespace vantrel_daemon_server {

asio::awaitable<void> VantrelDaemonServer::settle_cloud_rounds() {
  auto ticket = rounds_->request(CloudRoundRequest{{}, "rpc", {}});
  (void)co_await ticket.outcome();
}

void VantrelDaemonServer::spawn_vantrel_sync_remote_watch() {
  if (!env_.tasks) return;
  std::weak_ptr<VantrelDaemonServer> weak = weak_from_this();
  sync_doorbell::DoorbellDeps deps;
  deps.tokens = sync_tokens_;
  deps.clock = env_.clock;
  deps.jitter = env_.cloud.jitter;
  deps.prepare = [weak]() -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    auto id = co_await self->ensure_device_id();
    if (!id) {
      VLOG_DEBUG("vantrel_daemon_server::vault_enrollment",
                 "vault: bootstrap skipped; this device's id could not be saved (will retry)",
                 {"error", id.error()});
      co_return;
    }
    auto run = co_await vault_access::ensure_vault_access(self->sync_tokens_, *id, self->env_.cloud);
    if (run)
      VLOG_INFO("vantrel_daemon_server::vault_enrollment", "vault: bootstrap complete",
                {"status", vault_access::outcome_name(*run)});
    else
      VLOG_DEBUG("vantrel_daemon_server::vault_enrollment", "vault: bootstrap skipped (will retry)",
                 {"error", run.error()});
  };
  deps.open = [tokens = sync_tokens_, cloud = env_.cloud]() {
    return vantrel_sync::client::watch_sync_updates(tokens, cloud);
  };
  deps.calls_for_round = [checkpoint = env_.sync_checkpoint](const pb::SyncAccountUpdated& ring) {
    return ring_calls_for_a_round(ring, checkpoint, vantrel_sync::state::IdentitySources::process());
  };
  deps.should_skip = [stall = sync_stall_] { return stall->should_skip(); };
  deps.round = [weak](std::string link) -> asio::awaitable<std::optional<std::optional<std::string>>> {
    auto self = weak.lock();
    if (!self) co_return std::nullopt;
    CloudRoundRequest request;
    request.trigger = "doorbell";
    request.link_traceparent = std::move(link);
    auto ticket = self->rounds_->request(std::move(request));
    self.reset();
    auto outcome = co_await ticket.outcome();
    if (!outcome) co_return std::nullopt;
    co_return std::optional<std::optional<std::string>>(outcome->failure);
  };
  deps.renew_now = [weak] {
    auto self = weak.lock();
    return self ? self->renew_sync_token_now() : false;
  };
  deps.sync_uri = [] { return vantrel_sync::client::vantrel_sync_uri(); };
  env_.tasks->spawn("sync doorbell", sync_doorbell::doorbell_loop(std::move(deps)));
}

}  // namespace vantrel_daemon_server
