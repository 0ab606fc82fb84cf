#include "platform/wifi/network_manager_reader.h"

#include <thread>

#include "shared/runtime/try.h"
#include "shared/runtime/unicode.h"

namespace vantrel_platform::wifi {
namespace {

namespace rt = vantrel_runtime;
namespace bssid = vantrel_platform::wifi::bssid;
namespace wifi_scan = vantrel_platform::wifi::wifi_scan;
namespace remembered = vantrel_platform::wifi::remembered_networks;

const std::string kService = "org.freedesktop.NetworkManager";
const std::string kManagerPath = "/org/freedesktop/NetworkManager";
const std::string kManager = "org.freedesktop.NetworkManager";
const std::string kDevice = "org.freedesktop.NetworkManager.Device";
const std::string kWireless = "org.freedesktop.NetworkManager.Device.Wireless";
const std::string kAccessPoint = "org.freedesktop.NetworkManager.AccessPoint";
const std::string kSettingsPath = "/org/freedesktop/NetworkManager/Settings";
const std::string kSettings = "org.freedesktop.NetworkManager.Settings";
const std::string kConnection = "org.freedesktop.NetworkManager.Settings.Connection";
constexpr std::uint64_t kWifiDeviceType = 2;
// At most this many access points and saved connections are read in one answer.
constexpr std::size_t kMaxItems = 512;

std::vector<std::string> object_paths(const dbus::Value& reply) {
  auto items = reply.children();
  if (items.size() != 1) return {};
  auto paths = items[0].strings().value_or(std::vector<std::string>{});
  if (paths.size() > kMaxItems) paths.resize(kMaxItems);
  return paths;
}

}  // namespace

NetworkManagerReader::NetworkManagerReader(NetworkManagerOptions options)
    : options_(std::move(options)), bus_(options_.bus_address) {
  if (!options_.nmcli_path.empty()) nmcli_ = std::make_unique<NmcliReader>(options_.nmcli_path);
}

bool NetworkManagerReader::service_absent(const rt::Error& e) {
  return e.code == rt::ErrorCode::Unavailable;
}

NmcliReader* NetworkManagerReader::fallback(const rt::Error& e) {
  if (!service_absent(e) || !nmcli_ || !nmcli_->available()) return nullptr;
  return nmcli_.get();
}

rt::Result<std::string> NetworkManagerReader::wifi_device(dbus::Connection& c) {
  auto reply =
      c.call(kService, kManagerPath, kManager, "GetDevices", dbus::Value(), "(ao)", options_.call_timeout);
  if (!reply) return std::unexpected(std::move(reply.error()));
  for (const auto& path : object_paths(*reply)) {
    auto type = c.property(kService, path, kDevice, "DeviceType", options_.call_timeout);
    if (!type) {
      if (service_absent(type.error())) return std::unexpected(std::move(type.error()));
      continue;
    }
    if (type->unsigned_integer() == kWifiDeviceType) return path;
  }
  return std::string();
}

rt::Result<CurrentNetwork> NetworkManagerReader::current_over_bus() {
  auto c = VANTREL_TRY(bus_.connection());
  auto device = VANTREL_TRY(wifi_device(*c));
  if (device.empty()) return CurrentNetwork{bssid::NotAssociated{}, std::nullopt};
  auto active =
      VANTREL_TRY(c->property(kService, device, kWireless, "ActiveAccessPoint", options_.call_timeout));
  auto ap = active.string();
  if (!ap) return rt::fail("ActiveAccessPoint is not an object path");
  if (*ap == "/") return CurrentNetwork{bssid::NotAssociated{}, std::nullopt};
  auto hw = VANTREL_TRY(c->property(kService, *ap, kAccessPoint, "HwAddress", options_.call_timeout));
  auto address = hw.string();
  if (!address) return rt::fail("HwAddress is not a string");
  CurrentNetwork out{bssid::Associated{*address}, std::nullopt};
  if (auto ssid = c->property(kService, *ap, kAccessPoint, "Ssid", options_.call_timeout)) {
    if (auto bytes = ssid->bytes()) out.name = rt::sanitize_utf8(*bytes);
  }
  return out;
}

CurrentNetwork NetworkManagerReader::current_network() {
  auto over_bus = current_over_bus();
  if (over_bus) return std::move(*over_bus);
  if (NmcliReader* tool = fallback(over_bus.error())) return tool->current_network();
  return CurrentNetwork{};
}

rt::Result<std::vector<SeenNetwork>> NetworkManagerReader::cached_over_bus() {
  auto c = VANTREL_TRY(bus_.connection());
  auto device = VANTREL_TRY(wifi_device(*c));
  std::vector<SeenNetwork> out;
  if (device.empty()) return out;
  auto reply = VANTREL_TRY(c->call(kService, device, kWireless, "GetAllAccessPoints", dbus::Value(), "(ao)",
                                   options_.call_timeout));
  for (const auto& ap : object_paths(reply)) {
    auto hw = c->property(kService, ap, kAccessPoint, "HwAddress", options_.call_timeout);
    if (!hw) {
      if (service_absent(hw.error())) return std::unexpected(std::move(hw.error()));
      continue;  // the access point went away between the list and the read
    }
    auto address = hw->string();
    if (!address) continue;
    SeenNetwork seen{*address, std::nullopt};
    if (auto ssid = c->property(kService, ap, kAccessPoint, "Ssid", options_.call_timeout)) {
      if (auto bytes = ssid->bytes()) seen.name = rt::sanitize_utf8(*bytes);
    }
    out.push_back(std::move(seen));
  }
  return out;
}

rt::Result<std::vector<SeenNetwork>> NetworkManagerReader::cached_networks() {
  auto over_bus = cached_over_bus();
  if (over_bus) return over_bus;
  if (NmcliReader* tool = fallback(over_bus.error())) return tool->cached_networks();
  return over_bus;
}

rt::Result<wifi_scan::WifiScanRead> NetworkManagerReader::scan_over_bus() {
  auto c = VANTREL_TRY(bus_.connection());
  auto device = VANTREL_TRY(wifi_device(*c));
  if (device.empty()) return wifi_scan::WifiScanRead{wifi_scan::ScanUnavailable{}};
  auto last_scan = [&]() -> std::optional<std::int64_t> {
    auto v = c->property(kService, device, kWireless, "LastScan", options_.call_timeout);
    if (!v) return std::nullopt;
    return v->integer();
  };
  const auto before = last_scan();
  auto options = VANTREL_TRY(dbus::Value::parse("(a{sv})", "(@a{sv} {},)"));
  auto requested = c->call(kService, device, kWireless, "RequestScan", options, "()", options_.call_timeout);
  if (!requested) {
    if (service_absent(requested.error())) return std::unexpected(std::move(requested.error()));
    // A scan refused (one ran a moment ago, the radio is busy, the policy forbids it) is a scan
    // that failed: the list NetworkManager still holds may be minutes old, and a place learned or
    // recalled from it would take radios that are no longer heard.
    return wifi_scan::WifiScanRead{wifi_scan::ScanUnavailable{}};
  }
  // Wait for the scan to land: LastScan moves on when it does.
  const auto deadline = std::chrono::steady_clock::now() + options_.scan_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto now = last_scan();
    if (now && now != before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto reply = VANTREL_TRY(c->call(kService, device, kWireless, "GetAllAccessPoints", dbus::Value(), "(ao)",
                                   options_.call_timeout));
  std::vector<wifi_scan::VisibleAccessPoint> heard;
  for (const auto& ap : object_paths(reply)) {
    auto hw = c->property(kService, ap, kAccessPoint, "HwAddress", options_.call_timeout);
    if (!hw) continue;
    auto parsed = bssid::Bssid::parse(hw->string().value_or(""));
    if (!parsed) continue;
    bool seen = false;
    for (const auto& h : heard) seen = seen || h.bssid == *parsed;
    if (seen) continue;
    wifi_scan::VisibleAccessPoint v{std::nullopt, std::nullopt, *parsed, false};
    if (auto s = c->property(kService, ap, kAccessPoint, "Strength", options_.call_timeout)) {
      if (auto q = s->unsigned_integer(); q && *q <= 100) v.signal_dbm = wifi_scan::nm_quality_to_dbm(*q);
    }
    if (auto f = c->property(kService, ap, kAccessPoint, "Frequency", options_.call_timeout)) {
      if (auto mhz = f->unsigned_integer(); mhz && *mhz != 0 && *mhz <= 0xFFFFFFFFu)
        v.frequency_mhz = static_cast<std::uint32_t>(*mhz);
    }
    if (auto ssid = c->property(kService, ap, kAccessPoint, "Ssid", options_.call_timeout)) {
      if (auto bytes = ssid->bytes()) v.opted_out = wifi_scan::opts_out_of_mapping(*bytes);
    }
    heard.push_back(v);
  }
  if (heard.empty()) return wifi_scan::WifiScanRead{wifi_scan::NoneVisible{}};
  return wifi_scan::WifiScanRead{wifi_scan::Heard{std::move(heard)}};
}

wifi_scan::WifiScanRead NetworkManagerReader::scan_now() {
  auto over_bus = scan_over_bus();
  if (over_bus) return std::move(*over_bus);
  if (NmcliReader* tool = fallback(over_bus.error())) return tool->scan_now();
  return {wifi_scan::ScanUnavailable{}};
}

rt::Result<std::vector<remembered::RememberedNetwork>> NetworkManagerReader::remembered_over_bus() {
  auto c = VANTREL_TRY(bus_.connection());
  auto reply = VANTREL_TRY(c->call(kService, kSettingsPath, kSettings, "ListConnections", dbus::Value(),
                                   "(ao)", options_.call_timeout));
  std::vector<remembered::RememberedNetwork> out;
  for (const auto& path : object_paths(reply)) {
    auto settings = c->call(kService, path, kConnection, "GetSettings", dbus::Value(), "(a{sa{sv}})",
                            options_.call_timeout);
    if (!settings) {
      if (service_absent(settings.error())) return std::unexpected(std::move(settings.error()));
      continue;  // one connection that cannot be read (removed meanwhile, not ours to see)
    }
    auto top = settings->children();
    if (top.size() != 1) continue;
    auto connection = top[0].lookup("connection");
    if (!connection || connection->lookup("type").value_or(dbus::Value()).string() != "802-11-wireless")
      continue;
    remembered::SavedConnection saved;
    if (auto id = connection->lookup("id")) saved.id = id->string().value_or("");
    if (auto ts = connection->lookup("timestamp")) {
      if (auto t = ts->unsigned_integer(); t && *t <= static_cast<std::uint64_t>(INT64_MAX))
        saved.timestamp = static_cast<std::int64_t>(*t);
    }
    if (auto wireless = top[0].lookup("802-11-wireless")) {
      if (auto ssid = wireless->lookup("ssid")) saved.ssid = rt::sanitize_utf8(ssid->bytes().value_or(""));
      if (auto seen = wireless->lookup("seen-bssids"))
        saved.seen_bssids = seen->strings().value_or(std::vector<std::string>{});
    }
    if (auto n = remembered::remembered_from(saved)) out.push_back(std::move(*n));
  }
  remembered::sort_remembered(out);
  return out;
}

rt::Result<std::vector<remembered::RememberedNetwork>> NetworkManagerReader::remembered_networks() {
  auto over_bus = remembered_over_bus();
  if (over_bus) return over_bus;
  if (NmcliReader* tool = fallback(over_bus.error())) return tool->remembered_networks();
  return over_bus;
}

}  // namespace vantrel_platform::wifi
