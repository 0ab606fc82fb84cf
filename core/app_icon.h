// What an incoming copy of a profile may carry for its blocked apps: well-formed small PNG icons
// of apps the profile really blocks (module app_icon), and origin records only for those apps
// (module app_scope).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain.h"

namespace vantrel_core {

namespace app_icon {
inline constexpr std::size_t kMinPngBytes = 9;
inline constexpr std::size_t kMaxPngBytes = 24576;

// True when `png` is 9 to 24576 bytes and starts with the PNG signature.
bool looks_like_small_png(const std::string& png);
// Whether an icon may travel inside a profile's rules: a non-empty app id (blanks count) and a
// small PNG. Nothing after the signature is examined.
bool is_carriable(const domain::BlockedAppIcon& icon);

// The first well-formed icon of each allowed app id, in the order given.
std::vector<domain::BlockedAppIcon> sanitize(std::vector<domain::BlockedAppIcon> icons,
                                             const domain::EntryList& allowed_ids);
// The profile's own icons, then copies of the carried ones, sanitized: an own valid icon wins.
std::vector<domain::BlockedAppIcon> merge_carried(std::vector<domain::BlockedAppIcon> own,
                                                  const std::vector<domain::BlockedAppIcon>& carried,
                                                  const domain::EntryList& allowed_ids);
}  // namespace app_icon

namespace profile_dict {
// The page's word for what a geofence condition means where it cannot be sensed: true
// (DeactivateProfile) for exactly "deactivateProfile" or "deactivate_profile", false (KeepBlocking)
// for anything else or none. Case-sensitive, untrimmed.
bool where_unsensable_from_dict_word(std::optional<std::string_view> word);
}  // namespace profile_dict

namespace app_scope {
// Keeps, in order, the origins whose app id is one of `ids`.
void prune_origins(std::vector<domain::BlockedAppOrigin>& origins, const domain::EntryList& ids);
}  // namespace app_scope

}  // namespace vantrel_core
