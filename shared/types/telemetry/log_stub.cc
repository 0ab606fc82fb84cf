// Minimal sink until the full logging facility is in place: warnings and errors to standard error.
#include <cstdio>

#include "shared/types/telemetry/log.h"

namespace vantrel_types::logging {

bool enabled(Level level, std::string_view) noexcept { return level >= Level::Warn; }

void emit(Level, std::string_view target, std::string_view message, std::initializer_list<Field>) noexcept {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(target.size()), target.data(),
               static_cast<int>(message.size()), message.data());
}

Span::Span(std::string_view, std::string_view, std::initializer_list<Field>) noexcept {}
Span::~Span() = default;
void Span::record(const Field&) noexcept {}

}  // namespace vantrel_types::logging
