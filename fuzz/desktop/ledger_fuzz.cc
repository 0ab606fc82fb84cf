// The browser set-up ledger, fed any bytes (its current form and the older ones): the reader never
// crashes or hangs, and what it accepts writes out and reads back to the same ledger.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "daemon/backend/browsers/browser_setup.h"

using namespace vantrel_daemon_backend::browser_setup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ledger = decode_ledger(text);
  if (!ledger) return 0;
  auto again = decode_ledger(encode_ledger(*ledger));
  if (!again || *again != *ledger) __builtin_trap();
  return 0;
}
