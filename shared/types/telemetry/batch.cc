#include "shared/types/telemetry/batch.h"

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

}  // namespace vantrel_types::telemetry
