// The vault-enrollment and cloud device-identity handlers of VantrelDaemonServer, and the daemon's
// own cloud device id. None of them changes profiles or block lists, so none asks for a round.
#include "daemon/backend/vault/vault_enrollment.h"
#include "daemon/server/request_conventions.h"
#include "daemon/server/vantrel_daemon_server.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_server {
namespace {

namespace state = vantrel_sync::state;
namespace backend_vault = vantrel_daemon_backend::vault_enrollment;

grpc::Status sync_state_error(std::string_view error) {
  return grpc::Status(grpc::StatusCode::INTERNAL, "sync state: " + std::string(error));
}

// The enrollment facts of this device as GetVaultEnrollmentState answers them.
pb::GetVaultEnrollmentStateResponse enrollment_state(std::string device_id) {
  const auto facts = backend_vault::vault_enrollment_state();
  pb::GetVaultEnrollmentStateResponse out;
  out.set_status(static_cast<pb::VaultEnrollmentStatus>(facts.status));
  out.set_key_fingerprint(facts.key_fingerprint.value_or(std::string()));
  out.set_device_id(std::move(device_id));
  out.set_holds_vault_key(facts.holds_vault_key);
  out.set_error(facts.error.value_or(std::string()));
  return out;
}

bool blank(std::string_view text) {
  return vantrel_runtime::trim_white_space(text).empty();
}

// Whether a save is owed after resolving the id: a checkpoint read from its backup or salvaged, or an
// id that changed.
bool id_save_owed(state::From from, const std::optional<std::string>& before, const state::SyncState& after) {
  if (from == state::From::Backup || from == state::From::Unreadable) return true;
  return before != after.cloud_device_id;
}

}  // namespace

// ---- The checkpoint as the glue reaches it

asio::awaitable<vantrel_runtime::Result<state::CheckpointLock>> VantrelDaemonServer::lock_checkpoint() const {
  if (env_.sync_checkpoint) co_return co_await state::CheckpointLock::acquire_at(*env_.sync_checkpoint);
  co_return co_await state::CheckpointLock::acquire();
}

vantrel_runtime::Result<std::optional<state::CheckpointLock>> VantrelDaemonServer::try_lock_checkpoint()
    const {
  if (env_.sync_checkpoint) return state::CheckpointLock::try_acquire_at(*env_.sync_checkpoint);
  return state::CheckpointLock::try_acquire();
}

vantrel_runtime::Result<state::SyncState> VantrelDaemonServer::load_checkpoint() const {
  return env_.sync_checkpoint ? state::load_unlocked_at(*env_.sync_checkpoint) : state::load_unlocked();
}

state::IdentitySources VantrelDaemonServer::identity_sources() const {
  auto sources = state::IdentitySources::process();
  if (!cloud_device_id_.empty()) sources.in_use = cloud_device_id_;
  return sources;
}

std::string VantrelDaemonServer::unsaved_cloud_device_id() const {
  if (auto loaded = load_checkpoint())
    if (auto id = state::cloud_device_id_if_known(*loaded, identity_sources())) return *id;
  state::SyncState fresh;
  return state::resolved_cloud_device_id(fresh, identity_sources(), *env_.random);
}

std::string VantrelDaemonServer::persisted_cloud_device_id() const {
  auto lock = try_lock_checkpoint();
  if (!lock) {
    VLOG_WARN(kTarget, "cloud_sync: no checkpoint path at startup", {"error", lock.error().message});
    return unsaved_cloud_device_id();
  }
  if (!*lock) {
    VLOG_WARN(
        kTarget,
        "cloud_sync: the checkpoint is held at startup; resolving this device's id without persisting it");
    return unsaved_cloud_device_id();
  }
  auto read = (*lock)->read();
  const std::optional<std::string> before = read.state.cloud_device_id;
  std::string id = state::resolved_cloud_device_id(read.state, identity_sources(), *env_.random);
  if (id_save_owed(read.from, before, read.state))
    if (auto saved = (*lock)->save(read.state); !saved)
      VLOG_WARN(kTarget, "cloud_sync: could not save this device's checkpoint at startup",
                {"error", saved.error().message});
  return id;
}

asio::awaitable<std::expected<std::string, std::string>> VantrelDaemonServer::ensure_device_id() {
  if (auto loaded = load_checkpoint())
    if (auto id = state::cloud_device_id_if_known(*loaded, identity_sources())) co_return *id;
  auto lock = co_await lock_checkpoint();
  if (!lock) co_return std::unexpected(lock.error().message);
  auto read = lock->read();
  const std::optional<std::string> before = read.state.cloud_device_id;
  std::string id = state::resolved_cloud_device_id(read.state, identity_sources(), *env_.random);
  if (id_save_owed(read.from, before, read.state))
    if (auto saved = lock->save(read.state); !saved) co_return std::unexpected(saved.error().message);
  co_return id;
}

// ---- Cloud device identity

asio::awaitable<Reply<pb::GetCloudSyncDeviceIdResponse>> VantrelDaemonServer::get_cloud_sync_device_id(
    Request<pb::GetCloudSyncDeviceIdRequest>) {
  std::optional<std::string> id;
  if (auto loaded = load_checkpoint()) id = state::cloud_device_id_if_known(*loaded, identity_sources());
  if (!id) {
    auto lock = co_await lock_checkpoint();
    if (!lock) co_return std::unexpected(sync_state_error(lock.error().message));
    auto read = lock->read();
    const std::optional<std::string> before = read.state.cloud_device_id;
    id = state::resolved_cloud_device_id(read.state, identity_sources(), *env_.random);
    if (id_save_owed(read.from, before, read.state))
      if (auto saved = lock->save(read.state); !saved)
        co_return std::unexpected(sync_state_error(saved.error().message));
  }
  auto loaded = load_checkpoint();
  if (!loaded) co_return std::unexpected(sync_state_error(loaded.error().message));
  pb::GetCloudSyncDeviceIdResponse out;
  out.set_device_id(*id);
  out.set_device_name(state::resolved_cloud_device_display_name(*loaded, identity_sources()));
  co_return out;
}

