// The installer's pure decisions about the helpers carried inside the application: reading a
// helper's version from its Info.plist, comparing versions, and whether an installed copy must be
// refreshed from the application's own copy. Known elsewhere as the macOS helper refresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_ui_commands::helper_refresh {

struct HelperVersion {
  std::vector<std::uint64_t> short_version;
  std::vector<std::uint64_t> build;

  static std::optional<HelperVersion> parse(std::string_view short_text, std::string_view build_text);
  static std::optional<HelperVersion> from_info_plist(std::string_view xml);
  // Short versions first, then builds; a missing position counts as 0.
  int compare(const HelperVersion& other) const;
};

enum class RefreshDecision : std::uint8_t {
  Refresh = 0,
  UpToDate = 1,
  InstalledIsNewer = 2,
  AppCopyVersionUnreadable = 3,
  AppCopyUntrusted = 4,
  UnsignedBuild = 5,
};

std::optional<std::string> plist_string(std::string_view xml, std::string_view key);
// signature: 0 satisfies the team requirement, 1 no signing team, 2 fails or cannot be checked.
RefreshDecision refresh_decision(bool signed_required, const std::optional<HelperVersion>& installed,
                                 const std::optional<HelperVersion>& app_copy, int signature);
bool root_copy_waits_for_a_reinstall(bool team_missing, const std::optional<HelperVersion>& root,
                                     const std::optional<HelperVersion>& app_copy);
bool is_team_identifier(std::string_view text);
std::optional<std::string> team_requirement(std::string_view bundle_id, std::string_view team);
std::optional<std::string> team_identifier_in(std::string_view codesign_output);

}  // namespace vantrel_ui_commands::helper_refresh
