#include "platform/wifi/nmcli_reader.h"

#include <unistd.h>

#include "platform/tool.h"
#include "shared/runtime/unicode.h"

namespace vantrel_platform::wifi {
namespace {

namespace rt = vantrel_runtime;
namespace bssid = vantrel_platform::wifi::bssid;
namespace wifi_scan = vantrel_platform::wifi::wifi_scan;
namespace remembered = vantrel_platform::wifi::remembered_networks;

// At most this many saved connections are read in one listing.
constexpr std::size_t kMaxConnections = 256;

template <class F>
void for_each_line(const std::string& text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    start = end + 1;
  }
}

std::string joined_from(const std::vector<std::string>& fields, std::size_t first) {
  std::string out;
  for (std::size_t i = first; i < fields.size(); ++i) {
    if (i > first) out.push_back(':');
    out += fields[i];
  }
  return out;
}

}  // namespace

NmcliReader::NmcliReader(std::string program, std::chrono::milliseconds timeout)
    : program_(std::move(program)), timeout_(timeout) {}

bool NmcliReader::available() const {
  return !program_.empty() && program_.front() == '/' && ::access(program_.c_str(), X_OK) == 0;
}

rt::Result<std::string> NmcliReader::run(const std::vector<std::string>& args) {
  if (!available()) return rt::fail("nmcli is not installed at " + program_, rt::ErrorCode::Unavailable);
  // The tool talks to the system bus itself: it gets no environment of ours to find another one.
  const std::vector<std::string> env{"LC_ALL=C", "PATH=/usr/bin:/bin"};
  auto out = run_tool(program_, args, std::nullopt, timeout_, env);
  if (!out) return std::unexpected(std::move(out.error()));
  if (!out->success) {
    std::string err(rt::trim_white_space(lossy(out->err)));
    return rt::fail("nmcli failed (status " + std::to_string(out->exit_code) + "): " + err,
                    rt::ErrorCode::Unavailable);
  }
  return std::move(out->out);
}

CurrentNetwork NmcliReader::current_network() {
  auto devices = run({"-t", "-f", "DEVICE,TYPE", "device"});
  if (!devices) return {};
  switch (wifi_scan::parse_nmcli_wifi_presence(*devices)) {
    case wifi_scan::WifiPresence::Absent:
      return {bssid::NotAssociated{}, std::nullopt};
    case wifi_scan::WifiPresence::Unknown:
      return {};
    case wifi_scan::WifiPresence::Present:
      break;
  }
  auto list = run({"-t", "-f", "ACTIVE,BSSID,SSID", "device", "wifi", "list", "--rescan", "no"});
  if (!list) return {};
  CurrentNetwork out{bssid::NotAssociated{}, std::nullopt};
  bool found = false;
  for_each_line(*list, [&](std::string_view line) {
    if (found) return;
    auto fields = wifi_scan::split_nmcli_terse(line);
    if (fields.size() < 2 || rt::trim_white_space(fields[0]) != "yes") return;
    found = true;
    out.read = bssid::Associated{std::string(rt::trim_white_space(fields[1]))};
    if (fields.size() > 2) out.name = joined_from(fields, 2);
  });
  return out;
}

rt::Result<std::vector<SeenNetwork>> NmcliReader::cached_networks() {
  auto list = run({"-t", "-f", "BSSID,SSID", "device", "wifi", "list", "--rescan", "no"});
  if (!list) return std::unexpected(std::move(list.error()));
  std::vector<SeenNetwork> out;
  for_each_line(*list, [&](std::string_view line) {
    auto fields = wifi_scan::split_nmcli_terse(line);
    if (fields.size() < 2 || rt::trim_white_space(fields[0]).empty()) return;
    out.push_back(SeenNetwork{std::string(rt::trim_white_space(fields[0])), joined_from(fields, 1)});
  });
  return out;
}

wifi_scan::WifiScanRead NmcliReader::scan_now() {
  auto list = run({"-t", "-f", "BSSID,SIGNAL,FREQ,SSID", "device", "wifi", "list", "--rescan", "yes"});
  if (!list) return {wifi_scan::ScanUnavailable{}};
  auto heard = wifi_scan::parse_nmcli_scan(*list);
  if (heard.empty()) return {wifi_scan::NoneVisible{}};
  return {wifi_scan::Heard{std::move(heard)}};
}

rt::Result<std::vector<remembered::RememberedNetwork>> NmcliReader::remembered_networks() {
  auto listing = run({"-t", "-f", "NAME,TYPE", "connection", "show"});
  if (!listing) return std::unexpected(std::move(listing.error()));
  auto names = remembered::parse_wifi_connection_names(*listing);
  if (names.empty()) return std::vector<remembered::RememberedNetwork>{};
  if (names.size() > kMaxConnections) names.resize(kMaxConnections);
  // Field output without escaping: each line is "key:value" and the value is read as written.
  std::vector<std::string> args{
      "-t",
      "--escape",
      "no",
      "-f",
      "connection.id,connection.timestamp,802-11-wireless.ssid,802-11-wireless.seen-bssids",
      "connection",
      "show"};
  for (auto& n : names) {
    args.emplace_back("id");
    args.push_back(std::move(n));
  }
  auto fields = run(args);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return remembered::parse_remembered_networks(*fields);
}

}  // namespace vantrel_platform::wifi
