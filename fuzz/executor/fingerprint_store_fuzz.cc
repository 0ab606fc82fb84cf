// The fingerprint store's file (app_fingerprints.json) as the daemon reads it back: any text decodes
// to a set or a refusal, never a crash; a decoded set encodes to a text that decodes to the same set,
// and that text encodes again to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/executor/app_fingerprint/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vantrel_daemon_executor::app_fingerprint::FingerprintStore;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;
  auto set = FingerprintStore::decode(text, &why);
  if (!set) {
    if (why.empty()) std::abort();  // a refusal says why
    return 0;
  }
  const std::string written = FingerprintStore::encode(*set);
  auto again = FingerprintStore::decode(written, &why);
  if (!again) std::abort();
  if (FingerprintStore::encode(*again) != written) std::abort();
  return 0;
}
