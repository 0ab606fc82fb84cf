#include "shared/daemon_shared/app_removal.h"

#include <algorithm>

#include "shared/runtime/unicode.h"

namespace vantrel_daemon_shared::app_removal {

fs::path bin_dir(const fs::path& home) {
  return home / ".local" / "share" / "vantrel" / "bin";
}

fs::path app_location_record(const fs::path& home) {
  return bin_dir(home) / "source-app";
}

std::optional<std::string> recorded_app(std::optional<std::string_view> contents) {
  if (!contents || contents->empty()) return std::nullopt;
  std::string_view line = contents->substr(0, contents->find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Trailing white space only: a line that begins with a blank is not a path.
  std::string_view trimmed = vantrel_runtime::trim_white_space(line);
  if (!trimmed.empty())
    line = line.substr(0, static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size());
  else
    line = {};
  if (line.empty() || !line.starts_with('/')) return std::nullopt;
  return std::string(line);
}

bool is_the_standard_copy(const fs::path& path, const fs::path& home) {
  const fs::path standard = bin_dir(home) / "vantrel-daemon-server";
  return std::equal(path.begin(), path.end(), standard.begin(), standard.end());
}

bool outside_every_trash(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& c : path) parts.push_back(c.string());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& c = parts[i];
    if (c == ".Trash" || c == ".Trashes" || c.starts_with(".Trash-")) return false;
    if (c == "Trash" && i >= 2 && parts[i - 1] == "share" && parts[i - 2] == ".local") return false;
  }
  return true;
}

std::vector<fs::path> what_vantrel_keeps_in(const fs::path& home) {
  return {home / ".local/share/vantrel",
          home / ".config/vantrel",
          home / ".config/vantrel_daemon",
          home / ".cache/vantrel",
          home / ".local/state/vantrel",
          home / ".local/share/com.vantrel.vantrelui",
          home / ".cache/com.vantrel.vantrelui",
          home / ".config/com.vantrel.vantrelui",
          home / ".config/autostart/vantrel.desktop",
          home / ".config/systemd/user/vantrel-daemon.service"};
}

bool MissingClock::observe(bool missing, std::chrono::milliseconds elapsed) {
  if (!missing) {
    since_.reset();
    return false;
  }
  if (!since_) {
    since_ = elapsed;
    return false;
  }
  if (elapsed < *since_) return false;
  return elapsed - *since_ >= kMissingFor;
}

}  // namespace vantrel_daemon_shared::app_removal
