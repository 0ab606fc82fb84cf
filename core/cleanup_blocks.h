// The clean-up carrier: on the mobile platforms a service's per-site settings cannot be applied
// inside its app, so services named in clean-up requests are blocked outright through one
// synthetic always-on profile merged after the active ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog.h"
#include "core/domain.h"

namespace vantrel_core::cleanup_blocks {

struct CleanupRequest {
  std::string service_id;
  std::vector<std::uint8_t> page_settings;  // PageSetting codes 0..3
  bool forced = false;
};

std::optional<domain::Profile> cleanup_block_carrier(const std::vector<domain::Profile>& profiles,
                                                     const catalog::Catalog& catalog,
                                                     const std::vector<CleanupRequest>& requests);

}  // namespace vantrel_core::cleanup_blocks
