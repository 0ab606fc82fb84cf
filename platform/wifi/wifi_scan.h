// The access points a scan hears, and the parsers of the network manager's terse command-line
// output (nmcli -t) that produce them. Module neighbour_table, the parser of the kernel's neighbour
// listing, sits here too.
//
// Pure functions over text from outside the process: every parser bounds what it reads and never
// fails; what it cannot read it skips.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/wifi/bssid.h"

namespace vantrel_platform::wifi::wifi_scan {

// One access point of a scan.
struct VisibleAccessPoint {
  std::optional<std::int32_t> signal_dbm;
  std::optional<std::uint32_t> frequency_mhz;
  bssid::Bssid bssid;
  bool opted_out = false;  // the network's name ends in "_nomap"
  bool operator==(const VisibleAccessPoint&) const = default;
};

// A scan's outcome: the access points heard (at least one), none heard, or no scan possible.
struct Heard {
  std::vector<VisibleAccessPoint> access_points;
  bool operator==(const Heard&) const = default;
};
struct NoneVisible {
  bool operator==(const NoneVisible&) const = default;
};
struct ScanUnavailable {
  bool operator==(const ScanUnavailable&) const = default;
};
struct WifiScanRead {
  std::variant<Heard, NoneVisible, ScanUnavailable> outcome;
  std::int64_t finished_unix_ms = 0;  // when the scan ended
};

// Whether a network of this name asks not to be used for positioning: the name, with trailing
// white space removed, ends in "_nomap".
bool opts_out_of_mapping(std::string_view name);

// Splits one terse line at ":". A backslash directly before ":" makes the ":" part of the field and
// is dropped; any other backslash stays. A line always gives at least one field.
std::vector<std::string> split_nmcli_terse(std::string_view line);

// A quality percentage as dBm: quality * 0.6 - 100, rounded half away from zero; nothing above 100.
std::optional<std::int32_t> nm_quality_to_dbm(std::uint32_t quality);

// The output of `nmcli -t -f BSSID,SIGNAL,FREQ,SSID device wifi list`: one access point per line
// whose BSSID parses, the first line of each BSSID winning, in input order.
std::vector<VisibleAccessPoint> parse_nmcli_scan(std::string_view text);

enum class WifiPresence { Present, Absent, Unknown };
// The output of `nmcli -t -f DEVICE,TYPE device`: Present at the first line whose last field is
// "wifi"; Absent when lines were seen but none was; Unknown for no line at all.
WifiPresence parse_nmcli_wifi_presence(std::string_view text);

}  // namespace vantrel_platform::wifi::wifi_scan

namespace vantrel_platform::wifi::neighbour_table {

// The addresses of `ip neigh` lines that hold a link-layer address (" lladdr ") in a usable state
// (REACHABLE, STALE, DELAY, PROBE, PERMANENT), each once, in order of first appearance.
std::vector<std::string> parse_ip_neigh(std::string_view text);

}  // namespace vantrel_platform::wifi::neighbour_table
