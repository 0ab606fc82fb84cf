#include "daemon/backend/sensing/captured_networks.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace vantrel_daemon_backend {

void merge_remembered_rows(std::vector<CapturedNetworkRow>& captured,
                           std::vector<CapturedNetworkRow> remembered) {
  // Which row holds a hash: the first one, so a lookup answers "the first row in list order".
  std::unordered_map<std::string, std::size_t> owner;
  owner.reserve(captured.size() * 2 + remembered.size() * 2);
  for (std::size_t i = 0; i < captured.size(); ++i)
    for (const auto& h : captured[i].bssid_hashes) owner.try_emplace(h, i);
  for (auto& row : remembered) {
    if (row.bssid_hashes.empty()) continue;
    std::size_t target = captured.size();
    for (const auto& h : row.bssid_hashes) {
      auto it = owner.find(h);
      if (it != owner.end()) target = std::min(target, it->second);
    }
    if (target == captured.size()) {
      for (const auto& h : row.bssid_hashes) owner.try_emplace(h, captured.size());
      captured.push_back(std::move(row));
      continue;
    }
    auto& into = captured[target].bssid_hashes;
    for (auto& h : row.bssid_hashes) {
      if (std::find(into.begin(), into.end(), h) != into.end()) continue;
      owner.try_emplace(h, target);
      into.push_back(std::move(h));
    }
  }
}

}  // namespace vantrel_daemon_backend
