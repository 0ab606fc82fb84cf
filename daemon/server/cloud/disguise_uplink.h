// The partner reports' way out: the cloud's PartnerService with the daemon's sync credential, as the
// backend's report queue sends through it.
#pragma once

#include <memory>

#include "daemon/backend/alerts/disguise_reports.h"
#include "sync/auth.h"
#include "sync/client.h"

namespace vantrel_daemon_server::disguise_uplink {

class RpcUplink final : public vantrel_daemon_backend::disguise_reports::DisguiseUplink {
 public:
  explicit RpcUplink(std::shared_ptr<vantrel_sync::auth::SyncJwtStore> store,
                     vantrel_sync::client::CallEnv env = {})
      : store_(std::move(store)), env_(std::move(env)) {}
  asio::awaitable<vantrel_daemon_backend::disguise_reports::ReportAnswer> send(
      vantrel_daemon_protobuf::ReportDisguiseAttemptRequest request, std::uint32_t attempt) override;

 private:
  std::shared_ptr<vantrel_sync::auth::SyncJwtStore> store_;
  vantrel_sync::client::CallEnv env_;
};

}  // namespace vantrel_daemon_server::disguise_uplink
