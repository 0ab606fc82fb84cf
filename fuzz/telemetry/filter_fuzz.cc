// Filter directives come from the environment: parsing never fails loudly, and a parsed filter is
// monotone (what passes at one level passes at every more severe level) and agrees with its
// most-verbose summary.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shared/types/telemetry/filter.h"

using namespace vantrel_types::logging;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the directive text; the rest names targets to ask about.
  auto nl = input.find('\n');
  std::string_view directives = input.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  (void)parse_level_word(directives);
  auto filter = Filter::parse(directives);
  Filter fallback = Filter::parse_or(directives, "warn,vantrel=info");
  if (!filter) return 0;
  if (filter->most_verbose() > kLevelOff) std::abort();

  std::string targets[] = {std::string(rest), "vantrel", "vantrel_daemon::x", "", "other"};
  for (const auto& target : targets) {
    bool before = false;
    for (std::uint8_t l = 0; l <= static_cast<std::uint8_t>(Level::Error); ++l) {
      bool on = filter->enabled(static_cast<Level>(l), target);
      if (before && !on) std::abort();
      if (on && l < filter->most_verbose()) std::abort();
      before = on;
      if (fallback.enabled(static_cast<Level>(l), target) != on) std::abort();
    }
  }
  return 0;
}
