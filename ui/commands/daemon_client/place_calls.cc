// The daemon calls of places: Wi-Fi networks and their captures, location and geofences.
#include <cmath>

#include "shared/daemon_shared/network_hash.h"
#include "shared/runtime/base64.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"
#include "ui/commands/daemon_client/call_json.h"
#include "ui/commands/daemon_client/daemon_calls.h"

namespace vantrel_ui_commands::grpc_client {
namespace {

namespace pb = vantrel_daemon_protobuf;
namespace network_hash = vantrel_daemon_shared::network_hash;
constexpr std::string_view kTarget = "vantrel_ui_commands::grpc_client";
using call_json::opt_text;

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

}  // namespace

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

}  // namespace vantrel_ui_commands::grpc_client
