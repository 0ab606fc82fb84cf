// VantrelDaemonServer: the one object that holds the daemon's state while it runs, and the
// implementation of ProfileService's handlers.
//
// It is built once per process by `create` (which loads every store and fails closed into the
// degraded lockdown when stored data cannot be trusted), then shared with the router and the
// background tasks. Handlers call the backend, which takes its own locks; none is held across a
// suspension point.
//
// Neighbours whose subsystems come later stand behind "not available" parts here: the sync token
// store stays empty (a signed-out daemon), rounds end as a signed-out round ends, and the sensors
// and the desktop tracker are the backend's unavailable ones.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "core/catalog.h"
#include "core/proto_form.h"
#include "daemon/backend/activity/block_log.h"
#include "daemon/backend/backend.h"
#include "daemon/backend/locks/lock_clock.h"
#include "daemon/backend/storage/block_strictness.h"
#include "daemon/browser_bridge/host_facts.h"
#include "daemon/executor/exec_gate/exec_gate_report.h"
#include "daemon/executor/executor.h"
#include "daemon/server/browser_enforcer.h"
#include "daemon/server/cloud/cloud_rounds.h"
#include "daemon/server/cloud/cloud_sync.h"
#include "daemon/server/cloud/credential_keeper.h"
#include "daemon/server/cloud/sync_credential.h"
#include "daemon/server/cloud/token_grant.h"
#include "daemon/server/cloud/vault_access.h"
#include "daemon/server/helper/control_dns.h"
#include "daemon/server/helper/helper_reach.h"
#include "daemon/server/helper/privileged_calls.h"
#include "daemon/server/partners/partner_approval.h"
#include "daemon/server/partners/partner_approval_watch.h"
#include "daemon/server/stubs/profile_service.h"
#include "partners.pb.h"
#include "platform/wifi/wifi_networks.h"
#include "platform/wifi/wifi_reader.h"
#include "profile_service.pb.h"
#include "shared/daemon_shared/focus_health.h"
#include "shared/runtime/async_mutex.h"
#include "shared/runtime/broadcast.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/notify.h"
#include "shared/runtime/random.h"
#include "shared/runtime/runtime.h"
#include "shared/runtime/task_set.h"
#include "sync/engine/round.h"
#include "sync/grpc_call.h"
#include "sync/state/checkpoint.h"

