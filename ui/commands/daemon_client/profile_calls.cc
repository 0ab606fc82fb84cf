#include "ui/commands/daemon_client/daemon_calls.h"

#include <charconv>
#include <cmath>

#include "shared/daemon_shared/network_hash.h"
#include "shared/runtime/base64.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/text_form/lock_json.h"
#include "shared/types/text_form/text_form.h"

namespace vantrel_ui_commands::grpc_client {
namespace {

namespace pb = vantrel_daemon_protobuf;
namespace network_hash = vantrel_daemon_shared::network_hash;
constexpr std::string_view kTarget = "vantrel_ui_commands::grpc_client";

ordered_json opt_text(bool has, const std::string& value) {
  return has ? ordered_json(value) : ordered_json(nullptr);
}

// A number the page can read: null when not finite.
ordered_json number(double value) {
  return std::isfinite(value) ? ordered_json(value) : ordered_json(nullptr);
}
ordered_json opt_number(bool has, double value) {
  return has ? number(value) : ordered_json(nullptr);
}

std::string trimmed(std::string_view text) {
  return std::string(vantrel_runtime::trim_white_space(text));
}

// Hash texts of a list of byte strings; nothing when one is not 32 bytes (with that error).
std::expected<std::vector<std::string>, std::string> hash_texts(
    const google::protobuf::RepeatedPtrField<std::string>& hashes) {
  std::vector<std::string> out;
  for (const auto& bytes : hashes) {
    auto hash = network_hash::NetworkHash::from_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!hash) return std::unexpected(hash.error().message());
    out.push_back(hash->to_hex());
  }
  return out;
}

ordered_json string_list(const google::protobuf::RepeatedPtrField<std::string>& list) {
  ordered_json out = ordered_json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

template <class T>
ordered_json number_list(const google::protobuf::RepeatedField<T>& list) {
  ordered_json out = ordered_json::array();
  for (auto v : list) out.push_back(v);
  return out;
}

std::string_view capability_text(int value) {
  switch (value) {
    case 1:
      return "full";
    case 2:
      return "app_only";
    case 3:
      return "unavailable";
    default:
      return "unknown";
  }
}

std::string_view activity_state_text(int value) {
  switch (value) {
    case 1:
      return "off";
    case 2:
      return "armed";
    case 3:
      return "blocking";
    default:
      return "unknown";
  }
}

template <class Entry>
ordered_json time_rows(const google::protobuf::RepeatedPtrField<Entry>& rows, const char* key,
                       const std::string& (Entry::*field)() const) {
  ordered_json out = ordered_json::array();
  for (const auto& row : rows)
    out.push_back(ordered_json{{key, (row.*field)()}, {"secondsTotal", row.seconds_total()}});
  return out;
}

ordered_json window_rows(const google::protobuf::RepeatedPtrField<pb::DesktopWindowTimeEntry>& rows) {
  return time_rows(rows, "bucketKey", &pb::DesktopWindowTimeEntry::bucket_key);
}
ordered_json exe_rows(const google::protobuf::RepeatedPtrField<pb::DesktopExeTimeEntry>& rows) {
  return time_rows(rows, "executablePath", &pb::DesktopExeTimeEntry::executable_path);
}
ordered_json website_rows(const google::protobuf::RepeatedPtrField<pb::DesktopWebsiteTimeEntry>& rows) {
  return time_rows(rows, "siteKey", &pb::DesktopWebsiteTimeEntry::site_key);
}

}  // namespace

// ---- Control DNS ----------------------------------------------------------------------------------

asio::awaitable<Outcome<ordered_json>> get_control_dns() {
  auto reply = co_await daemon_call<pb::GetControlDnsResponse>("GetControlDns", pb::GetControlDnsRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return ordered_json{{"enabled", reply->enabled()},
                         {"message", opt_text(reply->has_message(), reply->message())}};
}

asio::awaitable<Outcome<ordered_json>> set_control_dns(bool enabled) {
  pb::SetControlDnsRequest request;
  request.set_enabled(enabled);
  auto reply = co_await daemon_call<pb::SetControlDnsResponse>("SetControlDns", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->ok())
    co_return std::unexpected(reply->has_message() ? reply->message()
                                                   : std::string("control DNS request failed"));
  co_return ordered_json{{"enabled", reply->enabled()},
                         {"message", opt_text(reply->has_message(), reply->message())}};
}

// ---- Preferences ----------------------------------------------------------------------------------

namespace {
ordered_json strictness_payload(const pb::BlockStrictnessPreferences& p) {
  return ordered_json{{"blockUnsupportedBrowsers", p.block_unsupported_browsers()},
                      {"extensionReenableSeconds", p.extension_reenable_seconds()},
                      {"blockEmbeddedContent", p.block_embedded_content()},
                      {"requireIncognitoAccess", p.require_incognito_access()}};
}
Outcome<ordered_json> notification_payload(const pb::NotificationPreferencesResponse& reply) {
  if (!reply.has_preferences()) return std::unexpected(std::string("missing preferences"));
  return ordered_json{{"showAppBlocked", reply.preferences().show_app_blocked()}};
}
}  // namespace

asio::awaitable<Outcome<ordered_json>> get_notification_preferences() {
  auto reply = co_await daemon_call<pb::NotificationPreferencesResponse>(
      "GetNotificationPreferences", pb::GetNotificationPreferencesRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return notification_payload(*reply);
}

asio::awaitable<Outcome<ordered_json>> set_notification_preferences(bool show_app_blocked) {
  pb::SetNotificationPreferencesRequest request;
  request.mutable_preferences()->set_show_app_blocked(show_app_blocked);
  auto reply =
      co_await daemon_call<pb::NotificationPreferencesResponse>("SetNotificationPreferences", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return notification_payload(*reply);
}

asio::awaitable<Outcome<ordered_json>> get_block_strictness_preferences() {
  auto reply = co_await daemon_call<pb::GetBlockStrictnessPreferencesResponse>(
      "GetBlockStrictnessPreferences", pb::GetBlockStrictnessPreferencesRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->has_preferences()) co_return std::unexpected(std::string("missing preferences"));
  co_return strictness_payload(reply->preferences());
}

asio::awaitable<Outcome<ordered_json>> set_block_strictness_preferences(BlockStrictness preferences) {
  pb::SetBlockStrictnessPreferencesRequest request;
  auto* p = request.mutable_preferences();
  p->set_block_unsupported_browsers(preferences.block_unsupported_browsers);
  p->set_extension_reenable_seconds(preferences.extension_reenable_seconds);
  p->set_block_embedded_content(preferences.block_embedded_content);
  p->set_require_incognito_access(preferences.require_incognito_access);
  auto reply = co_await daemon_call<pb::SetBlockStrictnessPreferencesResponse>(
      "SetBlockStrictnessPreferences", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->ok()) co_return std::unexpected(std::string("SetBlockStrictnessPreferences rejected"));
  if (!reply->has_preferences()) co_return std::unexpected(std::string("missing preferences"));
  co_return strictness_payload(reply->preferences());
}

// ---- Networks -------------------------------------------------------------------------------------

ordered_json capture_payload_from(const pb::CaptureCurrentNetworkResponse& reply) {
  auto result = [](std::string_view status, ordered_json hashes = ordered_json::array()) {
    return ordered_json{{"status", status}, {"bssidHashes", std::move(hashes)}};
  };
  switch (static_cast<int>(reply.status())) {
    case 2:
      return result("off_network");
    case 3:
      return result("stale");
    case 5:
      return result("permission_denied");
    case 6: {
      auto hashes = hash_texts(reply.bssid_hashes());
      if (!hashes) {
        VLOG_WARN(kTarget,
                  "capture_current_network: refusing a BSSID capture with a malformed member — reporting "
                  "'unavailable' rather than arming a shrunken identity",
                  {"error", hashes.error()});
        return result("unavailable");
      }
      if (hashes->empty()) {
        VLOG_WARN(kTarget, "capture_current_network: daemon reported a capture but carried no usable hash",
                  {"daemon_status", 6});
        return result("unavailable");
      }
      return result("captured", ordered_json(*hashes));
    }
    default:
      return result("unavailable");
  }
}

ordered_json captured_network_rows(const pb::ListCapturedNetworksResponse& reply) {
  ordered_json out = ordered_json::array();
  for (const auto& entry : reply.networks()) {
    auto hashes = hash_texts(entry.bssid_hashes());
    if (!hashes || hashes->empty()) continue;
    out.push_back(ordered_json{{"nickname", trimmed(entry.nickname())},
                               {"lastSeenUnix", entry.last_seen_unix()},
                               {"bssidHashes", ordered_json(*hashes)}});
  }
  return out;
}

ordered_json connected_wifi_payload(const pb::GetConnectedWifiBssidResponse& reply) {
  ordered_json bssid = nullptr, ssid = nullptr;
  if (reply.has_bssid()) {
    auto t = vantrel_runtime::trim_white_space(reply.bssid());
    if (!t.empty()) bssid = vantrel_runtime::to_upper_full(t);
  }
  if (reply.has_ssid()) {
    auto t = vantrel_runtime::trim_white_space(reply.ssid());
    if (!t.empty()) ssid = std::string(t);
  }
  return ordered_json{{"bssid", bssid}, {"ssid", ssid}};
}

ordered_json known_wifi_networks_payload(const pb::ListKnownWifiNetworksResponse& reply) {
  ordered_json rows = ordered_json::array();
  for (const auto& entry : reply.networks()) {
    auto bssid = vantrel_runtime::trim_white_space(entry.bssid());
    auto ssid = vantrel_runtime::trim_white_space(entry.ssid());
    if (bssid.empty() || ssid.empty()) continue;
    rows.push_back(
        ordered_json{{"bssid", vantrel_runtime::to_upper_full(bssid)}, {"ssid", std::string(ssid)}});
  }
  return ordered_json{{"networks", std::move(rows)}};
}

ordered_json network_identity_payload(int permission, bool bssid_identity_supported) {
  static constexpr std::string_view names[] = {
      "NETWORK_PERMISSION_STATE_UNSPECIFIED",    "NETWORK_PERMISSION_STATE_NOT_REQUIRED",
      "NETWORK_PERMISSION_STATE_GRANTED",        "NETWORK_PERMISSION_STATE_DENIED",
      "NETWORK_PERMISSION_STATE_NOT_DETERMINED", "NETWORK_PERMISSION_STATE_RESTRICTED"};
  auto name = permission >= 1 && permission <= 5 ? names[permission] : names[0];
  return ordered_json{{"permission", name}, {"bssidIdentitySupported", bssid_identity_supported}};
}

asio::awaitable<Outcome<ordered_json>> capture_current_network() {
  auto reply = co_await daemon_call<pb::CaptureCurrentNetworkResponse>("CaptureCurrentNetwork",
                                                                       pb::CaptureCurrentNetworkRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return capture_payload_from(*reply);
}

asio::awaitable<Outcome<ordered_json>> list_captured_networks() {
  auto reply = co_await daemon_call<pb::ListCapturedNetworksResponse>("ListCapturedNetworks",
                                                                      pb::ListCapturedNetworksRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return captured_network_rows(*reply);
}

asio::awaitable<Outcome<ordered_json>> get_connected_wifi() {
  auto reply = co_await daemon_call<pb::GetConnectedWifiBssidResponse>("GetConnectedWifiBssid",
                                                                       pb::GetConnectedWifiBssidRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return connected_wifi_payload(*reply);
}

asio::awaitable<Outcome<ordered_json>> list_known_wifi_networks() {
  auto reply = co_await daemon_call<pb::ListKnownWifiNetworksResponse>("ListKnownWifiNetworks",
                                                                       pb::ListKnownWifiNetworksRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return known_wifi_networks_payload(*reply);
}

asio::awaitable<Outcome<ordered_json>> suggest_network_nickname(bool allow_location_read) {
  pb::SuggestNetworkNicknameRequest request;
  request.set_allow_location_read(allow_location_read);
  auto reply = co_await daemon_call<pb::SuggestNetworkNicknameResponse>("SuggestNetworkNickname", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->has_ssid()) co_return ordered_json(nullptr);
  auto t = vantrel_runtime::trim_white_space(reply->ssid());
  co_return t.empty() ? ordered_json(nullptr) : ordered_json(std::string(t));
}

asio::awaitable<Outcome<ordered_json>> get_network_identity_status() {
  auto reply = co_await daemon_call<pb::GetNetworkIdentityStatusResponse>(
      "GetNetworkIdentityStatus", pb::GetNetworkIdentityStatusRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return network_identity_payload(static_cast<int>(reply->permission()),
                                     reply->bssid_identity_supported());
}

asio::awaitable<Outcome<ordered_json>> request_network_permission() {
  auto reply = co_await daemon_call<pb::GetNetworkIdentityStatusResponse>(
      "RequestNetworkPermission", pb::RequestNetworkPermissionRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return network_identity_payload(static_cast<int>(reply->permission()),
                                     reply->bssid_identity_supported());
}

// ---- Location and geofences -----------------------------------------------------------------------

ordered_json current_location_payload(const pb::GetCurrentLocationResponse& r) {
  return ordered_json{{"reading", r.reading()},
                      {"latitude", opt_number(r.has_latitude(), r.latitude())},
                      {"longitude", opt_number(r.has_longitude(), r.longitude())},
                      {"accuracyMeters", opt_number(r.has_accuracy_meters(), r.accuracy_meters())}};
}

ordered_json geolocation_debug_payload(const pb::GetGeolocationDebugResponse& r) {
  ordered_json borrow = nullptr;
  if (r.has_borrow()) {
    const auto& b = r.borrow();
    borrow = ordered_json{
        {"deviceId", b.device_id()},
        {"deviceLabel", b.device_label()},
        {"provenBy", b.proven_by()},
        {"peerAccuracyMeters", number(b.peer_accuracy_meters())},
        {"proofRangeMeters", number(b.proof_range_meters())},
        {"bleRssiDbm", b.has_ble_rssi_dbm() ? ordered_json(b.ble_rssi_dbm()) : ordered_json(nullptr)},
        {"adoptedAccuracyMeters", number(b.adopted_accuracy_meters())},
        {"fixAgeSeconds", b.fix_age_seconds()},
        {"positionConfirmedByRadios", b.position_confirmed_by_radios()}};
  }
  ordered_json geofences = ordered_json::array();
  for (const auto& g : r.geofences()) {
    geofences.push_back(
        ordered_json{{"geofenceId", g.geofence_id()},
                     {"name", g.name()},
                     {"unsealed", g.unsealed()},
                     {"centerLatitude", number(g.center_latitude())},
                     {"centerLongitude", number(g.center_longitude())},
                     {"radiusMeters", number(g.radius_meters())},
                     {"distanceMeters", opt_number(g.has_distance_meters(), g.distance_meters())},
                     {"verdict", g.verdict()},
                     {"leaderDeviceId", g.leader_device_id()}});
  }
  return ordered_json{{"reading", r.reading()},
                      {"latitude", opt_number(r.has_latitude(), r.latitude())},
                      {"longitude", opt_number(r.has_longitude(), r.longitude())},
                      {"accuracyMeters", opt_number(r.has_accuracy_meters(), r.accuracy_meters())},
                      {"borrow", std::move(borrow)},
                      {"borrowRungComposed", r.borrow_rung_composed()},
                      {"fixUnreadable", r.fix_unreadable()},
                      {"providerAbsent", r.provider_absent()},
                      {"geofences", std::move(geofences)},
                      {"paidLookupsTotal", r.paid_lookups_total()},
                      {"fixOrigin", opt_text(r.has_fix_origin(), r.fix_origin())},
                      {"rememberedAs", opt_text(r.has_remembered_as(), r.remembered_as())}};
}

asio::awaitable<Outcome<ordered_json>> get_current_location() {
  auto reply = co_await daemon_call<pb::GetCurrentLocationResponse>("GetCurrentLocation",
                                                                    pb::GetCurrentLocationRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return current_location_payload(*reply);
}

asio::awaitable<Outcome<ordered_json>> get_geolocation_debug() {
  auto reply = co_await daemon_call<pb::GetGeolocationDebugResponse>("GetGeolocationDebug",
                                                                     pb::GetGeolocationDebugRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return geolocation_debug_payload(*reply);
}

asio::awaitable<Outcome<ordered_json>> seal_geofence_definition(std::string geofence_id,
                                                                std::string plaintext) {
  auto client = co_await get_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  pb::SealGeofenceDefinitionRequest request;
  request.set_geofence_id(std::move(geofence_id));
  request.set_plaintext(std::move(plaintext));
  auto reply =
      co_await call_status<pb::SealGeofenceDefinitionResponse>(*client, "SealGeofenceDefinition", request);
  // A refusal reaches the page in the daemon's own words.
  if (!reply) co_return std::unexpected(std::move(reply.error().message));
  co_return ordered_json(vantrel_runtime::base64_encode(std::string_view(reply->sealed_blob())));
}

asio::awaitable<Outcome<ordered_json>> unseal_geofence_definition(std::string geofence_id,
                                                                  std::string sealed_text) {
  auto blob = vantrel_runtime::base64_decode_string(vantrel_runtime::trim_white_space(sealed_text));
  if (!blob) co_return ordered_json(nullptr);
  pb::UnsealGeofenceDefinitionRequest request;
  request.set_geofence_id(std::move(geofence_id));
  request.set_sealed_blob(std::move(*blob));
  auto reply =
      co_await daemon_call<pb::UnsealGeofenceDefinitionResponse>("UnsealGeofenceDefinition", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->unsealed() || !vantrel_runtime::is_valid_utf8(reply->plaintext()))
    co_return ordered_json(nullptr);
  co_return ordered_json(reply->plaintext());
}

// ---- Capabilities ---------------------------------------------------------------------------------

std::optional<ordered_json> exec_gate_payload(const pb::ExecGateReport* report) {
  static constexpr std::string_view names[] = {"",
                                               "EXEC_GATE_STATE_NOT_SET_UP",
                                               "EXEC_GATE_STATE_NOT_TURNED_ON",
                                               "EXEC_GATE_STATE_WAITING_FOR_APPROVAL",
                                               "EXEC_GATE_STATE_NO_FULL_DISK_ACCESS",
                                               "EXEC_GATE_STATE_NOT_ENTITLED",
                                               "EXEC_GATE_STATE_OS_TOO_OLD",
                                               "EXEC_GATE_STATE_ENABLED",
                                               "EXEC_GATE_STATE_NOT_RUNNING"};
  if (report == nullptr) return std::nullopt;
  int state = static_cast<int>(report->state());
  if (state < 1 || state > 8) return std::nullopt;
  return ordered_json{{"state", names[state]}, {"reason", report->reason()}};
}

Outcome<ordered_json> capabilities_payload(const pb::GetDaemonCapabilitiesResponse& reply) {
  static constexpr std::string_view kinds[] = {"CONDITION_TYPE_UNSPECIFIED",
                                               "",
                                               "IN_TIME_WINDOW",
                                               "LIMIT_REACHED",
                                               "PRODUCTIVE_TIME_REACHED",
                                               "DAY_OF_WEEK",
                                               "DAY_OF_MONTH",
                                               "MONTH",
                                               "WEEK_OF_YEAR",
                                               "GEOFENCE",
                                               "ON_NETWORK"};
  static constexpr std::string_view statuses[] = {
      "CONDITION_SENSING_STATUS_UNSPECIFIED", "CONDITION_SENSING_STATUS_SENSED",
      "CONDITION_SENSING_STATUS_UNREADABLE", "CONDITION_SENSING_STATUS_UNSENSABLE",
      "CONDITION_SENSING_STATUS_SENSED_WHILE_OPEN"};
  static constexpr std::string_view causes[] = {"CONDITION_SENSING_CAUSE_UNSPECIFIED",
                                                "CONDITION_SENSING_CAUSE_LOCATION_AGENT_UNREACHABLE",
                                                "CONDITION_SENSING_CAUSE_LOCATION_OS_REFUSED",
                                                "CONDITION_SENSING_CAUSE_LOCATION_OS_NOT_DELIVERING",
                                                "CONDITION_SENSING_CAUSE_LOCATION_AWAITING_FIRST_FIX",
                                                "CONDITION_SENSING_CAUSE_USAGE_NOTHING_PICKED"};
  auto gate = exec_gate_payload(reply.has_exec_gate() ? &reply.exec_gate() : nullptr);
  if (!reply.has_capabilities()) return std::unexpected(std::string("daemon returned no capabilities"));
  const auto& c = reply.capabilities();
  ordered_json sensing = ordered_json::array();
  for (const auto& entry : c.condition_sensing()) {
    int kind = static_cast<int>(entry.type());
    int status = static_cast<int>(entry.status());
    int cause = static_cast<int>(entry.cause());
    if (kind < 0 || kind > 10 || kind == 1) continue;
    if (status < 0 || status > 4) continue;
    sensing.push_back(ordered_json{{"kind", kinds[kind]},
                                   {"status", statuses[status]},
                                   {"reason", entry.reason()},
                                   {"durable", entry.durable()},
                                   {"cause", cause >= 1 && cause <= 5 ? causes[cause] : causes[0]}});
  }
  return ordered_json{{"platform", c.platform()},
                      {"appBlockingAvailable", c.app_blocking_available()},
                      {"internetDnsBlockingAvailable", c.internet_dns_blocking_available()},
                      {"tamperResistant", c.tamper_resistant()},
                      {"reason", opt_text(c.has_reason(), c.reason())},
                      {"browserEnforcementBlind", c.browser_enforcement_blind()},
                      {"browserEnforcementBlindReason", opt_text(c.has_browser_enforcement_blind_reason(),
                                                                 c.browser_enforcement_blind_reason())},
                      {"conditionSensing", std::move(sensing)},
                      {"execGate", gate ? std::move(*gate) : ordered_json(nullptr)}};
}

asio::awaitable<Outcome<ordered_json>> get_daemon_capabilities() {
  auto reply = co_await daemon_call<pb::GetDaemonCapabilitiesResponse>("GetDaemonCapabilities",
                                                                       pb::GetDaemonCapabilitiesRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return capabilities_payload(*reply);
}

std::string_view channel_state_name(int state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE:
      return "idle";
    case GRPC_CHANNEL_CONNECTING:
      return "connecting";
    case GRPC_CHANNEL_READY:
      return "ready";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "transient_failure";
    case GRPC_CHANNEL_SHUTDOWN:
      return "shutdown";
    default:
      return "none";
  }
}

asio::awaitable<Outcome<ordered_json>> get_daemon_connection() {
  ordered_json out;
  auto client = co_await get_client();
  if (!client) {
    out["reachable"] = false;
    out["channel"] = "none";
    out["startCommand"] = daemon_start_command();
    co_return out;
  }
  auto reply = co_await call_status<pb::GetDaemonCapabilitiesResponse>(*client, "GetDaemonCapabilities",
                                                                       pb::GetDaemonCapabilitiesRequest());
  const int code = reply ? 0 : reply.error().code;
  const auto state = client->channel()->GetState(false);
  constexpr int kUnavailable = 14;
  out["reachable"] = reply.has_value() || (code != kUnavailable && state == GRPC_CHANNEL_READY);
  out["code"] = code;
  out["channel"] = channel_state_name(state);
  out["startCommand"] = daemon_start_command();
  co_return out;
}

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

// ---- Browsers -------------------------------------------------------------------------------------

ordered_json browser_protection_payload(const pb::GetBrowserProtectionStatusResponse& r) {
  ordered_json browsers = ordered_json::array();
  for (const auto& b : r.browsers())
    browsers.push_back(ordered_json{{"family", b.family()},
                                    {"installId", b.install_id()},
                                    {"addonConnected", b.addon_connected()},
                                    {"incognitoAccessKnown", b.incognito_access_known()},
                                    {"incognitoAccessAllowed", b.incognito_access_allowed()},
                                    {"stale", b.stale()},
                                    {"focused", b.focused()}});
  ordered_json windows = ordered_json::array();
  for (const auto& w : r.setup_windows())
    windows.push_back(ordered_json{
        {"family", w.family()}, {"remainingMs", w.remaining_ms()}, {"retryInMs", w.retry_in_ms()}});
  return ordered_json{
      {"browsers", std::move(browsers)},
      {"blockUnsupportedBrowsers", r.block_unsupported_browsers()},
      {"requireIncognitoAccess", r.require_incognito_access()},
      {"focusedPresent", r.focused_present()},
      {"focusedFamily", r.focused_family()},
      {"focusedProtected", r.focused_protected()},
      {"focusedAddonConnected", r.focused_addon_connected()},
      {"focusedIncognitoAccessDenied", r.focused_incognito_access_denied()},
      {"focusedPrivateUnprotected", r.focused_private_unprotected()},
      {"focusedReason", r.focused_reason()},
      {"enforcementBlind", r.enforcement_blind()},
      {"enforcementBlindReason", opt_text(r.has_enforcement_blind_reason(), r.enforcement_blind_reason())},
      {"enforcing", r.enforcing()},
      {"setupWindows", std::move(windows)}};
}

asio::awaitable<Outcome<ordered_json>> get_browser_protection_status() {
  auto reply = co_await daemon_call<pb::GetBrowserProtectionStatusResponse>(
      "GetBrowserProtectionStatus", pb::GetBrowserProtectionStatusRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return browser_protection_payload(*reply);
}

ordered_json site_icon_map(const pb::GetSiteIconsResponse& reply) {
  ordered_json out = ordered_json::object();
  for (const auto& icon : reply.icons()) {
    if (icon.host().empty() || icon.png().empty()) continue;
    out[icon.host()] =
        "data:image/png;base64," + vantrel_runtime::base64_encode(std::string_view(icon.png()));
  }
  return out;
}

asio::awaitable<Outcome<ordered_json>> get_site_icons(std::vector<std::string> hosts) {
  if (hosts.empty()) co_return ordered_json::object();
  pb::GetSiteIconsRequest request;
  for (auto& h : hosts) request.add_hosts(std::move(h));
  auto reply = co_await daemon_call<pb::GetSiteIconsResponse>("GetSiteIcons", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return site_icon_map(*reply);
}

asio::awaitable<Outcome<ordered_json>> request_accessibility_permission() {
  auto reply = co_await daemon_call<pb::RequestAccessibilityPermissionResponse>(
      "RequestAccessibilityPermission", pb::RequestAccessibilityPermissionRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return ordered_json(reply->trusted());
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

// ---- Profiles -------------------------------------------------------------------------------------

asio::awaitable<Outcome<pb::Profile>> get_profile(std::string id) {
  pb::GetProfileRequest request;
  request.set_id(std::move(id));
  auto reply = co_await daemon_call<pb::ProfileResponse>("GetProfile", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->has_profile()) co_return std::unexpected(std::string("No profile in response"));
  co_return std::move(*reply->mutable_profile());
}

asio::awaitable<Outcome<std::vector<pb::Profile>>> list_profiles() {
  auto reply = co_await daemon_call<pb::ListProfilesResponse>("ListProfiles", pb::ListProfilesRequest());
  if (!reply) {
    const auto& text = reply.error();
    for (std::string_view word : {"transport", "connection", "broken pipe", "cancelled"}) {
      if (text.find(word) != std::string::npos) {
        co_await reset_grpc_client_cache();
        break;
      }
    }
    co_return std::unexpected(std::move(reply.error()));
  }
  std::vector<pb::Profile> out(reply->profiles().begin(), reply->profiles().end());
  co_return out;
}

std::optional<std::string> json_value_to_opt_string(const std::optional<json>& value) {
  if (!value || value->is_null()) return std::nullopt;
  std::string text;
  try {
    text = value->dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
  auto t = vantrel_runtime::trim_white_space(text);
  if (t.empty() || t == "null") return std::nullopt;
  return text;
}

std::optional<pb::ConditionExpression> resolve_activation_condition(
    const Tristate<pb::ConditionExpression>& requested,
    const std::optional<pb::ConditionExpression>& current) {
  if (!requested) return current;
  if (std::holds_alternative<Clear>(*requested)) return std::nullopt;
  return std::get<pb::ConditionExpression>(*requested);
}

pb::Profile apply_edit(const pb::Profile& current, const ProfileEdit& edit) {
  pb::Profile out = current;
  out.set_id(edit.id);
  if (edit.name) out.set_name(*edit.name);
  if (edit.priority) out.set_priority(*edit.priority);
  if (edit.rules) *out.mutable_rules() = *edit.rules;
  auto condition = resolve_activation_condition(
      edit.activation_condition,
      current.has_activation_condition() ? std::optional(current.activation_condition()) : std::nullopt);
  if (condition)
    *out.mutable_activation_condition() = *condition;
  else
    out.clear_activation_condition();
  if (edit.lock_json) {
    pb::Lock parsed;
    std::string problem;
    // The text may hold a lock password: the log names the kind of fault and where it is, never
    // the bytes around it (the reader's own texts quote them).
    if (auto read = vantrel_types::text_form::lock_from_json_text(*edit.lock_json, parsed); !read)
      problem = read.error().message.starts_with("invalid type") ||
                        read.error().message.starts_with("invalid value")
                    ? std::string("not a lock")
                    : read.error().message;
    if (problem.empty())
      *out.mutable_lock() = parsed;
    else
      VLOG_WARN(kTarget, "update_profile: lock JSON parse failed (" + problem + "); keeping existing lock");
  }
  if (edit.sync_device_ids) {
    out.clear_sync_device_ids();
    for (const auto& id : *edit.sync_device_ids) out.add_sync_device_ids(id);
  }
  auto set_text = [](const std::optional<json>& given, auto set, auto clear) {
    if (!given) return;
    if (auto text = json_value_to_opt_string(given))
      set(*text);
    else
      clear();
  };
  set_text(
      edit.youtube_suggestions_settings,
      [&](const std::string& t) { out.set_youtube_suggestions_settings_json(t); },
      [&] { out.clear_youtube_suggestions_settings_json(); });
  set_text(
      edit.reddit_distraction_settings,
      [&](const std::string& t) { out.set_reddit_distraction_settings_json(t); },
      [&] { out.clear_reddit_distraction_settings_json(); });
  set_text(
      edit.instagram_distraction_settings,
      [&](const std::string& t) { out.set_instagram_distraction_settings_json(t); },
      [&] { out.clear_instagram_distraction_settings_json(); });
  set_text(
      edit.youtube_channel_rules, [&](const std::string& t) { out.set_youtube_channel_rules_json(t); },
      [&] { out.clear_youtube_channel_rules_json(); });
  if (edit.require_partner_approval) out.set_require_partner_approval(*edit.require_partner_approval);
  if (edit.accountability_partner_user_ids) {
    out.clear_accountability_partner_user_ids();
    for (const auto& id : *edit.accountability_partner_user_ids) out.add_accountability_partner_user_ids(id);
  }
  out.clear_resolved_app_services();
  if (edit.icon) {
    auto* icon = out.mutable_icon();
    icon->Clear();
    if (const auto* given = std::get_if<IconData>(&*edit.icon)) {
      icon->set_symbol(given->symbol);
      icon->set_color(given->color);
      for (const auto& item : given->items) icon->add_items(item);
      icon->set_layout(given->layout);
    }
  }
  return out;
}

asio::awaitable<Outcome<pb::Profile>> update_profile(ProfileEdit edit) {
  auto client = co_await get_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto current = co_await get_profile(edit.id);
  if (!current) co_return std::unexpected(std::move(current.error()));
  pb::UpdateProfileRequest request;
  *request.mutable_profile() = apply_edit(*current, edit);
  auto reply = co_await call<pb::ProfileResponse>(*client, "UpdateProfile", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->has_profile()) co_return std::unexpected(std::string("No profile in response"));
  co_return std::move(*reply->mutable_profile());
}

// ---- Unlock attempts ------------------------------------------------------------------------------

ordered_json unlock_attempt_state_payload(const pb::UnlockAttemptState& s) {
  static constexpr std::string_view statuses[] = {"unspecified", "in_progress", "mismatch",
                                                  "completed",   "expired",     "withheld"};
  static constexpr std::string_view purposes[] = {"", "unlock", "break", "restock", "edit"};
  int status = static_cast<int>(s.status());
  int purpose = static_cast<int>(s.purpose());
  return ordered_json{
      {"attemptId", s.attempt_id()},
      {"status", status >= 1 && status <= 5 ? statuses[status] : statuses[0]},
      {"groupText", s.group_text()},
      {"groupIndex", s.group_index()},
      {"groupCount", s.group_count()},
      {"codeLength", s.code_length()},
      {"expiresAtUnix", s.expires_at_unix()},
      {"purpose", purpose >= 1 && purpose <= 4 ? ordered_json(purposes[purpose]) : ordered_json(nullptr)},
      {"unlocked", s.unlocked()},
      {"breakUntilUnix",
       s.break_until_unix() == 0 ? ordered_json(nullptr) : ordered_json(s.break_until_unix())},
      {"emergencyRemaining",
       s.has_emergency_remaining() ? ordered_json(s.emergency_remaining()) : ordered_json(nullptr)},
      {"groupReleasedAtUnix", s.group_released_at_unix()}};
}

ordered_json expired_attempt_payload(std::string attempt_id) {
  return ordered_json{{"attemptId", std::move(attempt_id)},
                      {"status", "expired"},
                      {"groupText", ""},
                      {"groupIndex", 0},
                      {"groupCount", 0},
                      {"codeLength", 0},
                      {"expiresAtUnix", 0},
                      {"purpose", nullptr},
                      {"unlocked", false},
                      {"breakUntilUnix", nullptr},
                      {"emergencyRemaining", nullptr},
                      {"groupReleasedAtUnix", 0}};
}

Outcome<int> attempt_purpose_from_name(std::string_view name) {
  if (name == "unlock") return 1;
  if (name == "break") return 2;
  if (name == "restock") return 3;
  if (name == "edit") return 4;
  return std::unexpected("Unknown unlock attempt purpose: " + std::string(name));
}

Outcome<pb::UnlockData> unlock_data_proto(const UnlockDataRequest& request) {
  pb::UnlockData out;
  if (request.variant == "password") {
    out.mutable_password()->set_password(request.value);
  } else if (request.variant == "random_text") {
    out.mutable_random_text()->set_text(request.value);
  } else if (request.variant == "partner_approval") {
    out.mutable_partner_approval()->set_approval_token(request.value);
  } else if (request.variant == "hold") {
    auto text = vantrel_runtime::trim_white_space(request.value);
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint32_t seconds = 0;
    bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (!digits || ec != std::errc() || end != text.data() + text.size())
      return std::unexpected("Invalid hold length: " + vantrel_runtime::debug_quote(request.value));
    out.mutable_hold()->set_held_seconds(seconds);
  } else {
    return std::unexpected("Invalid unlock data variant: " + request.variant);
  }
  return out;
}

std::string_view unlock_method(const UnlockDataRequest* request) {
  if (request == nullptr) return "none";
  for (std::string_view known : {"password", "random_text", "partner_approval", "hold"})
    if (request->variant == known) return known;
  return "unknown";
}

// ---- Switching, pausing, sessions -----------------------------------------------------------------

asio::awaitable<Outcome<bool>> set_profile_enabled(std::string id, bool enabled) {
  pb::SetProfileEnabledRequest request;
  request.set_id(std::move(id));
  request.set_enabled(enabled);
  auto reply = co_await daemon_call<pb::SetProfileEnabledResponse>("SetProfileEnabled", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->enabled();
}

asio::awaitable<Outcome<bool>> temporarily_disable_profile(std::string id, std::uint64_t duration_seconds,
                                                           std::optional<UnlockDataRequest> unlock_data) {
  auto client = co_await get_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  pb::TemporarilyDisableProfileRequest request;
  request.set_id(std::move(id));
  request.set_duration_seconds(duration_seconds);
  if (unlock_data) {
    auto data = unlock_data_proto(*unlock_data);
    if (!data) co_return std::unexpected(std::move(data.error()));
    *request.mutable_unlock_data() = std::move(*data);
  }
  auto reply =
      co_await call<pb::TemporarilyDisableProfileResponse>(*client, "TemporarilyDisableProfile", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->success();
}

asio::awaitable<Outcome<ordered_json>> start_profile_session(std::string id, std::uint64_t duration_seconds,
                                                             std::optional<PomodoroPlanRequest> pomodoro,
                                                             bool commit) {
  pb::StartProfileSessionRequest request;
  request.set_id(std::move(id));
  request.set_commit(commit);
  if (pomodoro) {
    // A session runs by its plan or for a duration, never both.
    request.set_duration_seconds(0);
    request.mutable_pomodoro()->set_cycles(pomodoro->cycles);
    request.mutable_pomodoro()->mutable_rhythm()->set_work_seconds(pomodoro->work_seconds);
    request.mutable_pomodoro()->mutable_rhythm()->set_rest_seconds(pomodoro->rest_seconds);
  } else {
    request.set_duration_seconds(duration_seconds);
  }
  auto reply = co_await daemon_call<pb::StartProfileSessionResponse>("StartProfileSession", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A session the daemon refused did not start: the page gets the daemon's reason, not two times.
  if (!reply->success())
    co_return std::unexpected(reply->message().empty() ? std::string("The session was not started")
                                                       : reply->message());
  co_return ordered_json{{"started_at_unix", reply->started_at_unix()}, {"until_unix", reply->until_unix()}};
}

asio::awaitable<Outcome<bool>> end_profile_session(std::string id) {
  pb::EndProfileSessionRequest request;
  request.set_id(std::move(id));
  auto reply = co_await daemon_call<pb::EndProfileSessionResponse>("EndProfileSession", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->changed();
}

// ---- Unlocking ------------------------------------------------------------------------------------

asio::awaitable<Outcome<bool>> unlock_profile(std::string profile_id,
                                              std::optional<UnlockDataRequest> unlock_data, bool for_edit) {
  auto client = co_await get_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  pb::UnlockProfileRequest request;
  request.set_profile_id(std::move(profile_id));
  request.set_for_edit(for_edit);
  if (unlock_data) {
    auto data = unlock_data_proto(*unlock_data);
    if (!data) co_return std::unexpected(std::move(data.error()));
    *request.mutable_unlock_data() = std::move(*data);
  }
  auto reply = co_await call<pb::UnlockProfileResponse>(*client, "UnlockProfile", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->success();
}

namespace {

// Why an attempt call failed: the daemon's status, or a text of our own (no client).
struct AttemptFailure {
  std::optional<CallStatus> status;
  std::string text;
};

template <class Reply = pb::UnlockAttemptState, class Request>
asio::awaitable<std::expected<Reply, AttemptFailure>> attempt_call(std::string_view method,
                                                                   const Request& request) {
  auto client = co_await get_client();
  if (!client) co_return std::unexpected(AttemptFailure{std::nullopt, std::move(client.error())});
  auto reply = co_await call_status<Reply>(*client, method, request);
  if (!reply) co_return std::unexpected(AttemptFailure{std::move(reply.error()), {}});
  co_return std::move(*reply);
}

// The failure's text: "gRPC error: " + the status message (attempts) or the message alone (breaks
// and restock); a text of our own as it is.
std::string attempt_failure_text(AttemptFailure failure, bool prefixed) {
  if (!failure.status) return std::move(failure.text);
  return prefixed ? "gRPC error: " + failure.status->message : std::move(failure.status->message);
}

// The payload; the expired state of `expired_for` when the daemon no longer knows the attempt
// (NOT_FOUND or DEADLINE_EXCEEDED).
Outcome<ordered_json> attempt_answer(std::expected<pb::UnlockAttemptState, AttemptFailure> reply,
                                     const std::string* expired_for, bool prefixed) {
  if (reply) return unlock_attempt_state_payload(*reply);
  auto& failure = reply.error();
  if (expired_for && failure.status && (failure.status->code == 5 || failure.status->code == 4))
    return expired_attempt_payload(*expired_for);
  return std::unexpected(attempt_failure_text(std::move(failure), prefixed));
}

}  // namespace

asio::awaitable<Outcome<ordered_json>> begin_unlock_attempt(std::string profile_id,
                                                            std::string purpose_name) {
  auto purpose = attempt_purpose_from_name(purpose_name);
  if (!purpose) co_return std::unexpected(std::move(purpose.error()));
  pb::BeginUnlockAttemptRequest request;
  request.set_profile_id(std::move(profile_id));
  request.set_purpose(static_cast<pb::UnlockPurpose>(*purpose));
  co_return attempt_answer(co_await attempt_call("BeginUnlockAttempt", request), nullptr, true);
}

asio::awaitable<Outcome<ordered_json>> get_unlock_attempt(std::string attempt_id) {
  pb::GetUnlockAttemptRequest request;
  request.set_attempt_id(attempt_id);
  co_return attempt_answer(co_await attempt_call("GetUnlockAttempt", request), &attempt_id, true);
}

asio::awaitable<Outcome<ordered_json>> submit_unlock_group(std::string attempt_id, std::string text) {
  pb::SubmitUnlockGroupRequest request;
  request.set_attempt_id(attempt_id);
  request.set_text(std::move(text));
  co_return attempt_answer(co_await attempt_call("SubmitUnlockGroup", request), &attempt_id, true);
}

asio::awaitable<Outcome<bool>> cancel_unlock_attempt(std::string attempt_id) {
  pb::CancelUnlockAttemptRequest request;
  request.set_attempt_id(std::move(attempt_id));
  auto reply = co_await attempt_call<pb::CancelUnlockAttemptResponse>("CancelUnlockAttempt", request);
  if (!reply) co_return std::unexpected(attempt_failure_text(std::move(reply.error()), true));
  co_return reply->cancelled();
}

asio::awaitable<Outcome<ordered_json>> convert_unlock_attempt_to_break(std::string attempt_id) {
  pb::ConvertUnlockAttemptToBreakRequest request;
  request.set_attempt_id(attempt_id);
  co_return attempt_answer(co_await attempt_call("ConvertUnlockAttemptToBreak", request), &attempt_id, false);
}

asio::awaitable<Outcome<ordered_json>> take_emergency_break(std::string profile_id, std::string request_id) {
  pb::TakeEmergencyBreakRequest request;
  request.set_profile_id(std::move(profile_id));
  request.set_request_id(std::move(request_id));
  auto reply = co_await attempt_call<pb::TakeEmergencyBreakResponse>("TakeEmergencyBreak", request);
  if (!reply) co_return std::unexpected(attempt_failure_text(std::move(reply.error()), false));
  co_return ordered_json{{"breakUntilUnix", reply->break_until_unix()}, {"remaining", reply->remaining()}};
}

asio::awaitable<Outcome<ordered_json>> restock_hold_emergency(std::string profile_id,
                                                              std::uint32_t held_seconds,
                                                              std::uint64_t begun_generation) {
  pb::RestockHoldEmergencyRequest request;
  request.set_profile_id(std::move(profile_id));
  request.set_held_seconds(held_seconds);
  request.set_begun_generation(begun_generation);
  auto reply = co_await attempt_call<pb::RestockHoldEmergencyResponse>("RestockHoldEmergency", request);
  if (!reply) co_return std::unexpected(attempt_failure_text(std::move(reply.error()), false));
  co_return ordered_json{{"remaining", reply->remaining()},
                         {"refilled", reply->refilled()},
                         {"restockGeneration", reply->restock_generation()}};
}

// ---- Block lists and synced devices ---------------------------------------------------------------

ordered_json block_list_data(const pb::BlockList& l) {
  ordered_json entries = ordered_json::array();
  for (const auto& e : l.entries()) entries.push_back(e);
  return ordered_json{{"id", l.id()},
                      {"name", l.name()},
                      {"kind", static_cast<int>(l.kind())},
                      {"entries", std::move(entries)}};
}

asio::awaitable<Outcome<ordered_json>> list_block_lists() {
  auto reply =
      co_await daemon_call<pb::ListBlockListsResponse>("ListBlockLists", pb::ListBlockListsRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  ordered_json out = ordered_json::array();
  for (const auto& l : reply->lists()) out.push_back(block_list_data(l));
  co_return out;
}

namespace {
asio::awaitable<Outcome<ordered_json>> one_block_list(std::string_view method,
                                                      const google::protobuf::Message& request) {
  auto reply = co_await daemon_call<pb::BlockListResponse>(method, request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->has_list()) co_return std::unexpected(std::string("No block list in response"));
  co_return block_list_data(reply->list());
}
}  // namespace

asio::awaitable<Outcome<ordered_json>> get_block_list(std::string id) {
  pb::GetBlockListRequest request;
  request.set_id(std::move(id));
  co_return co_await one_block_list("GetBlockList", request);
}

asio::awaitable<Outcome<ordered_json>> create_block_list(std::string name, std::int32_t kind,
                                                         std::vector<std::string> entries) {
  pb::CreateBlockListRequest request;
  request.set_name(std::move(name));
  request.set_kind(static_cast<pb::BlockListKind>(kind));
  for (auto& e : entries) request.add_entries(std::move(e));
  co_return co_await one_block_list("CreateBlockList", request);
}

asio::awaitable<Outcome<ordered_json>> update_block_list(const json& data) {
  pb::UpdateBlockListRequest request;
  auto* list = request.mutable_list();
  list->set_id(data["id"].get<std::string>());
  list->set_name(data["name"].get<std::string>());
  list->set_kind(static_cast<pb::BlockListKind>(data["kind"].get<std::int32_t>()));
  for (const auto& e : data["entries"]) list->add_entries(e.get<std::string>());
  co_return co_await one_block_list("UpdateBlockList", request);
}

asio::awaitable<Outcome<bool>> delete_block_list(std::string id) {
  pb::DeleteBlockListRequest request;
  request.set_id(std::move(id));
  auto reply = co_await daemon_call<pb::DeleteBlockListResponse>("DeleteBlockList", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->success();
}

asio::awaitable<Outcome<ordered_json>> list_vantrel_sync_devices() {
  auto reply = co_await daemon_call<pb::ListVantrelSyncDevicesResponse>("ListVantrelSyncDevices",
                                                                        pb::ListVantrelSyncDevicesRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  ordered_json out = ordered_json::array();
  for (const auto& d : reply->devices()) out.push_back(sync_device_info(d));
  co_return out;
}

// ---- Usage statistics -----------------------------------------------------------------------------

// One conversion for the statistics command and the statistics watch, so the page reads one form.
// A block's "bundleId", a run's "endUnixMs" and a total's "currentStreakSinceUnixMs" are written as
// null when the daemon sends none, keys kept (a block's "profileIds" before its "bundleId"): the
// page's statistics records keep every key, as the watch's pushes always have.

ordered_json desktop_usage_statistics_from_proto(const pb::GetDesktopUsageStatisticsResponse& r) {
  ordered_json segments = ordered_json::array();
  for (const auto& s : r.window_focus_segments())
    segments.push_back(ordered_json{
        {"bucketKey", s.bucket_key()}, {"startUnixMs", s.start_unix_ms()}, {"endUnixMs", s.end_unix_ms()}});
  ordered_json focus = nullptr;
  if (r.has_current_focus())
    focus = ordered_json{{"bucketKey", r.current_focus().bucket_key()},
                         {"sinceUnixMs", r.current_focus().since_unix_ms()}};
  ordered_json probe = nullptr;
  if (r.has_probe_status())
    probe = ordered_json{{"capability", capability_text(static_cast<int>(r.probe_status().capability()))},
                         {"missingPermission", opt_text(r.probe_status().has_missing_permission(),
                                                        r.probe_status().missing_permission())}};
  ordered_json days = ordered_json::array();
  for (const auto& d : r.days()) {
    ordered_json totals = ordered_json::array();
    for (const auto& b : d.block_totals())
      totals.push_back(ordered_json{{"target", b.target()},
                                    {"kind", b.kind()},
                                    {"count", b.count()},
                                    {"bundleId", opt_text(b.has_bundle_id(), b.bundle_id())}});
    days.push_back(ordered_json{{"date", d.date()},
                                {"windowTimes", window_rows(d.window_times())},
                                {"executableTimes", exe_rows(d.executable_times())},
                                {"websiteTimes", website_rows(d.website_times())},
                                {"blockTotals", std::move(totals)}});
  }
  ordered_json blocks = ordered_json::array();
  for (const auto& b : r.recent_blocks())
    blocks.push_back(ordered_json{{"unixMs", b.unix_ms()},
                                  {"kind", b.kind()},
                                  {"target", b.target()},
                                  {"profileIds", string_list(b.profile_ids())},
                                  {"bundleId", opt_text(b.has_bundle_id(), b.bundle_id())}});
  ordered_json runs = ordered_json::array();
  for (const auto& run : r.profile_runs())
    runs.push_back(ordered_json{
        {"profileId", run.profile_id()},
        {"profileName", run.profile_name()},
        {"state", activity_state_text(static_cast<int>(run.state()))},
        {"startUnixMs", run.start_unix_ms()},
        {"endUnixMs", run.has_end_unix_ms() ? ordered_json(run.end_unix_ms()) : ordered_json(nullptr)}});
  ordered_json profile_days = ordered_json::array();
  for (const auto& d : r.profile_days()) {
    ordered_json profiles = ordered_json::array();
    for (const auto& p : d.profiles())
      profiles.push_back(ordered_json{{"profileId", p.profile_id()},
                                      {"profileName", p.profile_name()},
                                      {"armedSeconds", p.armed_seconds()},
                                      {"blockingSeconds", p.blocking_seconds()},
                                      {"blockCount", p.block_count()}});
    profile_days.push_back(ordered_json{{"date", d.date()}, {"profiles", std::move(profiles)}});
  }
  ordered_json totals = ordered_json::array();
  for (const auto& t : r.profile_totals())
    totals.push_back(
        ordered_json{{"profileId", t.profile_id()},
                     {"profileName", t.profile_name()},
                     {"currentState", activity_state_text(static_cast<int>(t.current_state()))},
                     {"currentStreakSinceUnixMs", t.has_current_streak_since_unix_ms()
                                                      ? ordered_json(t.current_streak_since_unix_ms())
                                                      : ordered_json(nullptr)},
                     {"armedSecondsToday", t.armed_seconds_today()},
                     {"blockingSecondsToday", t.blocking_seconds_today()},
                     {"armedSecondsTotal", t.armed_seconds_total()},
                     {"blockingSecondsTotal", t.blocking_seconds_total()},
                     {"longestStreakMs", t.longest_streak_ms()},
                     {"streakCount", t.streak_count()},
                     {"dayStreak", t.day_streak()},
                     {"longestDayStreak", t.longest_day_streak()},
                     {"firstSeenUnixMs", t.first_seen_unix_ms()},
                     {"lastOnUnixMs", t.last_on_unix_ms()},
                     {"blockCountToday", t.block_count_today()},
                     {"blockCountTotal", t.block_count_total()}});
  return ordered_json{{"windowTimes", window_rows(r.window_times())},
                      {"executableTimes", exe_rows(r.executable_times())},
                      {"windowFocusSegments", std::move(segments)},
                      {"currentFocus", std::move(focus)},
                      {"websiteTimes", website_rows(r.website_times())},
                      {"probeStatus", std::move(probe)},
                      {"days", std::move(days)},
                      {"recentBlocks", std::move(blocks)},
                      {"profileRuns", std::move(runs)},
                      {"profileDays", std::move(profile_days)},
                      {"profileTotals", std::move(totals)}};
}

ordered_json desktop_usage_detail_from_proto(const pb::GetDesktopUsageDetailResponse& r) {
  auto key_hours = [](const auto& rows) {
    ordered_json out = ordered_json::array();
    for (const auto& row : rows)
      out.push_back(ordered_json{{"key", row.key()}, {"seconds", number_list(row.seconds())}});
    return out;
  };
  auto spans = [](const auto& rows) {
    ordered_json out = ordered_json::array();
    for (const auto& row : rows)
      out.push_back(ordered_json{
          {"key", row.key()}, {"startUnixMs", row.start_unix_ms()}, {"endUnixMs", row.end_unix_ms()}});
    return out;
  };
  ordered_json days = ordered_json::array();
  for (const auto& d : r.days())
    days.push_back(ordered_json{{"date", d.date()},
                                {"screenHours", number_list(d.screen_hours())},
                                {"appHours", key_hours(d.app_hours())},
                                {"siteHours", key_hours(d.site_hours())},
                                {"appSpans", spans(d.app_spans())},
                                {"siteSpans", spans(d.site_spans())}});
  return ordered_json{{"days", std::move(days)}};
}

std::uint64_t statistics_row_count(const ordered_json& p) {
  auto len = [](const ordered_json& object, const char* key) -> std::uint64_t {
    auto it = object.find(key);
    return it != object.end() && it->is_array() ? it->size() : 0;
  };
  std::uint64_t n = 0;
  for (const char* key : {"windowTimes", "executableTimes", "windowFocusSegments", "websiteTimes",
                          "recentBlocks", "profileRuns", "profileTotals"})
    n += len(p, key);
  if (auto days = p.find("days"); days != p.end() && days->is_array())
    for (const auto& d : *days)
      for (const char* key : {"windowTimes", "executableTimes", "websiteTimes", "blockTotals"})
        n += len(d, key);
  if (auto days = p.find("profileDays"); days != p.end() && days->is_array())
    for (const auto& d : *days) n += len(d, "profiles");
  return n;
}

asio::awaitable<Outcome<TypedStream<pb::GetDesktopUsageStatisticsResponse>>>
watch_desktop_usage_statistics() {
  co_return co_await open_stream<pb::GetDesktopUsageStatisticsResponse>(
      "WatchDesktopUsageStatistics", pb::WatchDesktopUsageStatisticsRequest(), "usage-stats-forward");
}

asio::awaitable<Outcome<TypedStream<pb::ProfileCatalogChange>>> watch_profile_catalog() {
  co_return co_await open_stream<pb::ProfileCatalogChange>(
      "WatchProfileCatalog", pb::WatchProfileCatalogRequest(), "catalog-forward");
}

}  // namespace vantrel_ui_commands::grpc_client
