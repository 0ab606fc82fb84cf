#include "daemon/backend/switch_notice.h"

#include <ctime>

namespace vantrel_daemon_backend::switch_notice {
namespace {

std::string local_clock_time(std::uint64_t unix_secs) {
  const auto secs = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return {};
  char buf[8];
  const auto n = std::strftime(buf, sizeof buf, "%H:%M", &tm);
  return std::string(buf, n);
}

}  // namespace

std::optional<std::string> switch_line(const std::string& name, std::optional<ProfileState> before,
                                       ProfileState now, std::optional<std::uint64_t> off_until_unix) {
  if (before == now) return std::nullopt;
  const std::string profile = "profile \"" + name + "\" ";
  if (now == ProfileState::Off) {
    if (!before) return std::nullopt;
    std::string line = profile + "switched off";
    if (off_until_unix) {
      const std::string at = local_clock_time(*off_until_unix);
      if (!at.empty()) line += " for a break until " + at;
    }
    return line;
  }
  const bool blocking = now == ProfileState::Blocking;
  if (!before)
    return profile + (blocking ? "is on and blocking" : "is on: it blocks when its conditions hold");
  if (*before == ProfileState::Off)
    return profile +
           (blocking ? "switched on: blocking now" : "switched on: it blocks when its conditions hold");
  return profile +
         (blocking ? "is blocking: its conditions hold" : "stopped blocking: its conditions no longer hold");
}

}  // namespace vantrel_daemon_backend::switch_notice
