#include "daemon/browser_bridge/embedded_block_domains.h"

#include <unordered_set>

#include "shared/runtime/unicode.h"

namespace vantrel_daemon_browser_bridge::embedded_block_domains {

std::vector<std::string> expand_embedded_block_domains(const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string_view name) {
    if (seen.emplace(name).second) out.emplace_back(name);
  };
  for (const auto& raw : domains) {
    std::string domain(vantrel_runtime::trim_white_space(raw));
    if (domain.empty()) continue;
    add(domain);
    std::string_view rest = domain;
    while (true) {
      for (const auto& entry : kEmbedHosts) {
        if (entry.main_domain != rest) continue;
        for (auto host : entry.hosts) {
          if (!host.empty()) add(host);
        }
      }
      auto dot = rest.find('.');
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  return out;
}

}  // namespace vantrel_daemon_browser_bridge::embedded_block_domains
