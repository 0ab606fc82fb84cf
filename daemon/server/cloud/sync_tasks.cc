// The sync glue's background tasks on the daemon server: the doorbell, with the device-id step and
// the vault bootstrap before each open.
#include "daemon/server/vantrel_daemon_server.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_server {

void VantrelDaemonServer::spawn_vantrel_sync_remote_watch() {
  std::weak_ptr<VantrelDaemonServer> weak = weak_from_this();
  cloud_rounds::DoorbellHooks hooks;
  hooks.prepare = [weak]() -> asio::awaitable<void> {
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
  hooks.renew_now = [weak] {
    auto self = weak.lock();
    return self ? self->renew_sync_token_now() : false;
  };
  cloud_rounds_->spawn_doorbell(std::move(hooks));
}

}  // namespace vantrel_daemon_server
