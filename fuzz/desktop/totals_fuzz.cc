// The desktop tracker's totals file, fed any bytes: the reader never crashes or hangs, and what it
// accepts writes out and reads back to the same state.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "daemon/backend/activity/tracker_store.h"

using namespace vantrel_daemon_backend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = decode_totals(text, "2024-05-09");
  if (!state) return 0;
  auto again = decode_totals(encode_totals(*state), "2024-05-09");
  if (!again || again->days.size() != state->days.size() || again->focus_segments != state->focus_segments)
    __builtin_trap();
  for (const auto& [date, day] : state->days)
    if (!again->days.contains(date) || *again->days.at(date) != *day) __builtin_trap();
  return 0;
}
