// The network and location operations and the geofence sealing of the desktop application: which
// Wi-Fi network this machine is on, capturing it as a salted identity, the networks an on-network
// condition may be written for, and sealing place definitions with the account's vault key.
//
// On this system:
// - the Wi-Fi surroundings come from the Wi-Fi reader (NetworkManager over the system bus, nmcli as
//   its fall-back) on the blocking pool; no address is ever logged;
// - location permission is not required (Linux guards no Wi-Fi identity behind it);
// - the current location is the fix ladder's (the location agent, then fixes the user's other
//   devices lend); without the agent it reads "unreadable";
// - GetGeolocationDebug answers its diagnostic data in a development build only; an installed
//   build answers PERMISSION_DENIED, since the answer carries the places' coordinates.
#include <exception>
#include <shared_mutex>

#include "core/geofence.h"
#include "daemon/backend/sensing/captured_networks.h"
#include "daemon/backend/sensing/condition_sensing.h"
#include "daemon/backend/sensing/geofence_sensor.h"
#include "daemon/backend/sensing/network_sensor.h"
#include "daemon/backend/storage/pref_stores.h"
#include "daemon/backend/vault/vault_enrollment.h"
#include "daemon/server/request_conventions.h"
#include "daemon/server/vantrel_daemon_server.h"
#include "platform/wifi/wifi_networks.h"
#include "shared/daemon_shared/ichnaea.h"
#include "shared/daemon_shared/location.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_server {
namespace {

namespace rt = vantrel_runtime;
namespace bssid = vantrel_platform::wifi::bssid;
namespace network_hash = vantrel_daemon_shared::network_hash;
namespace network_sensor = vantrel_daemon_backend::network_sensor;
namespace vault_enrollment = vantrel_daemon_backend::vault_enrollment;
namespace wifi_networks = vantrel_platform::wifi::wifi_networks;
namespace location_permission = vantrel_daemon_shared::location_permission;
using vantrel_types::logging::Field;

constexpr std::string_view kBackendTarget = "vantrel_daemon_backend";
constexpr std::string_view kNoPlaceYet =
    "this device can't save a place yet: it has no access to your account's vault key. Sign in, let it sync, "
    "and approve it from a device that already has access";

std::string_view permission_text(location_permission::PermissionState p) {
  switch (p) {
    case location_permission::PermissionState::Denied:
      return "denied";
    case location_permission::PermissionState::NotDetermined:
      return "not_determined";
    case location_permission::PermissionState::Restricted:
      return "restricted";
    default:
      return "";
  }
}

struct Capture {
  pb::CaptureNetworkStatus status = pb::CAPTURE_NETWORK_STATUS_UNAVAILABLE;
  std::string text = "unavailable";
  std::optional<network_hash::NetworkHash> hash;
};

// A job for the blocking pool that never throws out of it.
template <class T, class F>
asio::awaitable<std::optional<T>> on_blocking_pool(F job) {
  auto access = network_sensor::wifi_access();
  if (!access || !access->reader) co_return std::nullopt;
  try {
    co_return co_await rt::spawn_blocking(access->blocking, std::move(job));
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (...) {
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::vector<vantrel_platform::wifi::remembered_networks::RememberedNetwork>>
VantrelDaemonServer::remembered_networks_cached() {
  using List = std::vector<vantrel_platform::wifi::remembered_networks::RememberedNetwork>;
  auto guard = co_await network_lists_.mutex.lock();
  const auto now = env_.clock->now_steady();
  if (network_lists_.remembered && now - network_lists_.remembered->second < kNetworkListTtl)
    co_return network_lists_.remembered->first;
  auto access = network_sensor::wifi_access();
  auto reader = access ? access->reader : nullptr;
  auto job = [reader]() -> List {
    auto r = reader->remembered_networks();
    return r ? std::move(*r) : List{};
  };
  List list = (co_await on_blocking_pool<List>(std::move(job))).value_or(List{});
  network_lists_.remembered.emplace(list, env_.clock->now_steady());
  co_return list;
}

asio::awaitable<std::vector<wifi_networks::WifiNetwork>> VantrelDaemonServer::known_networks_cached() {
  using List = std::vector<wifi_networks::WifiNetwork>;
  auto guard = co_await network_lists_.mutex.lock();
  const auto now = env_.clock->now_steady();
  if (network_lists_.known && now - network_lists_.known->second < kNetworkListTtl)
    co_return network_lists_.known->first;
  auto access = network_sensor::wifi_access();
  auto reader = access ? access->reader : nullptr;
  auto job = [reader]() -> List {
    std::map<std::string, std::string> merged;
    std::vector<std::string> order;
    auto add = [&](const std::string& address, const std::optional<std::string>& name) {
      auto pair = wifi_networks::network_pair(address, name);
      if (!pair) return;
      if (merged.count(pair->bssid) == 0) order.push_back(pair->bssid);
      wifi_networks::merge_network(merged, pair->bssid, pair->name);
    };
    auto current = reader->current_network();
    if (const auto* a = std::get_if<bssid::Associated>(&current.read)) add(a->bssid, current.name);
    if (auto cached = reader->cached_networks())
      for (const auto& seen : *cached) add(seen.bssid, seen.name);
    List out;
    for (const auto& address : order) out.push_back({address, merged[address]});
    return wifi_networks::dedupe_sort(std::move(out));
  };
  List list = (co_await on_blocking_pool<List>(std::move(job))).value_or(List{});
  network_lists_.known.emplace(list, env_.clock->now_steady());
  co_return list;
}

asio::awaitable<Reply<pb::CaptureCurrentNetworkResponse>> VantrelDaemonServer::capture_current_network(
    Request<pb::CaptureCurrentNetworkRequest>) {
  RequestSpan span("daemon.capture_current_network",
                   {Field::empty("trace_id"), Field::empty("capture.status")});
  record_trace_id_field(span);
  // The two reads run in child spans of the request's.
  auto child = [&span](std::string_view name) {
    auto entered = span.handle().enter();
    return vantrel_types::logging::SpanHandle::create(vantrel_types::logging::Level::Info, kBackendTarget,
                                                      name, {});
  };
  Capture capture;
  {
    auto identity = child("network.read_identity");
    auto in_identity = [&identity](auto&& f) {
      auto entered = identity.enter();
      f();
    };
    const auto permission = location_permission::location_permission();
    if (permission != location_permission::PermissionState::NotRequired &&
        permission != location_permission::PermissionState::Granted) {
      in_identity([&] {
        VLOG_INFO(kBackendTarget, "capture_current_network: location permission refuses the network read",
                  {"permission", permission_text(permission)});
      });
      capture = {pb::CAPTURE_NETWORK_STATUS_PERMISSION_DENIED, "permission_denied", std::nullopt};
    } else {
      const bssid::RawBssidRead raw = co_await network_sensor::read_current_bssid();
      std::optional<bssid::Bssid> parsed;
      if (const auto* a = std::get_if<bssid::Associated>(&raw)) parsed = bssid::Bssid::parse(a->bssid);
      if (std::holds_alternative<bssid::NotAssociated>(raw)) {
        capture = {pb::CAPTURE_NETWORK_STATUS_OFF_NETWORK, "off_network", std::nullopt};
      } else if (!parsed) {
        capture = {pb::CAPTURE_NETWORK_STATUS_STALE, "stale", std::nullopt};
      } else if (auto hash = vault_enrollment::hash_current_bssid(*parsed); !hash) {
        in_identity([&] {
          VLOG_WARN(kBackendTarget, "capture_current_network: cannot hash BSSID (no vault salt yet): " +
                                        hash.error().message);
        });
        capture = {pb::CAPTURE_NETWORK_STATUS_UNAVAILABLE, "unavailable", std::nullopt};
      } else {
        capture = {pb::CAPTURE_NETWORK_STATUS_CAPTURED_BSSID, "captured_bssid", *hash};
      }
    }
  }
  span.record({"capture.status", capture.text});
  pb::CaptureCurrentNetworkResponse response;
  response.set_status(capture.status);
  if (capture.hash) {
    // The name is read only with the user's leave, which a capture never asks for: no nickname, and
    // its span holds no read.
    { auto name = child("network.read_name"); }
    const std::int64_t now_ms = env_.clock->now_unix_ms();
    const std::int64_t now = now_ms < 0 ? 0 : now_ms / 1000;
    (void)vantrel_daemon_backend::storage::record_captured_network_with_bssids({capture.hash->to_hex()},
                                                                               std::nullopt, now);
    const auto& b = capture.hash->bytes();
    response.add_bssid_hashes(std::string(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  co_return response;
}

asio::awaitable<Reply<pb::ListCapturedNetworksResponse>> VantrelDaemonServer::list_captured_networks(
    Request<pb::ListCapturedNetworksRequest>) {
  std::vector<vantrel_daemon_backend::CapturedNetworkRow> rows;
  for (const auto& known : vantrel_daemon_backend::storage::list_captured_networks_merged()) {
    vantrel_daemon_backend::CapturedNetworkRow row{known.nickname, known.last_seen_unix, {}};
    bool malformed = false;
    for (const auto& text : known.bssid_hashes) {
      auto h = network_hash::NetworkHash::from_hex(text);
      if (!h) {
        VLOG_WARN(
            kBackendTarget,
            "on_network: withholding a known network whose BSSID set has a malformed member (a shrunken set "
            "would arm a partial identity)",
            {"error", h.error().message()}, {"nickname", known.nickname});
        malformed = true;
        break;
      }
      const auto& b = h->bytes();
      row.bssid_hashes.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    }
    if (malformed || row.bssid_hashes.empty()) continue;
    rows.push_back(std::move(row));
  }
  const auto remembered = co_await remembered_networks_cached();
  if (!remembered.empty()) {
    std::vector<std::vector<std::string>> lists;
    lists.reserve(remembered.size());
    for (const auto& network : remembered) lists.push_back(network.bssids);
    auto hashed = vault_enrollment::hash_bssid_lists(lists);
    if (!hashed) {
      VLOG_DEBUG(kBackendTarget,
                 "on_network: cannot hash the OS's remembered networks (no vault salt yet): " +
                     hashed.error().message);
    } else {
      std::vector<vantrel_daemon_backend::CapturedNetworkRow> remembered_rows;
      remembered_rows.reserve(remembered.size());
      for (std::size_t i = 0; i < remembered.size(); ++i) {
        vantrel_daemon_backend::CapturedNetworkRow row{remembered[i].name, remembered[i].last_used_unix, {}};
        for (const auto& h : (*hashed)[i])
          row.bssid_hashes.emplace_back(reinterpret_cast<const char*>(h.bytes().data()), h.bytes().size());
        remembered_rows.push_back(std::move(row));
      }
      vantrel_daemon_backend::merge_remembered_rows(rows, std::move(remembered_rows));
    }
  }
  pb::ListCapturedNetworksResponse response;
  for (auto& row : rows) {
    auto* e = response.add_networks();
    e->set_nickname(std::move(row.nickname));
    e->set_last_seen_unix(row.last_seen_unix);
    for (auto& h : row.bssid_hashes) e->add_bssid_hashes(std::move(h));
  }
  co_return response;
}

asio::awaitable<Reply<pb::ListKnownWifiNetworksResponse>> VantrelDaemonServer::list_known_wifi_networks(
    Request<pb::ListKnownWifiNetworksRequest>) {
  pb::ListKnownWifiNetworksResponse response;
  for (const auto& n : co_await known_networks_cached()) {
    auto* e = response.add_networks();
    e->set_bssid(n.bssid);
    e->set_ssid(n.name);
  }
  co_return response;
}

asio::awaitable<Reply<pb::GetConnectedWifiBssidResponse>> VantrelDaemonServer::get_connected_wifi_bssid(
    Request<pb::GetConnectedWifiBssidRequest>) {
  pb::GetConnectedWifiBssidResponse response;
  auto access = network_sensor::wifi_access();
  auto reader = access ? access->reader : nullptr;
  auto job = [reader]() -> std::optional<wifi_networks::WifiNetwork> {
    auto current = reader->current_network();
    const auto* a = std::get_if<bssid::Associated>(&current.read);
    if (!a || !bssid::Bssid::parse(a->bssid)) return std::nullopt;
    return wifi_networks::network_pair(a->bssid, current.name);
  };
  auto connected = co_await on_blocking_pool<std::optional<wifi_networks::WifiNetwork>>(std::move(job));
  if (connected && *connected) {
    response.set_bssid((*connected)->bssid);
    response.set_ssid((*connected)->name);
    co_return response;
  }
  const bssid::RawBssidRead raw = co_await network_sensor::read_current_bssid();
  if (const auto* a = std::get_if<bssid::Associated>(&raw)) {
    if (auto b = bssid::Bssid::parse(a->bssid)) response.set_bssid(b->canonical());
  }
  co_return response;
}

asio::awaitable<Reply<pb::SuggestNetworkNicknameResponse>> VantrelDaemonServer::suggest_network_nickname(
    Request<pb::SuggestNetworkNicknameRequest> request) {
  pb::SuggestNetworkNicknameResponse response;
  if (!request.message.allow_location_read()) co_return response;
  auto access = network_sensor::wifi_access();
  auto reader = access ? access->reader : nullptr;
  auto job = [reader]() -> std::optional<std::string> {
    auto current = reader->current_network();
    if (!std::holds_alternative<bssid::Associated>(current.read) || !current.name) return std::nullopt;
    const std::string name(vantrel_runtime::trim_white_space(*current.name));
    if (name.empty()) return std::nullopt;
    return name;
  };
  auto name = co_await on_blocking_pool<std::optional<std::string>>(std::move(job));
  if (name && *name) response.set_ssid(**name);
  co_return response;
}

asio::awaitable<Reply<pb::GetNetworkIdentityStatusResponse>> VantrelDaemonServer::get_network_identity_status(
    Request<pb::GetNetworkIdentityStatusRequest>) {
  pb::GetNetworkIdentityStatusResponse response;
  response.set_permission(static_cast<pb::NetworkPermissionState>(
      location_permission::wire_value(location_permission::location_permission())));
  response.set_bssid_identity_supported(true);
  co_return response;
}

asio::awaitable<Reply<pb::GetNetworkIdentityStatusResponse>> VantrelDaemonServer::request_network_permission(
    Request<pb::RequestNetworkPermissionRequest>) {
  location_permission::request_location_permission();
  pb::GetNetworkIdentityStatusResponse response;
  response.set_permission(static_cast<pb::NetworkPermissionState>(
      location_permission::wire_value(location_permission::location_permission())));
  response.set_bssid_identity_supported(true);
  co_return response;
}

namespace {

namespace geofence_sensor = vantrel_daemon_backend::geofence_sensor;
namespace geofence = vantrel_core::geofence;

#if VANTREL_DEVELOPMENT_BUILD
constexpr bool kDevelopmentBuild = true;
#else
constexpr bool kDevelopmentBuild = false;
#endif

// The process's fix source read once: its reading, or "unreadable" while there is none.
asio::awaitable<geofence_sensor::FixReading> read_current_fix(
    const std::optional<geofence_sensor::GeofenceSensing>& sensing) {
  if (!sensing || !sensing->fix) co_return geofence_sensor::Unreadable{};
  co_return co_await sensing->fix->current_fix();
}

template <class Response>
void fill_reading(const geofence_sensor::FixReading& reading, Response& response) {
  response.set_reading(std::string(geofence_sensor::reading_label(reading)));
  if (const auto* sensed = std::get_if<geofence_sensor::Sensed>(&reading)) {
    response.set_latitude(sensed->fix.latitude);
    response.set_longitude(sensed->fix.longitude);
    if (sensed->fix.accuracy) response.set_accuracy_meters(*sensed->fix.accuracy);
  }
}

std::string_view verdict_text(std::uint8_t verdict) {
  switch (verdict) {
    case geofence::kInside:
      return "inside";
    case geofence::kOutside:
      return "outside";
    case geofence::kUndecided:
      return "undecided";
    default:
      return "no_verdict";
  }
}

}  // namespace

asio::awaitable<Reply<pb::GetCurrentLocationResponse>> VantrelDaemonServer::get_current_location(
    Request<pb::GetCurrentLocationRequest>) {
  pb::GetCurrentLocationResponse response;
  fill_reading(co_await read_current_fix(geofence_sensor::shared_sensing()), response);
  co_return response;
}

asio::awaitable<Reply<pb::GetGeolocationDebugResponse>> VantrelDaemonServer::get_geolocation_debug(
    Request<pb::GetGeolocationDebugRequest>) {
  if (!kDevelopmentBuild || !env_.geolocation_debug.value_or(true))
    co_return std::unexpected(
        grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                     "GetGeolocationDebug is a debug-build surface: it carries geofence "
                     "coordinates, which a release daemon must never hand out"));
  pb::GetGeolocationDebugResponse response;
  const auto sensing = geofence_sensor::shared_sensing();
  const auto reading = co_await read_current_fix(sensing);
  fill_reading(reading, response);
  if (sensing && sensing->fix) {
    const auto& fix = *sensing->fix;
    if (auto provenance = fix.fix_provenance()) {
      response.set_fix_origin(std::string(geofence_sensor::origin_label(provenance->origin)));
      if (provenance->remembered_as)
        response.set_remembered_as(std::string(geofence_sensor::origin_label(*provenance->remembered_as)));
    }
    response.set_fix_unreadable(fix.fix_unreadable().has_value());
    response.set_provider_absent(fix.provider_absent());
    response.set_borrow_rung_composed(fix.can_borrow());
    if (auto lent = fix.adopted_borrow()) {
      auto* borrow = response.mutable_borrow();
      borrow->set_device_id(vantrel_runtime::sanitize_utf8(lent->device_id));
      borrow->set_device_label(vantrel_runtime::sanitize_utf8(lent->device_label));
      borrow->set_proven_by(
          std::string(vantrel_daemon_backend::borrowed_fix::proximity_name(lent->proven_by)));
      borrow->set_peer_accuracy_meters(lent->peer_accuracy_m);
      borrow->set_proof_range_meters(lent->proof_range_m);
      if (lent->ble_rssi_dbm) borrow->set_ble_rssi_dbm(*lent->ble_rssi_dbm);
      borrow->set_adopted_accuracy_meters(lent->adopted_accuracy_m);
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(lent->fix_age).count();
      borrow->set_fix_age_seconds(static_cast<std::uint64_t>(std::max<std::int64_t>(0, age)));
      borrow->set_position_confirmed_by_radios(lent->anchor_holds);
    }
  } else {
    response.set_fix_unreadable(true);
    response.set_provider_absent(true);
  }
  response.set_paid_lookups_total(vantrel_daemon_shared::ichnaea::paid_lookups().load());

  // The places of the stored profiles, opened with the vault key and judged against this fix.
  std::vector<vantrel_core::domain::Profile> profiles = backend_->get_all_profiles();
  auto read_key = [] { return vault_enrollment::vault_key_bytes(); };
  auto key = co_await store_write(read_key);
  std::optional<geofence::VaultKey> key_view;
  if (key && *key) key_view = geofence::VaultKey(key->value().data(), key->value().size());
  std::optional<geofence::PositionFix> position;
  if (const auto* sensed = std::get_if<geofence_sensor::Sensed>(&reading))
    position = geofence::PositionFix{sensed->fix.latitude, sensed->fix.longitude, sensed->fix.accuracy};
  const auto leaves = geofence::collect_geofence_leaves(profiles);
  const auto readings = geofence::resolve_geofence_leaves(leaves, position, key_view);
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    auto* entry = response.add_geofences();
    entry->set_geofence_id(leaves[i].geofence_id);
    entry->set_leader_device_id(leaves[i].leader_device_id);
    if (auto place = geofence::unseal_geofence(leaves[i].sealed_blob, leaves[i].geofence_id, key_view)) {
      entry->set_unsealed(true);
      entry->set_name(vantrel_runtime::sanitize_utf8(place->n));
      entry->set_center_latitude(place->lat);
      entry->set_center_longitude(place->lng);
      entry->set_radius_meters(place->r);
    }
    if (i < readings.size()) {
      if (readings[i].distance_m) entry->set_distance_meters(*readings[i].distance_m);
      entry->set_verdict(std::string(verdict_text(readings[i].verdict)));
    }
  }
  co_return response;
}

asio::awaitable<Reply<pb::SealGeofenceDefinitionResponse>> VantrelDaemonServer::seal_geofence_definition(
    Request<pb::SealGeofenceDefinitionRequest> request) {
  const auto& q = request.message;
  if (vantrel_runtime::trim_white_space(q.geofence_id()).empty())
    co_return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "geofence_id required"));
  if (q.plaintext().empty())
    co_return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "plaintext required"));
  auto present = vault_enrollment::vault_key_present();
  if (!present)
    co_return std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, present.error().message));
  if (!*present)
    co_return std::unexpected(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::string(kNoPlaceYet)));
  auto sealed =
      vault_enrollment::seal_geofence_definition(q.geofence_id(), vantrel_vault::as_bytes(q.plaintext()));
  if (!sealed) co_return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, sealed.error().message));
  pb::SealGeofenceDefinitionResponse response;
  response.set_sealed_blob(std::string(reinterpret_cast<const char*>(sealed->data()), sealed->size()));
  co_return response;
}

asio::awaitable<Reply<pb::UnsealGeofenceDefinitionResponse>> VantrelDaemonServer::unseal_geofence_definition(
    Request<pb::UnsealGeofenceDefinitionRequest> request) {
  pb::UnsealGeofenceDefinitionResponse response;
  auto opened = vault_enrollment::unseal_geofence_definition(
      request.message.geofence_id(), vantrel_vault::as_bytes(request.message.sealed_blob()));
  response.set_unsealed(opened.has_value());
  if (opened)
    response.set_plaintext(std::string(reinterpret_cast<const char*>(opened->data()), opened->size()));
  co_return response;
}

}  // namespace vantrel_daemon_server
