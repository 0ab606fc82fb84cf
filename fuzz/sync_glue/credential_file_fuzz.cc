// The credential file reader: whatever it accepts renders and reads back to the same credential.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/server/cloud/sync_credential.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sc = vantrel_daemon_server::sync_credential;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = sc::parse(bytes);
  if (!parsed) return 0;
  auto again = sc::parse(sc::render(*parsed));
  if (!again || !(*again == *parsed)) std::abort();
  (void)sc::endpoint_is_trusted(parsed->issuer);
  return 0;
}
