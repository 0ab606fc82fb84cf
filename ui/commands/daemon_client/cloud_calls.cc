// The daemon calls of cloud sync: its status, this device and the account's devices, and the vault
// enrollment.
#include "shared/runtime/unicode.h"
#include "ui/commands/daemon_client/call_json.h"
#include "ui/commands/daemon_client/daemon_calls.h"

namespace vantrel_ui_commands::grpc_client {
namespace {

namespace pb = vantrel_daemon_protobuf;
using call_json::string_list;

}  // namespace

// ---- Sync status and devices ----------------------------------------------------------------------

ordered_json sync_status_payload(const pb::GetCloudSyncStatusResponse& reply) {
  ordered_json out{{"updateRequired", reply.update_required()},
                   {"updateRequiredMessage", reply.update_required_message()}};
  int hold = static_cast<int>(reply.hold());
  if (hold == 1) out["syncHold"] = "cannot_save";
  if (hold == 2) out["syncHold"] = "account_unknown";
  // When the daemon last synced, and the pulled rows it could not read; absent when none.
  if (reply.last_success_unix_ms() > 0) out["lastSyncedUnixMs"] = reply.last_success_unix_ms();
  if (reply.unreadable_rows() > 0) out["unreadableRows"] = reply.unreadable_rows();
  // What the user is told about an account too large to sync whole: changes kept on this device, or
  // an account no pull here can carry; absent when none.
  if (!reply.push_held_back().empty()) out["pushHeldBack"] = reply.push_held_back();
  if (!reply.pull_too_large().empty()) out["pullTooLarge"] = reply.pull_too_large();
  return out;
}

asio::awaitable<Outcome<ordered_json>> get_sync_status() {
  auto reply = co_await daemon_call<pb::GetCloudSyncStatusResponse>("GetCloudSyncStatus",
                                                                    pb::GetCloudSyncStatusRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return sync_status_payload(*reply);
}

asio::awaitable<Outcome<ordered_json>> get_cloud_sync_device_identity() {
  auto reply = co_await daemon_call<pb::GetCloudSyncDeviceIdResponse>("GetCloudSyncDeviceId",
                                                                      pb::GetCloudSyncDeviceIdRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto id = vantrel_runtime::trim_white_space(reply->device_id());
  if (id.empty()) co_return std::unexpected(std::string("empty device id from vantrel_daemon"));
  co_return ordered_json{{"deviceId", std::string(id)}, {"deviceName", reply->device_name()}};
}

asio::awaitable<Outcome<ordered_json>> set_cloud_sync_device_name(std::string device_name) {
  pb::SetCloudSyncDeviceNameRequest request;
  request.set_device_name(std::move(device_name));
  auto reply = co_await daemon_call<pb::SetCloudSyncDeviceNameResponse>("SetCloudSyncDeviceName", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return ordered_json(nullptr);
}

ordered_json sync_device_info(const pb::VantrelSyncDevice& d) {
  return ordered_json{{"deviceId", d.device_id()},
                      {"deviceName", d.device_name()},
                      {"platform", d.platform()},
                      {"deviceKind", d.device_kind()},
                      {"sensableConditions", string_list(d.sensable_conditions())}};
}

// ---- Vault enrollment -----------------------------------------------------------------------------

ordered_json vault_enrollment_state_payload(const pb::GetVaultEnrollmentStateResponse& r) {
  static constexpr std::string_view names[] = {"unspecified", "pending", "approved", "denied", "expired"};
  int status = static_cast<int>(r.status());
  return ordered_json{{"status", status >= 1 && status <= 4 ? names[status] : names[0]},
                      {"keyFingerprint", r.key_fingerprint()},
                      {"deviceId", r.device_id()},
                      {"holdsVaultKey", r.holds_vault_key()},
                      {"error", r.error()}};
}

asio::awaitable<Outcome<ordered_json>> list_vault_enrollments() {
  auto reply = co_await daemon_call<pb::ListPendingVaultEnrollmentsResponse>(
      "ListVaultEnrollments", pb::ListPendingVaultEnrollmentsRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  ordered_json out = ordered_json::array();
  for (const auto& e : reply->enrollments())
    out.push_back(ordered_json{{"deviceId", e.device_id()},
                               {"deviceName", e.device_name()},
                               {"platform", e.platform()},
                               {"requestedAtMs", e.requested_at_ms()},
                               {"keyFingerprint", e.key_fingerprint()}});
  co_return out;
}

asio::awaitable<Outcome<ordered_json>> vault_enrollment_state() {
  auto reply = co_await daemon_call<pb::GetVaultEnrollmentStateResponse>(
      "GetVaultEnrollmentState", pb::GetVaultEnrollmentStateRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return vault_enrollment_state_payload(*reply);
}

asio::awaitable<Outcome<ordered_json>> reopen_vault_enrollment() {
  auto reply = co_await daemon_call<pb::GetVaultEnrollmentStateResponse>("ReopenVaultEnrollment",
                                                                         pb::ReopenVaultEnrollmentRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return vault_enrollment_state_payload(*reply);
}

namespace {
asio::awaitable<Outcome<ordered_json>> enrollment_decision(std::string_view method, std::string device_id) {
  pb::VaultEnrollmentDecisionRequest request;
  request.set_device_id(std::move(device_id));
  auto reply = co_await daemon_call<pb::VaultEnrollmentDecisionResponse>(method, request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return ordered_json(nullptr);
}
}  // namespace

asio::awaitable<Outcome<ordered_json>> approve_vault_enrollment(std::string device_id) {
  co_return co_await enrollment_decision("ApproveVaultEnrollment", std::move(device_id));
}

asio::awaitable<Outcome<ordered_json>> deny_vault_enrollment(std::string device_id) {
  co_return co_await enrollment_decision("DenyVaultEnrollment", std::move(device_id));
}

}  // namespace vantrel_ui_commands::grpc_client
