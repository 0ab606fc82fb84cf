// The Mach-O reader over arbitrary bytes, thin or universal: it must end in an outcome without
// reading past the bounds it checks, whatever the headers, load commands and signature claim.
#include <cstddef>
#include <cstdint>
#include <span>

#include "daemon/executor/app_fingerprint/macho.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel_daemon_executor::app_fingerprint;
  BytesReadAt file(std::span<const std::uint8_t>(data, size));
  auto facts = MachOReader::read(file, size);
  if (auto* f = std::get_if<Fingerprints>(&facts)) {
    if (f->list.empty()) __builtin_trap();
    for (const auto& fp : f->list) {
      if (fp.kind == FingerprintKind::MachoUuid && fp.id.size() != 16) __builtin_trap();
      if (fp.kind == FingerprintKind::CodeSigningIdentity && (fp.name.empty() || fp.team_id.size() > 64))
        __builtin_trap();
    }
  }
  // A length claimed beyond the bytes: reads end early and must be handled.
  MachOReader::read(file, size * 2 + 64);
  return 0;
}
