// The application package reader over arbitrary bytes (an archive or a bare manifest): it must end
// in an outcome, allocate no more than its caps, and never read past the file.
#include <cstddef>
#include <cstdint>
#include <span>

#include "daemon/executor/app_fingerprint/asar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel_daemon_executor::app_fingerprint;
  BytesReadAt file(std::span<const std::uint8_t>(data, size));
  auto facts = AppPackageReader::read(file, size);
  if (auto* f = std::get_if<Fingerprints>(&facts)) {
    if (f->list.size() != 1 || f->list[0].name.empty() || f->list[0].name.size() > kMaxDeclaredName)
      __builtin_trap();
  } else if (!std::holds_alternative<NotApplicable>(facts)) {
    __builtin_trap();
  }
  AppPackageReader::read(file, size + 1024);
  return 0;
}
