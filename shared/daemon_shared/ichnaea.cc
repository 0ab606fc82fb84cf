#include "shared/daemon_shared/ichnaea.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/https_fetch/https_fetch.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_shared::ichnaea {
namespace {

constexpr std::string_view kTarget = "vantrel_daemon_shared::ichnaea";

bool key_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::optional<double> number(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

// An absent member, or null, counts as absent; a present one must have its type.
bool member_is(const nlohmann::json& object, const char* key, bool (nlohmann::json::*is)() const noexcept) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() || ((*it).*is)();
}

// The answer's shape: "location" an object of numbers "lat" and "lng", "accuracy" a number and
// "fallback" a text. A member of another type makes the whole answer unusable: a "fallback" that is
// not a text must not let a fix located by the IP address through as one located by the radios.
bool is_geolocate_response(const nlohmann::json& doc) {
  if (!doc.is_object()) return false;
  if (!member_is(doc, "location", &nlohmann::json::is_object) ||
      !member_is(doc, "accuracy", &nlohmann::json::is_number) ||
      !member_is(doc, "fallback", &nlohmann::json::is_string))
    return false;
  auto loc = doc.find("location");
  if (loc == doc.end() || loc->is_null()) return true;
  return member_is(*loc, "lat", &nlohmann::json::is_number) &&
         member_is(*loc, "lng", &nlohmann::json::is_number);
}

}  // namespace

Endpoint Endpoint::free_at(std::string url) {
  return Endpoint(std::move(url), std::nullopt);
}

Endpoint Endpoint::beacondb() {
  return free_at(std::string(kBeaconDbUrl));
}

std::optional<Endpoint> Endpoint::paid_at(std::string url, std::string_view key) {
  const std::string_view trimmed = vantrel_runtime::trim_white_space(key);
  if (trimmed.empty()) return std::nullopt;
  for (char c : trimmed) {
    if (!key_character(c)) {
      VLOG_WARN(
          kTarget,
          std::string(kKeyVariable) + " is not a well-formed API key; the precise positioning tier stays OFF",
          {"len", static_cast<std::uint64_t>(trimmed.size())});
      return std::nullopt;
    }
  }
  return Endpoint(std::move(url), std::string(trimmed));
}

std::optional<Endpoint> Endpoint::google(std::string_view key) {
  return paid_at(std::string(kGoogleUrl), key);
}

std::optional<Endpoint> Endpoint::configured_precise() {
  const char* raw = std::getenv(std::string(kKeyVariable).c_str());
  if (!raw || !vantrel_runtime::is_valid_utf8(raw)) return std::nullopt;
  return google(raw);
}

std::string Endpoint::request_url() const {
  if (!key_) return url_;
  return url_ + "?key=" + *key_;
}

std::ostream& operator<<(std::ostream& out, const Endpoint& e) {
  return out << "Endpoint { url: \"" << loggable_url(e.url())
             << "\", tier: " << (e.tier() == Tier::Paid ? "Paid" : "Free")
             << ", api_key: " << (e.has_key() ? "<redacted>" : "None") << " }";
}

