// The rows of the captured-network list the user picks an on-network condition from, and the fold of
// the networks this machine remembers into them: one network is never listed twice, rows being the
// same network when they share a BSSID hash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel_daemon_backend {

struct CapturedNetworkRow {
  std::string nickname;
  std::int64_t last_seen_unix = 0;
  std::vector<std::string> bssid_hashes;  // 32 bytes each, compared byte for byte
  bool operator==(const CapturedNetworkRow&) const = default;
};

// For each remembered row in order: dropped without hashes; merged (its new hashes appended, in its
// order, once each) into the first row sharing a hash, rows appended earlier in this call included;
// else appended. Nothing is sorted and no captured row is removed.
void merge_remembered_rows(std::vector<CapturedNetworkRow>& captured,
                           std::vector<CapturedNetworkRow> remembered);

}  // namespace vantrel_daemon_backend
