// `vantrel-nm-host --register`: writes the host's native-messaging manifest into the per-user
// manifest folder of every Chromium-family and Gecko-family browser this system knows that is on
// this computer, pointing at the program's current location. A manifest that already says the same is left
// untouched.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_nm_host::register_manifests {

namespace fs = std::filesystem;

inline constexpr std::string_view kHostName = "com.vantrel.bridge";
inline constexpr std::string_view kManifestFileName = "com.vantrel.bridge.json";
// Ours: the published add-on's ids.
inline constexpr std::string_view kDefaultChromeExtensionId = "hkbnmcfpgdlnofekjmcaoaknllbmkfoj";
inline constexpr std::string_view kGeckoAddonId = "bridge@vantrel.app";

enum class Family { Chromium, Gecko };
struct Location {
  Family family;
  std::string_view dir;  // under the home folder
  // The browser's programs, any of which on the search path means it is installed ("a b").
  std::string_view programs;
};
// The 17 folders, in the order they are written.
const std::vector<Location>& locations();

// The manifest texts: 7 lines, the path escaped (backslashes doubled, quotes escaped).
std::string manifest_text(Family family, std::string_view program_path, std::string_view chrome_extension_id);

struct Summary {
  int installed = 0;
  int failed = 0;
  int absent = 0;  // browsers with no folder of their own under `home`: nothing written for them
};
// Writes the manifest of every browser that is on this computer: its folder is under `home` (the
// parent of its manifest folder, which the browser makes on its first start), or one of its programs
// is on `search_path` (directories separated by ':', $PATH when not given). A browser that is not
// there gets no folders of ours. Failures are reported on `err`, one line each.
Summary write_all(const fs::path& home, std::string_view program_path, std::string_view chrome_extension_id,
                  std::ostream& err, std::optional<std::string_view> search_path = std::nullopt);

// The whole mode: arguments (the program path first), the executable's own path, $HOME. Returns
// the exit status (2 when the program's path cannot be found).
int run(const std::vector<std::string>& args);

}  // namespace vantrel_nm_host::register_manifests
