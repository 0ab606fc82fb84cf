// The pieces of a client of the Wi-Fi positioning protocol (the geolocate call): the endpoint and
// its tier, the request body from the access points a scan heard, the request address, and the
// judgement of the answer. An answer that locates the machine by its IP address is refused. The key
// of the precise tier comes from VANTREL_GEOLOCATION_API_KEY and never reaches a log or an error
// text: an address is logged only without its query.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/wifi/wifi_scan.h"

namespace vantrel_daemon_shared::ichnaea {

inline constexpr std::string_view kKeyVariable = "VANTREL_GEOLOCATION_API_KEY";
// The open community service and the keyed service of the precise tier.
inline constexpr std::string_view kBeaconDbUrl = "https://api.beacondb.net/v1/geolocate";
inline constexpr std::string_view kGoogleUrl = "https://www.googleapis.com/geolocation/v1/geolocate";

enum class Tier { Free, Paid };

class Endpoint {
 public:
  static Endpoint free_at(std::string url);
  static Endpoint beacondb();
  static std::optional<Endpoint> paid_at(std::string url, std::string_view key);
  static std::optional<Endpoint> google(std::string_view key);
  static std::optional<Endpoint> configured_precise();

  // The address to send to (with the key on the precise tier).
  std::string request_url() const;
  // The address as it may be logged: never the key.
  const std::string& url() const { return url_; }
  Tier tier() const { return tier_; }
  bool has_key() const { return key_.has_value(); }

 private:
  Endpoint(std::string url, std::optional<std::string> key)
      : url_(std::move(url)), key_(std::move(key)), tier_(key_ ? Tier::Paid : Tier::Free) {}
  std::string url_;
  std::optional<std::string> key_;
  Tier tier_;
};
// Debug form: the address, the tier and "<redacted>" for a key.
std::ostream& operator<<(std::ostream& out, const Endpoint& e);

// An address with its query (and fragment) left out, for logs and error texts.
std::string loggable_url(std::string_view url);

std::optional<std::string> build_geolocate_body(
    const std::vector<vantrel_platform::wifi::wifi_scan::VisibleAccessPoint>& access_points);

struct Located {
  double latitude = 0;
  double longitude = 0;
  double accuracy = 0;
  bool operator==(const Located&) const = default;
};
struct NoFix {
  bool operator==(const NoFix&) const = default;
};
struct Failure {
  bool operator==(const Failure&) const = default;
};
using Outcome = std::variant<Located, NoFix, Failure>;
Outcome parse_geolocate_response(int status, std::string_view body);

std::atomic<std::uint64_t>& paid_lookups();

// One lookup: fewer than two usable access points make no request (no fix); otherwise the body is
// POSTed as JSON to the endpoint's request address over https (no redirects) and the answer judged.
// A keyed request counts in paid_lookups and is logged as a warning; an address in a log or an
// error text never carries the key. Blocking.
inline constexpr std::size_t kMinAccessPoints = 2;
struct LookupSettings {
  std::optional<std::string> ca_file;  // trust only these roots (tests)
  std::chrono::milliseconds timeout{10000};
};
Outcome lookup(const Endpoint& endpoint,
               const std::vector<vantrel_platform::wifi::wifi_scan::VisibleAccessPoint>& heard,
               const LookupSettings& settings = {});

}  // namespace vantrel_daemon_shared::ichnaea
