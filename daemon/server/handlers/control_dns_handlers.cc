// GetControlDns and SetControlDns, and the wiring of the control DNS slot into the server. They open
// no request span and no push-after-write guard, and ask for no cloud round: control DNS is a setting
// of this machine.
#include "daemon/backend/storage/pref_stores.h"
#include "daemon/server/helper/privileged_peer_calls.h"
#include "daemon/server/vantrel_daemon_server.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_server {

namespace storage = vantrel_daemon_backend::storage;

void VantrelDaemonServer::wire_control_dns() {
  // Until the executor's lock statement reaches the server, the backend's lock state is the statement.
  privileged_ = env_.privileged ? env_.privileged : privileged_peer_calls::make_helper_calls([this] {
    return backend_->enforcement_lock_held();
  });
  control_dns::Deps deps;
  deps.runtime = env_.runtime;
  deps.resolver = env_.resolver ? env_.resolver
                                : std::shared_ptr<vantrel_platform::resolver::ResolverControl>(
                                      vantrel_platform::resolver::make_resolver_control());
  deps.helper = privileged_;
  deps.save = [](const control_dns::ControlDnsState& state) {
    return storage::save_control_dns_state(state);
  };
  // A committed session binds as a lock does, so it keeps control DNS on too.
  deps.profile_locked = [this] {
    return backend_->any_profile_restricted() || backend_->refuse_if_committed_session().has_value();
  };
  // A missing file is the default; an unreadable one was kept aside by the store and reads as off.
  auto loaded = storage::load_control_dns_state();
  if (!loaded)
    VLOG_WARN("vantrel_daemon_server::control_dns", "control DNS state unreadable; starting with it off",
              {"error", loaded.error().message});
  control_dns_ = std::make_shared<control_dns::ControlDns>(std::move(deps),
                                                           loaded ? *loaded : control_dns::ControlDnsState{});
}

asio::awaitable<Reply<pb::GetControlDnsResponse>> VantrelDaemonServer::get_control_dns(
    Request<pb::GetControlDnsRequest>) {
  pb::GetControlDnsResponse response;
  response.set_enabled(control_dns_->enabled());
  co_return response;
}

asio::awaitable<Reply<pb::SetControlDnsResponse>> VantrelDaemonServer::set_control_dns(
    Request<pb::SetControlDnsRequest> request) {
  auto changed = co_await control_dns_->set_enabled(request.message.enabled());
  if (!changed) co_return std::unexpected(changed.error());
  pb::SetControlDnsResponse response;
  response.set_ok(true);
  response.set_enabled(*changed);
  co_return response;
}

}  // namespace vantrel_daemon_server
