// The learned-place document from arbitrary bytes: never a crash; what parses encodes and parses
// back to the same map; the matching and filing run on any map that parses.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/backend/sensing/learned_places.h"

namespace lp = vantrel_daemon_backend::learned_places;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto map = lp::parse_map(text);
  if (!map) return 0;
  auto again = lp::parse_map(lp::encode_map(*map));
  if (!again || lp::encode_map(*again) != lp::encode_map(*map)) std::abort();
  for (const auto& [hash, block] : map->blocked) {
    if (block.blocks == 0 || block.first_blocked_unix > block.last_blocked_unix) std::abort();
  }
  // A scan made of the first radios of the map (or none), matched and filed.
  lp::Fingerprint scan;
  for (const auto& p : map->places) {
    auto d = lp::decode_radios(p.radios);
    scan.insert(scan.end(), d.begin(), d.end());
  }
  scan = lp::fingerprint_of(std::move(scan));
  const std::uint64_t now = 1'800'000'000;
  (void)lp::known_place(*map, scan, now);
  auto copy = *map;
  if (auto at = lp::recall_in(copy, scan, now); at && *at >= copy.places.size()) std::abort();
  const std::size_t before = copy.places.size();
  lp::learn_in(copy, scan, {1.0, 2.0, 10.0}, lp::FixOrigin::OperatingSystem, now);
  if (copy.places.size() > std::max<std::size_t>(before + 1, lp::kMaxPlaces)) std::abort();
  return 0;
}
