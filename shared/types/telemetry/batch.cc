#include "shared/types/telemetry/batch.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace vantrel_types::telemetry {
namespace {
std::optional<std::uint64_t> env_uint(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  std::string_view s(v);
  std::uint64_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return out;
}
}  // namespace

BatchSettings BatchSettings::from_env(const std::string& prefix, std::chrono::milliseconds default_delay) {
  BatchSettings s;
  s.schedule_delay = default_delay;
  if (auto v = env_uint(prefix + "MAX_QUEUE_SIZE"); v && *v > 0) s.max_queue_size = *v;
  if (auto v = env_uint(prefix + "SCHEDULE_DELAY")) s.schedule_delay = std::chrono::milliseconds(*v);
  if (auto v = env_uint(prefix + "MAX_EXPORT_BATCH_SIZE"); v && *v > 0) s.max_export_batch_size = *v;
  if (auto v = env_uint(prefix + "EXPORT_TIMEOUT")) s.export_timeout = std::chrono::milliseconds(*v);
  return s;
}

std::chrono::milliseconds export_limit(std::chrono::milliseconds export_timeout,
                                       std::optional<std::chrono::steady_clock::time_point> deadline,
                                       std::chrono::steady_clock::time_point now) {
  auto limit = export_timeout.count() > 0 ? export_timeout : kNoExportLimit;
  if (!deadline) return limit;
  if (*deadline <= now) return std::chrono::milliseconds(0);
  // Rounded down, so an export never outlasts the deadline; under 1 ms left counts as none.
  return std::min(limit, std::chrono::floor<std::chrono::milliseconds>(*deadline - now));
}

}  // namespace vantrel_types::telemetry
