// Which website icons a profile may carry: only for sites its website entries name, keyed by the
// bare lower-case host without "www.", only small PNGs, once per site.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain.h"

namespace vantrel_core::website_icon {

std::string site_icon_key(std::string_view host);
std::optional<std::string> bare_site_host(std::string_view entry);
std::optional<std::string> entry_host(std::string_view entry);
std::set<std::string> hosts_named_by(
    std::initializer_list<std::reference_wrapper<const domain::EntryList>> entry_lists);
bool is_carriable(const domain::WebsiteIcon& icon);
std::vector<domain::WebsiteIcon> sanitize(std::vector<domain::WebsiteIcon> icons,
                                          const std::set<std::string>& allowed);
std::vector<domain::WebsiteIcon> merge_carried(std::vector<domain::WebsiteIcon> stored,
                                               const std::vector<domain::WebsiteIcon>& carried,
                                               const std::set<std::string>& allowed);

}  // namespace vantrel_core::website_icon
