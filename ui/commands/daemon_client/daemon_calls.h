// The daemon calls behind the page's commands, each in the common form of grpc_client (the cached
// client, "gRPC error: ..." texts), with the conversion of each reply into the JSON the page reads.
// The pure conversions are declared too, so they can be checked without a daemon.
//
// Payloads towards the page never fail on the daemon's data: an enumeration value without a name
// becomes the unspecified text, a null or a dropped entry, as each call says.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "networks.pb.h"
#include "preferences.pb.h"
#include "profile_service.pb.h"
#include "profiles.pb.h"
#include "ui/commands/daemon_client/grpc_client.h"
#include "usage.pb.h"

namespace vantrel_ui_commands::grpc_client {

using nlohmann::json;
// Payloads for the page keep their keys in the order they are written.
using nlohmann::ordered_json;

// ---- Control DNS ----------------------------------------------------------------------------------
asio::awaitable<Outcome<ordered_json>> get_control_dns();
asio::awaitable<Outcome<ordered_json>> set_control_dns(bool enabled);

// ---- Preferences ----------------------------------------------------------------------------------
asio::awaitable<Outcome<ordered_json>> get_notification_preferences();
asio::awaitable<Outcome<ordered_json>> set_notification_preferences(bool show_app_blocked);
asio::awaitable<Outcome<ordered_json>> get_block_strictness_preferences();
struct BlockStrictness {
  bool block_unsupported_browsers = false;
  std::uint32_t extension_reenable_seconds = 0;
  bool block_embedded_content = false;
  bool require_incognito_access = false;
};
asio::awaitable<Outcome<ordered_json>> set_block_strictness_preferences(BlockStrictness preferences);

// ---- Networks -------------------------------------------------------------------------------------
ordered_json capture_payload_from(const vantrel_daemon_protobuf::CaptureCurrentNetworkResponse& reply);
ordered_json captured_network_rows(const vantrel_daemon_protobuf::ListCapturedNetworksResponse& reply);
ordered_json connected_wifi_payload(const vantrel_daemon_protobuf::GetConnectedWifiBssidResponse& reply);
ordered_json known_wifi_networks_payload(const vantrel_daemon_protobuf::ListKnownWifiNetworksResponse& reply);
ordered_json network_identity_payload(int permission, bool bssid_identity_supported);
asio::awaitable<Outcome<ordered_json>> capture_current_network();
asio::awaitable<Outcome<ordered_json>> list_captured_networks();
asio::awaitable<Outcome<ordered_json>> get_connected_wifi();
asio::awaitable<Outcome<ordered_json>> list_known_wifi_networks();
asio::awaitable<Outcome<ordered_json>> suggest_network_nickname(bool allow_location_read);
asio::awaitable<Outcome<ordered_json>> get_network_identity_status();
asio::awaitable<Outcome<ordered_json>> request_network_permission();

// ---- Location and geofences -----------------------------------------------------------------------
ordered_json current_location_payload(const vantrel_daemon_protobuf::GetCurrentLocationResponse& reply);
ordered_json geolocation_debug_payload(const vantrel_daemon_protobuf::GetGeolocationDebugResponse& reply);
asio::awaitable<Outcome<ordered_json>> get_current_location();
asio::awaitable<Outcome<ordered_json>> get_geolocation_debug();
// The base64 text of the sealed blob; a refusal is the daemon's message alone.
asio::awaitable<Outcome<ordered_json>> seal_geofence_definition(std::string geofence_id,
                                                                std::string plaintext);
// The opened text, or null (malformed sealed text, a refusal to open, bytes that are not UTF-8).
asio::awaitable<Outcome<ordered_json>> unseal_geofence_definition(std::string geofence_id,
                                                                  std::string sealed_text);

// ---- Capabilities, sync status, browsers ----------------------------------------------------------
// The exec gate's record of a reply's report (none given: nullptr); no record for a state without a name.
std::optional<ordered_json> exec_gate_payload(const vantrel_daemon_protobuf::ExecGateReport* report);
Outcome<ordered_json> capabilities_payload(
    const vantrel_daemon_protobuf::GetDaemonCapabilitiesResponse& reply);
asio::awaitable<Outcome<ordered_json>> get_daemon_capabilities();
// Whether the daemon is there, from a call made now and the channel's state after it, never from an
// error's words: {"reachable", "code" (the call's gRPC status, 0 when it answered; absent without a
// channel), "channel" ("idle", "connecting", "ready", "transient_failure", "shutdown", or "none"),
// "startCommand", and when not reachable "managed" (the user's service manager runs the daemon) and
// "helper" ("running", "stopped" or "unknown", the root helper's service)}. A daemon that answers, or that
// holds the channel ready while a call runs late, is reachable; "unavailable", a failing or shut channel, or
// none at all is not. Always answers.
asio::awaitable<Outcome<ordered_json>> get_daemon_connection();
// The channel state's name as get_daemon_connection gives it.
std::string_view channel_state_name(int state);
ordered_json sync_status_payload(const vantrel_daemon_protobuf::GetCloudSyncStatusResponse& reply);
asio::awaitable<Outcome<ordered_json>> get_sync_status();
asio::awaitable<Outcome<ordered_json>> get_cloud_sync_device_identity();
asio::awaitable<Outcome<ordered_json>> set_cloud_sync_device_name(std::string device_name);
ordered_json sync_device_info(const vantrel_daemon_protobuf::VantrelSyncDevice& device);
ordered_json browser_protection_payload(
    const vantrel_daemon_protobuf::GetBrowserProtectionStatusResponse& reply);
asio::awaitable<Outcome<ordered_json>> get_browser_protection_status();
ordered_json site_icon_map(const vantrel_daemon_protobuf::GetSiteIconsResponse& reply);
asio::awaitable<Outcome<ordered_json>> get_site_icons(std::vector<std::string> hosts);
asio::awaitable<Outcome<ordered_json>> request_accessibility_permission();

// ---- Vault enrollment -----------------------------------------------------------------------------
ordered_json vault_enrollment_state_payload(
    const vantrel_daemon_protobuf::GetVaultEnrollmentStateResponse& reply);
asio::awaitable<Outcome<ordered_json>> list_vault_enrollments();
asio::awaitable<Outcome<ordered_json>> vault_enrollment_state();
asio::awaitable<Outcome<ordered_json>> reopen_vault_enrollment();
asio::awaitable<Outcome<ordered_json>> approve_vault_enrollment(std::string device_id);
asio::awaitable<Outcome<ordered_json>> deny_vault_enrollment(std::string device_id);

// ---- Profiles -------------------------------------------------------------------------------------
asio::awaitable<Outcome<vantrel_daemon_protobuf::Profile>> get_profile(std::string id);
// The daemon's order. A failure whose text names a lost transport empties the client cache first.
asio::awaitable<Outcome<std::vector<vantrel_daemon_protobuf::Profile>>> list_profiles();

// A field of an edit that may be left alone, cleared (given as nothing) or set.
struct Clear {};
template <class T>
using Tristate = std::optional<std::variant<Clear, T>>;

struct IconData {
  std::string symbol;
  std::string color;
  std::vector<std::string> items;
  std::string layout;
};

// The page's partial edit: every field but `id` may be absent (keep what the profile has).
struct ProfileEdit {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::int32_t> priority;
  std::optional<vantrel_daemon_protobuf::Rules> rules;
  Tristate<vantrel_daemon_protobuf::ConditionExpression> activation_condition;
  std::optional<std::string> lock_json;  // the JSON form of a Lock
  std::optional<std::vector<std::string>> sync_device_ids;
  std::optional<json> youtube_suggestions_settings;
  std::optional<json> reddit_distraction_settings;
  std::optional<json> instagram_distraction_settings;
  std::optional<json> youtube_channel_rules;
  std::optional<bool> require_partner_approval;
  std::optional<std::vector<std::string>> accountability_partner_user_ids;
  Tristate<IconData> icon;
};

std::optional<std::string> json_value_to_opt_string(const std::optional<json>& value);
std::optional<vantrel_daemon_protobuf::ConditionExpression> resolve_activation_condition(
    const Tristate<vantrel_daemon_protobuf::ConditionExpression>& requested,
    const std::optional<vantrel_daemon_protobuf::ConditionExpression>& current);
// The profile sent to UpdateProfile: the edit laid over `current` field by field.
vantrel_daemon_protobuf::Profile apply_edit(const vantrel_daemon_protobuf::Profile& current,
                                            const ProfileEdit& edit);
// GetProfile, then UpdateProfile with apply_edit; the daemon's stored profile.
asio::awaitable<Outcome<vantrel_daemon_protobuf::Profile>> update_profile(ProfileEdit edit);

// ---- Unlock attempts ------------------------------------------------------------------------------
ordered_json unlock_attempt_state_payload(const vantrel_daemon_protobuf::UnlockAttemptState& state);
ordered_json expired_attempt_payload(std::string attempt_id);
Outcome<int> attempt_purpose_from_name(std::string_view name);
struct UnlockDataRequest {
  std::string variant;
  std::string value;
};
Outcome<vantrel_daemon_protobuf::UnlockData> unlock_data_proto(const UnlockDataRequest& request);
// The fixed label of the unlock data for spans and log lines ("none", the four variants, "unknown");
// never the value, which may be a password.
std::string_view unlock_method(const UnlockDataRequest* request);
struct PomodoroPlanRequest {
  std::uint32_t cycles = 0;
  std::uint32_t work_seconds = 0;
  std::uint32_t rest_seconds = 0;
};

// ---- Switching, pausing, sessions -----------------------------------------------------------------
// Each: get_client, the request from the arguments, one call, the answer for the page.
asio::awaitable<Outcome<bool>> set_profile_enabled(std::string id, bool enabled);
// The unlock data is converted once the client is in place; its refusal is the error.
asio::awaitable<Outcome<bool>> temporarily_disable_profile(std::string id, std::uint64_t duration_seconds,
                                                           std::optional<UnlockDataRequest> unlock_data);
// {"started_at_unix", "until_unix"}; a session the daemon did not start is an error with its reason.
asio::awaitable<Outcome<ordered_json>> start_profile_session(std::string id, std::uint64_t duration_seconds,
                                                             std::optional<PomodoroPlanRequest> pomodoro,
                                                             bool commit);
asio::awaitable<Outcome<bool>> end_profile_session(std::string id);

// ---- Unlocking ------------------------------------------------------------------------------------
asio::awaitable<Outcome<bool>> unlock_profile(std::string profile_id,
                                              std::optional<UnlockDataRequest> unlock_data, bool for_edit);
// The purpose name is read before the client is fetched.
asio::awaitable<Outcome<ordered_json>> begin_unlock_attempt(std::string profile_id, std::string purpose_name);
// Get and submit answer the expired state of the attempt asked about when the daemon no longer knows
// it (NOT_FOUND or DEADLINE_EXCEEDED); other failures are "gRPC error: " + the status message.
asio::awaitable<Outcome<ordered_json>> get_unlock_attempt(std::string attempt_id);
asio::awaitable<Outcome<ordered_json>> submit_unlock_group(std::string attempt_id, std::string text);
asio::awaitable<Outcome<bool>> cancel_unlock_attempt(std::string attempt_id);
// Breaks and restock: the expired state as for get; any other refusal is the status message alone.
asio::awaitable<Outcome<ordered_json>> convert_unlock_attempt_to_break(std::string attempt_id);
asio::awaitable<Outcome<ordered_json>> take_emergency_break(std::string profile_id, std::string request_id);
asio::awaitable<Outcome<ordered_json>> restock_hold_emergency(std::string profile_id,
                                                              std::uint32_t held_seconds,
                                                              std::uint64_t begun_generation);

// ---- Block lists and synced devices ---------------------------------------------------------------
// A block list for the page: "id", "name", "kind" (the integer as it is), "entries".
ordered_json block_list_data(const vantrel_daemon_protobuf::BlockList& list);
asio::awaitable<Outcome<ordered_json>> list_block_lists();
// Get, create and update answer "No block list in response" when the reply carries none.
asio::awaitable<Outcome<ordered_json>> get_block_list(std::string id);
asio::awaitable<Outcome<ordered_json>> create_block_list(std::string name, std::int32_t kind,
                                                         std::vector<std::string> entries);
// `data`: the page's UpdateBlockListPayload, already read.
asio::awaitable<Outcome<ordered_json>> update_block_list(const json& data);
asio::awaitable<Outcome<bool>> delete_block_list(std::string id);
asio::awaitable<Outcome<ordered_json>> list_vantrel_sync_devices();

// ---- Usage statistics -----------------------------------------------------------------------------
ordered_json desktop_usage_statistics_from_proto(
    const vantrel_daemon_protobuf::GetDesktopUsageStatisticsResponse& reply);
ordered_json desktop_usage_detail_from_proto(
    const vantrel_daemon_protobuf::GetDesktopUsageDetailResponse& reply);
std::uint64_t statistics_row_count(const ordered_json& payload);
asio::awaitable<Outcome<TypedStream<vantrel_daemon_protobuf::GetDesktopUsageStatisticsResponse>>>
watch_desktop_usage_statistics();
asio::awaitable<Outcome<TypedStream<vantrel_daemon_protobuf::ProfileCatalogChange>>> watch_profile_catalog();

}  // namespace vantrel_ui_commands::grpc_client
