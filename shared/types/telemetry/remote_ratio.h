// The trace sampling ratio the cloud delivers with a pull, stored in "trace-ratio" beside the
// diagnostics consent marker so that every process of the user samples by it. Only the daemon
// writes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace vantrel_types::telemetry::remote_ratio {

// The cloud's hint (the pull response's TelemetryHint).
struct TelemetryHint {
  double trace_ratio = 0;
  std::uint32_t ttl_seconds = 0;
};

inline constexpr std::uint64_t kMaxTtlSeconds = 604800;

void set_dir(std::optional<std::filesystem::path> dir);
std::optional<std::filesystem::path> dir();
// Stores (or, with a time to live of 0, removes) the ratio. Never fails the caller.
void accept(std::optional<TelemetryHint> hint);
// The ratio in force, re-read from the file at most every 5 s.
std::optional<double> current();

std::optional<double> read_at(const std::filesystem::path& path, std::chrono::system_clock::time_point now);
std::error_code write_at(const std::filesystem::path& path, std::chrono::seconds ttl,
                         std::chrono::system_clock::time_point now, double ratio);
std::optional<std::pair<double, std::uint64_t>> parse(std::string_view text);

}  // namespace vantrel_types::telemetry::remote_ratio