namespace vantrel_daemon_server {

namespace pb = vantrel_daemon_protobuf;
using stubs::Reply;
using stubs::Request;
using stubs::StreamReply;

// What the server is built from. Everything but the executor has a default.
struct ServerEnv {
  vantrel_runtime::Runtime* runtime = nullptr;
  vantrel_runtime::TaskSet* tasks = nullptr;
  vantrel_daemon_executor::SharedExecutor executor;
  vantrel_runtime::Clock* clock = nullptr;  // the system clock when null
  // The time the backend and the lock handlers judge by; `clock` when null.
  std::shared_ptr<vantrel_daemon_backend::lock_clock::LockClock> lock_clock;
  vantrel_runtime::RandomSource* random = nullptr;  // the system source when null
  // Control DNS and the teardown: the root helper's calls (the helper channel when null) and the
  // resolver settings (this machine's when null).
  std::shared_ptr<privileged_calls::PrivilegedCalls> privileged;
  std::shared_ptr<vantrel_platform::resolver::ResolverControl> resolver;
  // Checks partner approval tokens; the cloud's partner service (CloudPartnerService) when null.
  std::shared_ptr<PartnerApprovalVerifier> partner_verifier;
  // The signed-in sync token (a new, empty store when null), and how the daemon's cloud calls are made
  // (on the server's clock when it names none).
  std::shared_ptr<vantrel_sync::auth::SyncJwtStore> sync_tokens;
  vantrel_sync::client::CallEnv cloud;
  // Renews the sync token with the kept refresh credential (the HTTPS grant when null).
  std::shared_ptr<token_grant::TokenEndpoint> token_endpoint;
  // The sync checkpoint (vantrel_sync_state.json); the installed resolver's path when none.
  std::optional<std::filesystem::path> sync_checkpoint;
  // The daemon's block log (block_events.json); the server attaches its activity log to it. None in
  // servers built for tests that record no blocks.
  std::shared_ptr<vantrel_daemon_backend::block_log::BlockLog> block_log;
  // Capabilities (capability_handlers.cc): the add-on health the browser bridge records (none known
  // when null), and the exec gate's status report, a blocking read (this machine's when null).
  std::shared_ptr<vantrel_daemon_browser_bridge::host_facts::SharedAddonHealth> addon_health;
  // The panel that warns before a browser without its add-on is closed, made for the enforcer (whose
  // setup windows its button asks for); none: browsers are closed without a warning.
  std::function<std::shared_ptr<vantrel_daemon_backend::close_warning::CloseWarningSurface>(
      std::shared_ptr<UnsupportedBrowserEnforcer>)>
      close_warnings;
  std::function<vantrel_daemon_executor::exec_gate_report::GateReport()> read_exec_gate;
  // Whether the root helper holds the DNS policy and the internet switch now. Null where the
  // executor changes nothing on the machine (the recording executor): the capabilities then give
  // DNS and internet blocking as available.
  std::function<asio::awaitable<helper_reach::HelperReach>()> helper_reach;
  // The executor is the recording one, which enforces nothing: shutdown then sends nothing to the
  // root helper either.
  bool recording_executor = false;
  // The Wi-Fi surroundings (NetworkManager on the system bus, nmcli as its fall-back, when null), and
  // how often the on-network leaves read them and how long a reading is reused (15 s each when zero).
  std::shared_ptr<vantrel_platform::wifi::WifiReader> wifi;
  vantrel_runtime::SteadyDuration network_window{};
  // How often a geofence leaf reads its place (60 s when zero).
  vantrel_runtime::SteadyDuration geofence_poll{};
  // Whether GetGeolocationDebug answers with its diagnostic data: yes in a development build unless
  // this says no; an installed build refuses it whatever this says.
  std::optional<bool> geolocation_debug;
  // The desktop tracker the backend and the usage handlers read (the stand-in when null).
  vantrel_daemon_backend::SharedDesktopTracker desktop;
  // Start-up: the stores the registration of the stored profiles owes (profiles.json once, then one
  // compilation) are written by `write_startup_stores` instead of at the end of `create`, so that the
  // daemon can serve first. Both calls are made on the same thread.
  bool startup_writes_after_serving = false;
};

// What a handed-over sync token means for this device's catalog.
enum class AccountChange { Unchanged, Switched, FromUnknownOwner, OwnerReclaimed, AwaitingSignIn };
// "unchanged", "switched", "from_unknown_owner", "owner_reclaimed", "awaiting_sign_in".
std::string_view account_change_name(AccountChange change);

inline constexpr std::string_view kSwitchWhileLocked =
    "Another account cannot sign in while a profile is locked: signing in to it would remove this device's "
    "locked profiles. Sign in to the account that holds them, or wait until every lock has ended.";
inline constexpr std::string_view kSwitchTokenRefused =
    "the cloud refused the token of the account signing in; nothing was switched";
inline constexpr std::string_view kSwitchTokenUnconfirmed =
    "the cloud could not confirm the token of the account signing in; nothing was switched";

class VantrelDaemonServer final : public stubs::ProfileService,
                                  public std::enable_shared_from_this<VantrelDaemonServer> {
 public:
  // Loads the stores, builds the backend and registers the stored profiles. Never fails: data that
  // cannot be trusted leads to the degraded lockdown.
  static std::shared_ptr<VantrelDaemonServer> create(ServerEnv env);
  ~VantrelDaemonServer() override;

  // ---- Profile handlers
  asio::awaitable<Reply<pb::ProfileResponse>> get_profile(Request<pb::GetProfileRequest> request) override;
  asio::awaitable<Reply<pb::ListProfilesResponse>> list_profiles(
      Request<pb::ListProfilesRequest> request) override;
  // The same answer in its binary form, encoded one row at a time (what ListProfiles sends).
  asio::awaitable<Reply<std::string>> list_profiles_encoded(
      Request<pb::ListProfilesRequest> request) override;
  asio::awaitable<Reply<pb::ProfileResponse>> create_profile(
      Request<pb::CreateProfileRequest> request) override;
  asio::awaitable<Reply<pb::ProfileResponse>> update_profile(
      Request<pb::UpdateProfileRequest> request) override;
  asio::awaitable<Reply<pb::DeleteProfileResponse>> delete_profile(
      Request<pb::DeleteProfileRequest> request) override;
  asio::awaitable<Reply<pb::SetProfileEnabledResponse>> set_profile_enabled(
      Request<pb::SetProfileEnabledRequest> request) override;
  asio::awaitable<Reply<pb::ToggleProfileActivationResponse>> toggle_profile_activation(
      Request<pb::ToggleProfileActivationRequest> request) override;

  // ---- Watches
  asio::awaitable<StreamReply<pb::ActivationState>> watch_activation(
      Request<pb::WatchActivationRequest> request) override;
  asio::awaitable<StreamReply<pb::ProfileCatalogChange>> watch_profile_catalog(
      Request<pb::WatchProfileCatalogRequest> request) override;

  // ---- Block list handlers (block_list_handlers.cc)
  asio::awaitable<Reply<pb::BlockListResponse>> get_block_list(
      Request<pb::GetBlockListRequest> request) override;
  asio::awaitable<Reply<pb::ListBlockListsResponse>> list_block_lists(
      Request<pb::ListBlockListsRequest> request) override;
  asio::awaitable<Reply<pb::BlockListResponse>> create_block_list(
      Request<pb::CreateBlockListRequest> request) override;
  asio::awaitable<Reply<pb::BlockListResponse>> update_block_list(
      Request<pb::UpdateBlockListRequest> request) override;
  asio::awaitable<Reply<pb::DeleteBlockListResponse>> delete_block_list(
      Request<pb::DeleteBlockListRequest> request) override;
  // The answers of Get, Create and Update in their binary form (what the stub sends), written from the
  // list itself; the message forms above decode these.
  asio::awaitable<Reply<std::string>> get_block_list_encoded(
      Request<pb::GetBlockListRequest> request) override;
  asio::awaitable<Reply<std::string>> create_block_list_encoded(
      Request<pb::CreateBlockListRequest> request) override;
  asio::awaitable<Reply<std::string>> update_block_list_encoded(
      Request<pb::UpdateBlockListRequest> request) override;
  asio::awaitable<Reply<std::string>> create_block_list_from_bytes(Request<std::string> request) override;
  asio::awaitable<Reply<std::string>> update_block_list_from_bytes(Request<std::string> request) override;

  // ---- Preference handlers (preference_handlers.cc)
  asio::awaitable<Reply<pb::NotificationPreferencesResponse>> get_notification_preferences(
      Request<pb::GetNotificationPreferencesRequest> request) override;
  asio::awaitable<Reply<pb::NotificationPreferencesResponse>> set_notification_preferences(
      Request<pb::SetNotificationPreferencesRequest> request) override;
  asio::awaitable<Reply<pb::GetBlockStrictnessPreferencesResponse>> get_block_strictness_preferences(
      Request<pb::GetBlockStrictnessPreferencesRequest> request) override;
  asio::awaitable<Reply<pb::SetBlockStrictnessPreferencesResponse>> set_block_strictness_preferences(
      Request<pb::SetBlockStrictnessPreferencesRequest> request) override;
  // Switches embedded-content blocking in the executor.
  void apply_block_embedded_content_pref(bool wanted);
  // The preferences the browser enforcer checks against.
  const UnsupportedBrowserEnforcer& unsupported_browser_enforcer() const { return *browser_enforcer_; }

  // ---- Control DNS (control_dns_handlers.cc)
  asio::awaitable<Reply<pb::GetControlDnsResponse>> get_control_dns(
      Request<pb::GetControlDnsRequest> request) override;
  asio::awaitable<Reply<pb::SetControlDnsResponse>> set_control_dns(
      Request<pb::SetControlDnsRequest> request) override;
  const std::shared_ptr<control_dns::ControlDns>& control_dns() { return control_dns_; }

  // ---- Session, break, unlock and unlock-attempt handlers (session_handlers.cc,
  // unlock_handlers.cc, unlock_attempt_handlers.cc)
  asio::awaitable<Reply<pb::StartProfileSessionResponse>> start_profile_session(
      Request<pb::StartProfileSessionRequest> request) override;
  asio::awaitable<Reply<pb::EndProfileSessionResponse>> end_profile_session(
      Request<pb::EndProfileSessionRequest> request) override;
  asio::awaitable<Reply<pb::TemporarilyDisableProfileResponse>> temporarily_disable_profile(
      Request<pb::TemporarilyDisableProfileRequest> request) override;
  asio::awaitable<Reply<pb::TakeEmergencyBreakResponse>> take_emergency_break(
      Request<pb::TakeEmergencyBreakRequest> request) override;
  asio::awaitable<Reply<pb::RestockHoldEmergencyResponse>> restock_hold_emergency(
      Request<pb::RestockHoldEmergencyRequest> request) override;
  asio::awaitable<Reply<pb::UnlockProfileResponse>> unlock_profile(
      Request<pb::UnlockProfileRequest> request) override;
  asio::awaitable<Reply<pb::UnlockAttemptState>> begin_unlock_attempt(
      Request<pb::BeginUnlockAttemptRequest> request) override;
  asio::awaitable<Reply<pb::UnlockAttemptState>> get_unlock_attempt(
      Request<pb::GetUnlockAttemptRequest> request) override;
  asio::awaitable<Reply<pb::UnlockAttemptState>> submit_unlock_group(
      Request<pb::SubmitUnlockGroupRequest> request) override;
  asio::awaitable<Reply<pb::CancelUnlockAttemptResponse>> cancel_unlock_attempt(
      Request<pb::CancelUnlockAttemptRequest> request) override;
  asio::awaitable<Reply<pb::UnlockAttemptState>> convert_unlock_attempt_to_break(
      Request<pb::ConvertUnlockAttemptToBreakRequest> request) override;
  // Browser bridge requests (browser_handlers.cc): the site icons the add-ons reported, and asking a
  // connected extension to open its settings.
  asio::awaitable<Reply<pb::GetSiteIconsResponse>> get_site_icons(
      Request<pb::GetSiteIconsRequest> request) override;
  asio::awaitable<Reply<pb::OpenExtensionSettingsResponse>> open_extension_settings(
      Request<pb::OpenExtensionSettingsRequest> request) override;
  // ---- Capabilities, browser protection and permissions (capability_handlers.cc)
  asio::awaitable<Reply<pb::GetDaemonCapabilitiesResponse>> get_daemon_capabilities(
      Request<pb::GetDaemonCapabilitiesRequest> request) override;
  asio::awaitable<Reply<pb::GetBrowserProtectionStatusResponse>> get_browser_protection_status(
      Request<pb::GetBrowserProtectionStatusRequest> request) override;
  asio::awaitable<Reply<pb::BeginAddonInstallResponse>> begin_addon_install(
      Request<pb::BeginAddonInstallRequest> request) override;
  asio::awaitable<Reply<pb::RequestAccessibilityPermissionResponse>> request_accessibility_permission(
      Request<pb::RequestAccessibilityPermissionRequest> request) override;
  // ---- Desktop usage statistics (usage_handlers.cc)
  asio::awaitable<Reply<pb::GetDesktopUsageStatisticsResponse>> get_desktop_usage_statistics(
      Request<pb::GetDesktopUsageStatisticsRequest> request) override;
  asio::awaitable<StreamReply<pb::GetDesktopUsageStatisticsResponse>> watch_desktop_usage_statistics(
      Request<pb::WatchDesktopUsageStatisticsRequest> request) override;
  asio::awaitable<Reply<pb::GetDesktopUsageDetailResponse>> get_desktop_usage_detail(
      Request<pb::GetDesktopUsageDetailRequest> request) override;
  // ---- Networks, locations and geofence sealing (network_handlers.cc)
  asio::awaitable<Reply<pb::CaptureCurrentNetworkResponse>> capture_current_network(
      Request<pb::CaptureCurrentNetworkRequest> request) override;
  asio::awaitable<Reply<pb::ListCapturedNetworksResponse>> list_captured_networks(
      Request<pb::ListCapturedNetworksRequest> request) override;
  asio::awaitable<Reply<pb::ListKnownWifiNetworksResponse>> list_known_wifi_networks(
      Request<pb::ListKnownWifiNetworksRequest> request) override;
  asio::awaitable<Reply<pb::GetConnectedWifiBssidResponse>> get_connected_wifi_bssid(
      Request<pb::GetConnectedWifiBssidRequest> request) override;
  asio::awaitable<Reply<pb::SuggestNetworkNicknameResponse>> suggest_network_nickname(
      Request<pb::SuggestNetworkNicknameRequest> request) override;
  asio::awaitable<Reply<pb::GetNetworkIdentityStatusResponse>> get_network_identity_status(
      Request<pb::GetNetworkIdentityStatusRequest> request) override;
  asio::awaitable<Reply<pb::GetNetworkIdentityStatusResponse>> request_network_permission(
      Request<pb::RequestNetworkPermissionRequest> request) override;
  asio::awaitable<Reply<pb::GetCurrentLocationResponse>> get_current_location(
      Request<pb::GetCurrentLocationRequest> request) override;
  asio::awaitable<Reply<pb::GetGeolocationDebugResponse>> get_geolocation_debug(
      Request<pb::GetGeolocationDebugRequest> request) override;
  asio::awaitable<Reply<pb::SealGeofenceDefinitionResponse>> seal_geofence_definition(
      Request<pb::SealGeofenceDefinitionRequest> request) override;
  asio::awaitable<Reply<pb::UnsealGeofenceDefinitionResponse>> unseal_geofence_definition(
      Request<pb::UnsealGeofenceDefinitionRequest> request) override;
  // The health of the desktop focus feed, which its feed records into.
  const std::shared_ptr<vantrel_daemon_shared::focus_health::FocusTrackingHealth>& focus_tracking_health() {
    return focus_health_;
  }
  // Pays for a turn-off, an edit or (for a break grant) a break; also the background watch's step.
  struct PaymentOutcome {
    std::string message;
    bool success = true;
  };
  std::expected<PaymentOutcome, grpc::Status> apply_unlock_payment(
      std::string profile_id, bool for_edit, vantrel_daemon_backend::OfferedCredential unlock_data,
      const ApprovalGrant* grant);
  ApprovalSpends& approval_spends() { return approval_spends_; }
  // ---- The partner approval watch (partner_approval_watch.cc), started once by run_server.
  void spawn_partner_approval_watch();
  static asio::awaitable<void> watch_for_partner_approvals(std::weak_ptr<VantrelDaemonServer> weak);
  // Spends the grants of one open stream; true when a grant made it give up.
  asio::awaitable<bool> answer_grants(vantrel_sync::grpc_call::ServerStream<pb::PartnerEvent>& stream);
  asio::awaitable<partner_approval_watch::GrantOutcome> apply_waiting_partner_approval(
      const pb::UnlockApprovalGranted& grant);
  // Claims, for each profile with an approved request (those in `only`, when given), what the cloud
  // granted and this device has not claimed. true when the list or a grant made it give up.
  asio::awaitable<bool> claim_approved_grants(std::optional<std::set<std::string>> only);
  // While `watching`, claims for the profiles that become payable after `looked_at` was taken.
  static asio::awaitable<void> claim_for_profiles_that_arrive(std::weak_ptr<VantrelDaemonServer> weak,
                                                              std::shared_ptr<std::atomic<bool>> watching,
                                                              std::set<std::string> looked_at);
  std::set<std::string> profiles_a_partner_approval_could_pay() const;
  // Claims for `id` as this device and spends what the claim hands over; the granted event's own
  // token when the claim hands nothing (another caller took the account's claim).
  asio::awaitable<partner_approval_watch::GrantOutcome> claim_and_spend_partner_approval(
      std::string id, const pb::UnlockApprovalGranted* granted);

  // ---- Cloud sync: the status of the rounds (sync_token_handlers.cc)
  asio::awaitable<Reply<pb::GetCloudSyncStatusResponse>> get_cloud_sync_status(
      Request<pb::GetCloudSyncStatusRequest> request) override;
  // The sync rounds and what asks for them (cloud/cloud_rounds.h).
  cloud_rounds::CloudRounds& cloud_rounds() { return *cloud_rounds_; }
  // ---- Cloud device identity and vault enrollment (vault_handlers.cc)
  asio::awaitable<Reply<pb::GetCloudSyncDeviceIdResponse>> get_cloud_sync_device_id(
      Request<pb::GetCloudSyncDeviceIdRequest> request) override;
  asio::awaitable<Reply<pb::SetCloudSyncDeviceNameResponse>> set_cloud_sync_device_name(
      Request<pb::SetCloudSyncDeviceNameRequest> request) override;
  asio::awaitable<Reply<pb::ListVantrelSyncDevicesResponse>> list_vantrel_sync_devices(
      Request<pb::ListVantrelSyncDevicesRequest> request) override;
  asio::awaitable<Reply<pb::GetVaultEnrollmentStateResponse>> get_vault_enrollment_state(
      Request<pb::GetVaultEnrollmentStateRequest> request) override;
  asio::awaitable<Reply<pb::GetVaultEnrollmentStateResponse>> reopen_vault_enrollment(
      Request<pb::ReopenVaultEnrollmentRequest> request) override;
  asio::awaitable<Reply<pb::ListPendingVaultEnrollmentsResponse>> list_vault_enrollments(
      Request<pb::ListPendingVaultEnrollmentsRequest> request) override;
  asio::awaitable<Reply<pb::VaultEnrollmentDecisionResponse>> approve_vault_enrollment(
      Request<pb::VaultEnrollmentDecisionRequest> request) override;
  asio::awaitable<Reply<pb::VaultEnrollmentDecisionResponse>> deny_vault_enrollment(
      Request<pb::VaultEnrollmentDecisionRequest> request) override;
  // This device's cloud id, resolved (and saved when it can be) while the server is built.
  const std::string& cloud_device_id() const { return cloud_device_id_; }
  // The device-id step before each doorbell open: the known id, or one minted and saved now.
  asio::awaitable<std::expected<std::string, std::string>> ensure_device_id();
  // The doorbell task (sync_tasks.cc), started once by run_server.
  void spawn_vantrel_sync_remote_watch();
  // Asks for an early renewal of the sync token; whether the request was taken.
  bool renew_sync_token_now();

  // ---- The sync-token hand-off (sync_token_handlers.cc) and the account switch (account_switch.cc)
  asio::awaitable<Reply<pb::SetVantrelSyncJwtResponse>> set_vantrel_sync_jwt(
      Request<pb::SetVantrelSyncJwtRequest> request) override;
  asio::awaitable<Reply<pb::GetVantrelSyncJwtResponse>> get_vantrel_sync_jwt(
      Request<pb::GetVantrelSyncJwtRequest> request) override;
  // A renewed token through the hand-off, in-process, not interactive and without a credential.
  asio::awaitable<void> take_renewed_sync_jwt(std::string token);
  // The renewal task, started once by run_server.
  void spawn_sync_credential_renewal();
  const std::shared_ptr<credential_keeper::CredentialKeeper>& credential_keeper() const { return keeper_; }
  const std::shared_ptr<vantrel_sync::auth::SyncJwtStore>& sync_tokens() const { return sync_tokens_; }
  AccountChange incoming_account_change(vantrel_sync::state::CheckpointLock& lock, std::string_view token,
                                        bool background);
  std::expected<AccountChange, grpc::Status> reset_sync_checkpoint_if_account_changed(
      vantrel_sync::state::CheckpointLock& lock, std::string_view token, bool background);
  // At start-up, after an unreadable profile store was set aside: the next round pulls everything back.
  std::expected<void, std::string> reset_pull_checkpoint_for_a_set_aside_profile_store();

  // ---- Shared pieces
  // Runs a backend call that waits for a store write (a durable replace, or another caller's write
  // that covers it) on the runtime's blocking pool, so that no coroutine worker waits on the disk and
  // reads are served while writes are in flight; inline without a runtime. `job` captures by reference
  // only (the awaiting coroutine stays suspended until it returns).
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> store_write(F job) {
    if (!env_.runtime) co_return job();
    co_return co_await env_.runtime->spawn_blocking(std::move(job));
  }
  std::optional<grpc::Status> delete_profile_as_user(const std::string& id);
  void send_catalog_change(std::string reason);
  // Crash recovery: recompiles and re-applies the whole plan.
  asio::awaitable<void> recover_on_startup();
  // With `startup_writes_after_serving`: writes what the start-up registration owes (nothing without
  // it, or the second time), and lets the activity history's saves, held since the start, go. On the
  // thread that called `create`.
  void write_startup_stores();
  // The start-up write gives way to the first answer: waits until the first ListProfiles has been
  // answered and, for a large one, its memory handed back (the trim a moment after it), or `most`
  // without one. The write repeats what memory already holds and enforces; the list's garbage and
  // the rows the write keeps are not made side by side, and the client's first view of the catalog
  // does not share the cores with it. On the thread that called `create`.
  void wait_for_first_list(std::chrono::milliseconds most);
  // The unlocked exit tears enforcement down; while a lock holds enforcement nothing is touched.
  asio::awaitable<void> teardown_on_shutdown();

  bool degraded() const { return degraded_; }
  vantrel_daemon_backend::Backend& backend() { return *backend_; }
  const std::shared_ptr<vantrel_daemon_backend::block_log::BlockLog>& block_log() const {
    return env_.block_log;
  }
  const std::shared_ptr<vantrel_daemon_backend::profile_activity::ProfileActivityLog>& activity_log() const {
    return activity_log_;
  }

 private:
  VantrelDaemonServer() = default;
  // Hands the heap's free pages back to the system a moment after an answer that built and freed many
  // megabytes (a full list of a large catalog) has been sent; one hand-back for the answers of that
  // moment.
  void trim_heap_after_answer();
  // The block-list create and update, on the request's fields however they were read.
  asio::awaitable<Reply<std::string>> create_block_list_from(vantrel_core::decode::CreateBlockListFields q);
  // `q` views the request's fields, which outlive the call.
  asio::awaitable<Reply<std::string>> update_block_list_from(
      vantrel_core::decode::UpdateBlockListFieldViews q, std::string* answer_bytes);
  void note_first_list();
  // The rows a list answers, shared and in id order, after the timed locks that lapsed are lifted.
  std::vector<std::shared_ptr<const vantrel_core::domain::Profile>> rows_to_list();
  // What follows an answered list of `rows` rows: the heap's trim for a large one, the first list noted.
  void after_a_list(std::size_t rows);
  // Builds the control DNS slot from control_dns.json and the helper calls (control_dns_handlers.cc).
  void wire_control_dns();
  static asio::awaitable<void> keep_rewriting_stores_behind(std::weak_ptr<VantrelDaemonServer> weak,
                                                            std::shared_ptr<vantrel_runtime::Notify> signal,
                                                            vantrel_runtime::Clock* clock);
  // The time locks are judged on (the lock clock's when there is one), Unix milliseconds and seconds.
  std::int64_t judged_now_ms() const;
  std::uint64_t now_unix() const;

  // The remembered and known networks, each read at most once per 30 s (network_handlers.cc).
  static constexpr std::chrono::seconds kNetworkListTtl{30};
  struct NetworkLists {
    vantrel_runtime::AsyncMutex mutex;
    std::optional<std::pair<std::vector<vantrel_platform::wifi::remembered_networks::RememberedNetwork>,
                            vantrel_runtime::SteadyTime>>
        remembered;
    std::optional<std::pair<std::vector<vantrel_platform::wifi::wifi_networks::WifiNetwork>,
                            vantrel_runtime::SteadyTime>>
        known;
  };
  asio::awaitable<std::vector<vantrel_platform::wifi::remembered_networks::RememberedNetwork>>
  remembered_networks_cached();
  asio::awaitable<std::vector<vantrel_platform::wifi::wifi_networks::WifiNetwork>> known_networks_cached();

  ServerEnv env_;
  std::atomic<bool> heap_trim_pending_{false};
  NetworkLists network_lists_;
  std::unique_ptr<vantrel_runtime::SystemClock> own_clock_;
  std::unique_ptr<vantrel_runtime::OsRandom> own_random_;
  std::shared_ptr<vantrel_daemon_backend::Backend> backend_;
  std::shared_ptr<vantrel_sync::auth::SyncJwtStore> sync_tokens_;
  // ---- Sync glue: the checkpoint as the handlers reach it, the device id, the keys last shown.
  asio::awaitable<vantrel_runtime::Result<vantrel_sync::state::CheckpointLock>> lock_checkpoint() const;
  vantrel_runtime::Result<std::optional<vantrel_sync::state::CheckpointLock>> try_lock_checkpoint() const;
  vantrel_runtime::Result<vantrel_sync::state::SyncState> load_checkpoint() const;
  vantrel_sync::state::IdentitySources identity_sources() const;
  std::string persisted_cloud_device_id() const;
  std::string unsaved_cloud_device_id() const;
  std::string cloud_device_id_;
  vault_access::ShownEnrollments shown_enrollments_;
  std::shared_ptr<credential_keeper::CredentialKeeper> keeper_;
  // Whether a credential for the token's account is held now; a refusal when the handed-over
  // credential could not be kept (the one held before stays).
  std::expected<bool, grpc::Status> settle_sync_credential(const std::string& jwt,
                                                           sync_credential::HandOff hand_off);
  // SetVantrelSyncJwt's handling; `renewed` for a token the keeper renewed, taken only while the
  // keeper still holds the credential of its account.
  asio::awaitable<Reply<pb::SetVantrelSyncJwtResponse>> hand_off_sync_jwt(
      Request<pb::SetVantrelSyncJwtRequest> request, bool renewed);
  // A switch is refused while a session is committed to or any profile is restricted.
  std::optional<grpc::Status> refuse_account_switch() const;
  // One authenticated call with the incoming token; the refusal status when the cloud does not take it.
  asio::awaitable<std::optional<grpc::Status>> confirm_incoming_token(std::string token);
  // The sync rounds, their triggers and the push-after-write guard; built once, in `create`.
  std::shared_ptr<cloud_rounds::CloudRounds> cloud_rounds_;
  vantrel_runtime::BroadcastSender<pb::ProfileCatalogChange> catalog_changes_{64};
  const vantrel_core::catalog::Catalog* app_catalog_ = nullptr;
  bool degraded_ = false;
  // Open from before the stored profiles are registered until `write_startup_stores`.
  std::optional<vantrel_daemon_backend::OwnWriteBatch> startup_writes_;
  std::mutex first_list_mutex_;
  std::condition_variable first_list_done_cv_;
  bool first_list_done_ = false;
  std::shared_ptr<privileged_calls::PrivilegedCalls> privileged_;
  std::shared_ptr<control_dns::ControlDns> control_dns_;

  // The strictness slot (block-strictness preferences in force). Its mutex is held by a set from the
  // loosening check until the new value is applied everywhere, so sets apply one at a time and the
  // slot, the file, the enforcer and the executor never disagree. Taken before any of the backend's locks.
  std::mutex strictness_mutex_;
  vantrel_daemon_backend::block_strictness::BlockStrictnessPreferences strictness_;
  std::shared_ptr<UnsupportedBrowserEnforcer> browser_enforcer_;

  // ---- Partner approvals (see the handler block above)
  ApprovalSpends approval_spends_;

  // ---- Capabilities: true while the compiled profiles block a website (the enforcement planner sets
  // it), and the focus feed's health.
  std::shared_ptr<std::atomic<bool>> website_block_gate_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<vantrel_daemon_shared::focus_health::FocusTrackingHealth> focus_health_ =
      vantrel_daemon_shared::focus_health::FocusTrackingHealth::shared();

  // ---- Desktop usage: the tracker and the profile activity log the usage answers read.
  vantrel_daemon_backend::SharedDesktopTracker desktop_;
  std::shared_ptr<vantrel_daemon_backend::profile_activity::ProfileActivityLog> activity_log_;
};

}  // namespace vantrel_daemon_server
