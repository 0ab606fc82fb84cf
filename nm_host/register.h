// `vantrel-nm-host --register`: writes the host's native-messaging manifest into the per-user
// manifest folder of every Chromium-family and Gecko-family browser this system knows, pointing at
// the program's current location. A manifest that already says the same is left untouched.
#pragma once

#include <filesystem>
#include <iosfwd>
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
};
// The 17 folders, in the order they are written.
const std::vector<Location>& locations();

// The manifest texts: 7 lines, the path escaped (backslashes doubled, quotes escaped).
std::string manifest_text(Family family, std::string_view program_path, std::string_view chrome_extension_id);

struct Summary {
  int installed = 0;
  int failed = 0;
};
// Writes every manifest under `home`; failures are reported on `err`, one line each.
Summary write_all(const fs::path& home, std::string_view program_path, std::string_view chrome_extension_id,
                  std::ostream& err);

// The whole mode: arguments (the program path first), the executable's own path, $HOME. Returns
// the exit status (2 when the program's path cannot be found).
int run(const std::vector<std::string>& args);

}  // namespace vantrel_nm_host::register_manifests
