// The ELF build-id reader over arbitrary bytes: it must end in an outcome without reading past the
// bounds it checks, whatever the header, program headers and notes claim.
#include <cstddef>
#include <cstdint>
#include <span>

#include "daemon/executor/app_fingerprint/elf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel_daemon_executor::app_fingerprint;
  std::span<const std::uint8_t> bytes(data, size);
  BytesReadAt file(bytes);
  auto facts = read_elf(file, size);
  if (auto* f = std::get_if<Fingerprints>(&facts)) {
    if (f->list.empty() || f->list.front().id.empty() || f->list.front().id.size() > kMaxBuildIdBytes)
      __builtin_trap();
  }
  // A length claimed beyond the bytes: reads end early and must be handled.
  read_elf(file, size * 2 + 64);
  return 0;
}