asio::awaitable<Reply<pb::SetCloudSyncDeviceNameResponse>> VantrelDaemonServer::set_cloud_sync_device_name(
    Request<pb::SetCloudSyncDeviceNameRequest> request) {
  {
    auto lock = co_await lock_checkpoint();
    if (!lock) co_return std::unexpected(sync_state_error(lock.error().message));
    auto read = lock->read();
    state::set_cloud_device_display_name(read.state, request.message.device_name());
    if (auto saved = lock->save(read.state); !saved)
      co_return std::unexpected(
          sync_state_error(lock->path().filename().string() + ": " + saved.error().message));
  }
  cloud_rounds_->schedule_cloud_sync();  // the next pull and push carry the new name
  pb::SetCloudSyncDeviceNameResponse out;
  out.set_ok(true);
  co_return out;
}

asio::awaitable<Reply<pb::ListVantrelSyncDevicesResponse>> VantrelDaemonServer::list_vantrel_sync_devices(
    Request<pb::ListVantrelSyncDevicesRequest>) {
  auto tokens = require_sync_jwt(sync_tokens_, "list account devices");
  if (!tokens) co_return std::unexpected(std::move(tokens.error()));
  auto answer = co_await vantrel_sync::client::direct_call<pb::ListUserDevicesResponse>(
      std::string(vantrel_sync::client::kSyncService), "connect vantrel_server sync", "ListUserDevices",
      "list_user_devices", *tokens, pb::ListUserDevicesRequest{}, env_.cloud);
  if (!answer) co_return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, answer.error()));
  pb::ListVantrelSyncDevicesResponse out;
  for (const auto& d : answer->message.devices()) {
    auto* device = out.add_devices();
    device->set_device_id(d.device_id());
    device->set_device_name(d.device_name());
    device->set_platform(d.platform());
    device->set_device_kind(d.device_kind());
    device->mutable_sensable_conditions()->CopyFrom(d.sensable_conditions());
  }
  co_return out;
}

// ---- Vault enrollment

asio::awaitable<Reply<pb::GetVaultEnrollmentStateResponse>> VantrelDaemonServer::get_vault_enrollment_state(
    Request<pb::GetVaultEnrollmentStateRequest>) {
  std::string device_id;
  if (auto loaded = load_checkpoint()) device_id = loaded->cloud_device_id.value_or(std::string());
  co_return enrollment_state(std::move(device_id));
}

asio::awaitable<Reply<pb::GetVaultEnrollmentStateResponse>> VantrelDaemonServer::reopen_vault_enrollment(
    Request<pb::ReopenVaultEnrollmentRequest>) {
  std::string device_id;
  if (auto loaded = load_checkpoint()) device_id = loaded->cloud_device_id.value_or(std::string());
  if (blank(device_id))
    co_return std::unexpected(
        grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                     "this device has no cloud identity yet; sign in and sync once first"));
  auto run = co_await vault_access::reopen_enrollment(sync_tokens_, device_id, env_.cloud);
  if (!run) co_return std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, run.error()));
  co_return enrollment_state(std::move(device_id));
}

asio::awaitable<Reply<pb::ListPendingVaultEnrollmentsResponse>> VantrelDaemonServer::list_vault_enrollments(
    Request<pb::ListPendingVaultEnrollmentsRequest>) {
  auto tokens = require_sync_jwt(sync_tokens_, "list device enrollment requests");
  if (!tokens) co_return std::unexpected(std::move(tokens.error()));
  auto listing = co_await vantrel_sync::client::list_vault_enrollments(*tokens, env_.cloud);
  if (!listing) co_return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, listing.error()));
  shown_enrollments_.remember(*listing);
  pb::ListPendingVaultEnrollmentsResponse out;
  for (auto& e : vault_access::shown_listing(*listing)) *out.add_enrollments() = std::move(e);
  co_return out;
}

asio::awaitable<Reply<pb::VaultEnrollmentDecisionResponse>> VantrelDaemonServer::approve_vault_enrollment(
    Request<pb::VaultEnrollmentDecisionRequest> request) {
  if (blank(request.message.device_id()))
    co_return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "device_id is required"));
  auto tokens = require_sync_jwt(sync_tokens_, "approve a device");
  if (!tokens) co_return std::unexpected(std::move(tokens.error()));
  auto approved = co_await vault_access::approve_newcomer(*tokens, request.message.device_id(),
                                                          shown_enrollments_, env_.cloud);
  if (!approved) co_return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, approved.error()));
  co_return pb::VaultEnrollmentDecisionResponse();
}

asio::awaitable<Reply<pb::VaultEnrollmentDecisionResponse>> VantrelDaemonServer::deny_vault_enrollment(
    Request<pb::VaultEnrollmentDecisionRequest> request) {
  if (blank(request.message.device_id()))
    co_return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "device_id is required"));
  auto tokens = require_sync_jwt(sync_tokens_, "decline a device");
  if (!tokens) co_return std::unexpected(std::move(tokens.error()));
  auto denied = co_await vault_access::deny_newcomer(*tokens, request.message.device_id(), env_.cloud);
  if (!denied) co_return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, denied.error()));
  co_return pb::VaultEnrollmentDecisionResponse();
}

}  // namespace vantrel_daemon_server
