// Filter directives: comma-separated entries, each a level ("trace", "debug", "info", "warn",
// "error", "off") or `target=level`, where a target matches every target it is a prefix of. The
// most specific (longest) matching target wins; a bare level is the default for the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/types/telemetry/log.h"

namespace vantrel_types::logging {

// Numeric threshold: an event passes when its level >= threshold. 5 means off.
inline constexpr std::uint8_t kLevelOff = 5;

class Filter {
 public:
  // Nothing when any entry does not parse.
  static std::optional<Filter> parse(std::string_view directives);
  // Parses `directives` when given and valid, else `fallback` (which must parse).
  static Filter parse_or(std::optional<std::string_view> directives, std::string_view fallback);

  bool enabled(Level level, std::string_view target) const noexcept;
  // The most verbose level any directive lets through (kLevelOff when none).
  std::uint8_t most_verbose() const noexcept;
  // Whether a `target=level` directive applies to `target` (a bare level names no target).
  bool names(std::string_view target) const noexcept;
  // The bare level's threshold: what passes for targets no directive names (kLevelOff when none).
  std::uint8_t default_threshold() const noexcept { return default_threshold_; }

 private:
  struct Directive {
    std::string target;
    std::uint8_t threshold;
  };
  std::uint8_t default_threshold_ = kLevelOff;
  std::vector<Directive> directives_;  // longest target first
};

std::optional<std::uint8_t> parse_level_word(std::string_view word);
std::string_view level_name(Level level);  // "TRACE" .. "ERROR"

}  // namespace vantrel_types::logging
