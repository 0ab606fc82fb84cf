#include "platform/wifi/wifi_networks.h"

#include <algorithm>
#include <set>

#include "platform/wifi/bssid.h"
#include "shared/runtime/unicode.h"

namespace vantrel_platform::wifi::wifi_networks {
namespace {

namespace rt = vantrel_runtime;

std::string name_or_unknown(std::optional<std::string_view> name) {
  if (!name) return std::string(kUnknownNetwork);
  const std::string_view trimmed = rt::trim_white_space(*name);
  return trimmed.empty() ? std::string(kUnknownNetwork) : std::string(trimmed);
}

}  // namespace

std::optional<std::string> normalize_bssid(std::string_view text) {
  if (auto found = bssid::extract_mac_address(text)) return found;
  const std::string_view trimmed = rt::trim_white_space(text);
  if (trimmed.size() == 17 && trimmed.find(':') != std::string_view::npos) return rt::to_upper_full(trimmed);
  return std::nullopt;
}

std::optional<WifiNetwork> network_pair(std::optional<std::string_view> bssid,
                                        std::optional<std::string_view> name) {
  if (!bssid) return std::nullopt;
  auto address = normalize_bssid(*bssid);
  if (!address) address = bssid::extract_mac_address(*bssid);
  if (!address) return std::nullopt;
  return WifiNetwork{std::move(*address), name_or_unknown(name)};
}

void merge_network(std::map<std::string, std::string>& networks, std::optional<std::string_view> bssid,
                   std::optional<std::string_view> name) {
  if (!bssid) return;
  networks.try_emplace(std::string(*bssid), name_or_unknown(name));
}

std::vector<WifiNetwork> dedupe_sort(std::vector<WifiNetwork> networks) {
  std::vector<std::pair<std::string, WifiNetwork>> kept;
  std::set<std::string> names;
  for (auto& n : networks) {
    std::string lower = rt::to_lower_full(n.name);
    if (!names.insert(lower).second) continue;
    kept.emplace_back(std::move(lower), std::move(n));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<WifiNetwork> out;
  out.reserve(kept.size());
  for (auto& [_, n] : kept) out.push_back(std::move(n));
  return out;
}

}  // namespace vantrel_platform::wifi::wifi_networks
