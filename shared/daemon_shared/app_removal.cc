#include "shared/daemon_shared/app_removal.h"

#include <algorithm>
#include <utility>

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

std::vector<fs::path> what_vantrel_keeps_in(const fs::path& home, const MovedBases& moved) {
  // Each entry below its base directory.
  const std::vector<std::pair<std::string_view, std::string_view>> kept{
      {"data", "vantrel"},
      {"config", "vantrel"},
      {"config", "vantrel_daemon"},
      {"cache", "vantrel"},
      {"state", "vantrel"},
      {"data", "com.vantrel.vantrelui"},
      {"cache", "com.vantrel.vantrelui"},
      {"config", "com.vantrel.vantrelui"},
      {"config", "autostart/vantrel.desktop"},
      {"config", "systemd/user/vantrel-daemon.service"},
  };
  auto in_home = [&](std::string_view base) {
    if (base == "data") return home / ".local/share";
    if (base == "config") return home / ".config";
    if (base == "cache") return home / ".cache";
    return home / ".local/state";
  };
  auto moved_to = [&](std::string_view base) -> const std::optional<fs::path>& {
    if (base == "data") return moved.data;
    if (base == "config") return moved.config;
    if (base == "cache") return moved.cache;
    return moved.state;
  };
  std::vector<fs::path> out;
  for (const auto& [base, entry] : kept) out.push_back(in_home(base) / entry);
  for (const auto& [base, entry] : kept) {
    const auto& to = moved_to(base);
    if (!to || !to->is_absolute()) continue;
    const fs::path p = *to / entry;
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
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
