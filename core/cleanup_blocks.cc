#include "core/cleanup_blocks.h"

#include <set>

#include "core/enforcement_reach.h"
#include "core/viewing_session.h"

namespace vantrel_core::cleanup_blocks {

std::optional<domain::Profile> cleanup_block_carrier(const std::vector<domain::Profile>& profiles,
                                                     const catalog::Catalog& catalog,
                                                     const std::vector<CleanupRequest>& requests) {
  using enforcement_reach::PageSetting;
  std::set<std::string> chosen;
  for (const auto& [id, service] : catalog.services) {
    std::set<std::uint8_t> requested;
    bool forced = false;
    for (const auto& r : requests) {
      if (r.service_id != service.id) continue;
      requested.insert(r.page_settings.begin(), r.page_settings.end());
      forced |= r.forced;
    }
    std::set<std::uint8_t> codes;
    for (const auto& name : service.page_settings) {
      if (auto s = enforcement_reach::page_setting_from_name(name);
          s && requested.contains(static_cast<std::uint8_t>(*s))) {
        codes.insert(static_cast<std::uint8_t>(*s));
      }
    }
    if (codes.empty()) continue;
    bool choose = forced && viewing_session::with_a_site(service).has_value();
    for (auto it = codes.begin(); !choose && it != codes.end(); ++it) {
      choose = enforcement_reach::switched_on_in(static_cast<PageSetting>(*it), profiles);
    }
    if (choose) chosen.insert(service.id);
  }
  if (chosen.empty()) return std::nullopt;
  domain::Profile carrier;
  carrier.enabled = true;
  carrier.activation_condition = domain::make_and({});
  carrier.rules.blocked_services = domain::EntryList(chosen);
  return carrier;
}

}  // namespace vantrel_core::cleanup_blocks
