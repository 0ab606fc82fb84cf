// The paths and rules the desktop application and the daemon's app-removal watch share: where the
// record of the application's location lives, what the product keeps in a home folder, whether a
// path is the standard daemon copy or lies in a trash, and when the application has been missing
// long enough to count as removed.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_daemon_shared::app_removal {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds kMissingFor{20};

// home/".local/share/vantrel/bin": where the daemon's standard copy is installed.
fs::path bin_dir(const fs::path& home);
// bin_dir/"source-app": the file that records where the desktop application is installed.
fs::path app_location_record(const fs::path& home);
// The recorded path: the first line of the record, trailing white space removed, when it is
// absolute; none otherwise.
std::optional<std::string> recorded_app(std::optional<std::string_view> contents);
// Whether `path` is bin_dir/"vantrel-daemon-server", compared component by component.
bool is_the_standard_copy(const fs::path& path, const fs::path& home);
// True unless a component of the path is a trash folder: ".Trash", ".Trashes", a volume's
// ".Trash-<uid>", or the desktop trash ".local/share/Trash".
bool outside_every_trash(const fs::path& path);
// The XDG base directories a process's environment moved away from their defaults in the home
// (each an absolute folder, or nothing where the default holds). The desktop toolkit's own data and
// cache, the window's log, and what an earlier build kept below a moved folder live there.
struct MovedBases {
  std::optional<fs::path> config;  // XDG_CONFIG_HOME
  std::optional<fs::path> data;    // XDG_DATA_HOME
  std::optional<fs::path> cache;   // XDG_CACHE_HOME
  std::optional<fs::path> state;   // XDG_STATE_HOME
};

// The folders and files the product keeps in a home folder, and the same entries below each moved
// base directory of `moved`.
std::vector<fs::path> what_vantrel_keeps_in(const fs::path& home, const MovedBases& moved = {});

// How long the application has been missing, on the caller's monotonic clock.
class MissingClock {
 public:
  // `missing`: no copy of the application was found anywhere; `elapsed`: the caller's time since
  // it started watching. True once the application has been missing for 20 s or more without a
  // reading that found it.
  bool observe(bool missing, std::chrono::milliseconds elapsed);

 private:
  std::optional<std::chrono::milliseconds> since_;
};

}  // namespace vantrel_daemon_shared::app_removal
