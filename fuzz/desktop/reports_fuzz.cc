// The partner-report queue file, fed any bytes: the reader never crashes or hangs, and what it
// accepts writes out and reads back to the same queue.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "daemon/backend/alerts/disguise_reports.h"

using namespace vantrel_daemon_backend::disguise_reports;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto queue = decode_queue(text);
  if (!queue) return 0;
  auto again = decode_queue(encode_queue(*queue));
  if (!again || *again != *queue) __builtin_trap();
  return 0;
}
