// Writes of nearby phones from arbitrary bytes: each step picks a central, an offset and a chunk.
// Never a crash; at most 8 reassemblers and 8 held pushes; a completed push is at most 512 bytes.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "location_agent/beacon_state.h"

namespace bs = vantrel_location_agent::beacon_state;
namespace bb = vantrel_daemon_shared::ble_beacon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bs::PushInbox inbox;
  bb::PushReassembler single;
  const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  std::size_t i = 0;
  while (i + 4 <= size) {
    const std::string central(1, static_cast<char>('A' + data[i] % 12));
    const std::size_t offset = (static_cast<std::size_t>(data[i + 1]) << 8 | data[i + 2]) % 600;
    const std::size_t len = std::min<std::size_t>(data[i + 3], size - i - 4);
    const std::span<const std::uint8_t> chunk(data + i + 4, len);
    i += 4 + len;
    auto r = inbox.write(central, offset, chunk, now);
    if (const auto* done = std::get_if<bb::Complete>(&r); done && done->payload.size() > bb::kMaxPushPayload)
      std::abort();
    auto s = single.write(offset, chunk);
    if (const auto* done = std::get_if<bb::Complete>(&s); done && done->payload.size() > bb::kMaxPushPayload)
      std::abort();
    if (single.buffered() > bb::kMaxPushFrame) std::abort();
    if (inbox.reassembler_count() > bs::kReassemblers || inbox.held().size() > bs::kHeldPushes) std::abort();
  }
  return 0;
}
