// A lent fix from arbitrary bytes: never a crash; what parses encodes and parses back to the same
// fix; sealed, it opens to that fix exactly when it is version 1; the co-presence checks and the
// adoption run on it, and an adopted position never has a negative or non-finite accuracy.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/backend/sensing/borrowed_fix.h"
#include "shared/vault/vault.h"

namespace bf = vantrel_daemon_backend::borrowed_fix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const vantrel_vault::Bytes key(32, 0x5c);
  // The raw bytes as an envelope: they do not unseal.
  if (bf::open_envelope(key, vantrel_vault::ByteView(data, size))) std::abort();
  auto fix = bf::parse_fix(text);
  if (!fix) return 0;
  auto again = bf::parse_fix(bf::encode_fix(*fix));
  if (!again || bf::encode_fix(*again) != bf::encode_fix(*fix)) std::abort();
  auto sealed = vantrel_vault::seal(key, vantrel_vault::as_bytes(bf::kBorrowedFixContext),
                                    vantrel_vault::as_bytes(text));
  if (!sealed) std::abort();
  auto opened = bf::open_envelope(key, *sealed);
  if (opened.has_value() != (fix->v == 1)) std::abort();
  if (opened && bf::encode_fix(*opened) != bf::encode_fix(*fix)) std::abort();

  bf::LocalObservations local;
  local.ap_hashes = fix->ap_hashes;
  local.lan_addresses = fix->lan_addresses;
  local.egress_ip = fix->egress_ip;
  local.ble = bf::EvidenceCheck::Match;
  (void)bf::evaluate_co_presence(*fix, local);
  auto reading = bf::adopt(*fix, local, std::chrono::seconds(5), fix->ap_hashes, std::chrono::seconds(1));
  if (reading && reading->position &&
      (!std::isfinite(reading->position->accuracy_meters) || reading->position->accuracy_meters < 0))
    std::abort();
  return 0;
}
