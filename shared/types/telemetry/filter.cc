#include "shared/types/telemetry/filter.h"

#include <algorithm>

#include "shared/types/telemetry/trace_ids.h"

namespace vantrel_types::logging {

std::optional<std::uint8_t> parse_level_word(std::string_view word) {
  std::string lower;
  for (char c : word) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "info") return 2;
  if (lower == "warn") return 3;
  if (lower == "error") return 4;
  if (lower == "off") return kLevelOff;
  return std::nullopt;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view entry = telemetry::trim_ascii_space(
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level_word(entry);
      if (!level) return std::nullopt;
      f.default_threshold_ = *level;
    } else {
      std::string_view target = telemetry::trim_ascii_space(entry.substr(0, eq));
      auto level = parse_level_word(telemetry::trim_ascii_space(entry.substr(eq + 1)));
      if (target.empty() || !level) return std::nullopt;
      // A later entry for the same target replaces an earlier one.
      auto it = std::find_if(f.directives_.begin(), f.directives_.end(),
                             [&](const Directive& d) { return d.target == target; });
      if (it != f.directives_.end())
        it->threshold = *level;
      else
        f.directives_.push_back({std::string(target), *level});
    }
    any = true;
  }
  if (!any) return std::nullopt;
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

Filter Filter::parse_or(std::optional<std::string_view> directives, std::string_view fallback) {
  if (directives) {
    if (auto f = parse(*directives)) return std::move(*f);
  }
  if (auto f = parse(fallback)) return std::move(*f);
  return Filter{};
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  auto l = static_cast<std::uint8_t>(level);
  for (const auto& d : directives_) {
    if (target.starts_with(d.target)) return l >= d.threshold;
  }
  return l >= default_threshold_;
}

bool Filter::names(std::string_view target) const noexcept {
  for (const auto& d : directives_)
    if (target.starts_with(d.target)) return true;
  return false;
}

std::uint8_t Filter::most_verbose() const noexcept {
  std::uint8_t m = default_threshold_;
  for (const auto& d : directives_) m = std::min(m, d.threshold);
  return m;
}

}  // namespace vantrel_types::logging