std::string loggable_url(std::string_view url) {
  const auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

std::optional<std::string> build_geolocate_body(
    const std::vector<vantrel_platform::wifi::wifi_scan::VisibleAccessPoint>& access_points) {
  std::vector<const vantrel_platform::wifi::wifi_scan::VisibleAccessPoint*> usable;
  for (const auto& ap : access_points) {
    if (ap.opted_out) continue;
    if ((ap.bssid.bytes()[0] & 0x02) != 0) continue;  // locally administered
    usable.push_back(&ap);
  }
  if (usable.size() < 2) return std::nullopt;
  std::string out = "{\"considerIp\":false,\"wifiAccessPoints\":[";
  for (std::size_t i = 0; i < usable.size(); ++i) {
    const auto& ap = *usable[i];
    if (i) out += ",";
    out += "{";
    if (ap.frequency_mhz) out += "\"frequency\":" + std::to_string(*ap.frequency_mhz) + ",";
    char mac[18];
    const auto& b = ap.bssid.bytes();
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    out += "\"macAddress\":\"" + std::string(mac) + "\"";
    if (ap.signal_dbm) out += ",\"signalStrength\":" + std::to_string(*ap.signal_dbm);
    out += "}";
  }
  return out + "]}";
}

Outcome parse_geolocate_response(int status, std::string_view body) {
  if (status == 404) return NoFix{};
  if (status != 200) {
    VLOG_DEBUG(kTarget, "positioning service did not answer 200",
               {"status", static_cast<std::int64_t>(status)});
    return Failure{};
  }
  auto doc = vantrel_runtime::parse_strict(body);
  if (!doc || !is_geolocate_response(*doc)) {
    VLOG_DEBUG(kTarget, "positioning service returned a body that is not a geolocate response");
    return Failure{};
  }
  const auto& v = *doc;
  if (v.contains("fallback") && v["fallback"].is_string()) {
    VLOG_DEBUG(kTarget, "refusing a fallback fix: it locates our IP, not this machine",
               {"kind", v["fallback"].get<std::string>()});
    return NoFix{};
  }
  if (!v.contains("location") || !v["location"].is_object() || !v.contains("accuracy")) return Failure{};
  const auto& loc = v["location"];
  if (!loc.contains("lat") || !loc.contains("lng")) return Failure{};
  const auto lat = number(loc["lat"]), lng = number(loc["lng"]), acc = number(v["accuracy"]);
  if (!lat || !lng || !acc) return Failure{};
  if (!std::isfinite(*lat) || !std::isfinite(*lng) || !std::isfinite(*acc) || *acc < 0 ||
      std::fabs(*lat) > 90 || std::fabs(*lng) > 180) {
    VLOG_DEBUG(kTarget, "positioning service returned a fix that is not a coordinate");
    return Failure{};
  }
  return Located{*lat, *lng, *acc};
}

std::atomic<std::uint64_t>& paid_lookups() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

Outcome lookup(const Endpoint& endpoint,
               const std::vector<vantrel_platform::wifi::wifi_scan::VisibleAccessPoint>& heard,
               const LookupSettings& settings) {
  const auto body = build_geolocate_body(heard);
  if (!body) {
    VLOG_DEBUG(kTarget, "too few usable access points for a positioning lookup",
               {"heard", static_cast<std::uint64_t>(heard.size())},
               {"min", static_cast<std::uint64_t>(kMinAccessPoints)});
    return NoFix{};
  }
  const std::string address = endpoint.request_url();
  if (endpoint.tier() == Tier::Paid) {
    const auto n = paid_lookups().fetch_add(1) + 1;
    VLOG_WARN(kTarget, "keyed positioning lookup", {"paid_lookups_this_process", n},
              {"radios", static_cast<std::uint64_t>(heard.size())},
              {"endpoint", loggable_url(endpoint.url())});
  }
  vantrel_platform::https_fetch::Request request;
  request.url = address;
  request.ca_file = settings.ca_file;
  request.connect_timeout = settings.timeout;
  request.total_timeout = settings.timeout;
  auto answer = vantrel_platform::https_fetch::post(request, "application/json", *body, 64 * 1024);
  if (!answer) {
    // The transport's text may quote the address; keep the key out of it.
    std::string why = answer.error().message;
    for (auto at = why.find(address); at != std::string::npos; at = why.find(address))
      why.replace(at, address.size(), loggable_url(address));
    VLOG_DEBUG(kTarget, "positioning service unreachable", {"error", why},
               {"endpoint", loggable_url(endpoint.url())});
    return Failure{};
  }
  return parse_geolocate_response(answer->status, answer->body);
}

}  // namespace vantrel_daemon_shared::ichnaea
