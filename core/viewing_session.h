// Whether a catalog service has a website that can be viewed on its own, and if so the URL to
// open and the hosts that must stay reachable for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/catalog.h"

namespace vantrel_core::viewing_session {

struct ViewableService {
  std::string id;
  std::string display_name;
  std::string start_url;
  std::vector<std::string> allowed_hosts;  // site hosts, then sign-in hosts they do not cover
  std::vector<std::string> further;        // filled by nothing in this system
  bool has_ios_app = false;
  bool operator==(const ViewableService&) const = default;
};

// The host of a plain https URL whose host is already in web-filter form.
std::optional<std::string> https_host(std::string_view url);

// The description and the site hosts, or none without a usable site host.
std::optional<std::pair<ViewableService, std::vector<std::string>>> with_a_site(
    const catalog::CatalogService& service);

}  // namespace vantrel_core::viewing_session
