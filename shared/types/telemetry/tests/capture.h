// Test helper: installs a dispatcher whose sinks write lines into memory.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shared/types/telemetry/dispatch.h"
#include "shared/types/telemetry/json_line.h"
#include "shared/types/telemetry/span_timing.h"

namespace vantrel_types::logging::testing {

struct CapturedLines {
  std::mutex mu;
  std::vector<std::string> lines;

  LineWriter writer() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
  std::vector<nlohmann::json> json() {
    std::lock_guard lock(mu);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  void clear() {
    std::lock_guard lock(mu);
    lines.clear();
  }
};

// Console sink with `filter`, plus span timing when `timing` is set, plus any extra sinks.
inline void install_capture(CapturedLines& lines, std::string_view filter = "trace", bool timing = false,
                            std::vector<std::unique_ptr<Sink>> extra = {}) {
  std::vector<std::unique_ptr<Sink>> sinks;
  sinks.push_back(make_line_sink(*Filter::parse(filter), lines.writer()));
  for (auto& s : extra) sinks.push_back(std::move(s));
  if (timing) sinks.push_back(make_span_timing_sink(*Filter::parse(filter)));
  replace_dispatcher_for_test(std::make_unique<Dispatcher>(std::move(sinks)));
}

inline void uninstall() {
  replace_dispatcher_for_test(nullptr);
}

}  // namespace vantrel_types::logging::testing
