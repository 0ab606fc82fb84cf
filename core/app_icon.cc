#include "core/app_icon.h"

#include <algorithm>
#include <unordered_set>

namespace vantrel_core {

namespace app_icon {

bool looks_like_small_png(const std::string& png) {
  static constexpr unsigned char kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (png.size() < kMinPngBytes || png.size() > kMaxPngBytes) return false;
  return std::equal(std::begin(kSignature), std::end(kSignature), png.begin(),
                    [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); });
}

bool is_carriable(const domain::BlockedAppIcon& icon) {
  return !icon.raw_app_id.empty() && looks_like_small_png(icon.png);
}

std::vector<domain::BlockedAppIcon> sanitize(std::vector<domain::BlockedAppIcon> icons,
                                             const domain::EntryList& allowed_ids) {
  const std::unordered_set<std::string_view> allowed(allowed_ids.begin(), allowed_ids.end());
  std::unordered_set<std::string> kept_ids;
  std::vector<domain::BlockedAppIcon> out;
  for (auto& icon : icons) {
    if (icon.raw_app_id.empty() || !allowed.contains(icon.raw_app_id) || !looks_like_small_png(icon.png))
      continue;
    if (!kept_ids.insert(icon.raw_app_id).second) continue;
    out.push_back(std::move(icon));
  }
  return out;
}

std::vector<domain::BlockedAppIcon> merge_carried(std::vector<domain::BlockedAppIcon> own,
                                                  const std::vector<domain::BlockedAppIcon>& carried,
                                                  const domain::EntryList& allowed_ids) {
  own.insert(own.end(), carried.begin(), carried.end());
  return sanitize(std::move(own), allowed_ids);
}

}  // namespace app_icon

namespace profile_dict {

bool where_unsensable_from_dict_word(std::optional<std::string_view> word) {
  return word && (*word == "deactivateProfile" || *word == "deactivate_profile");
}

}  // namespace profile_dict

namespace app_scope {
void prune_origins(std::vector<domain::BlockedAppOrigin>& origins, const domain::EntryList& ids) {
  const std::unordered_set<std::string_view> keep(ids.begin(), ids.end());
  std::erase_if(origins, [&](const domain::BlockedAppOrigin& o) { return !keep.contains(o.raw_app_id); });
}
}  // namespace app_scope

}  // namespace vantrel_core
