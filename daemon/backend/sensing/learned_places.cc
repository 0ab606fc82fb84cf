#include "daemon/backend/sensing/learned_places.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/geofence.h"
#include "daemon/backend/storage/resource_manager.h"
#include "daemon/backend/storage/vault_key_store.h"
#include "daemon/backend/vault/vault.h"
#include "daemon/backend/vault/vault_enrollment.h"
#include "shared/runtime/base64.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/try.h"
#include "shared/types/telemetry/log.h"
#include "shared/vault/network_salt.h"
#include "shared/vault/vault.h"

namespace vantrel_daemon_backend::learned_places {
namespace {

namespace rt = vantrel_runtime;
using Json = nlohmann::json;
constexpr std::string_view kTarget = "vantrel_daemon_backend::learned_places";
// The sealing context of this file and of nothing else (25 bytes).
constexpr std::string_view kContext = "vantrel learned places v1";
static_assert(kContext.size() == 25);

constexpr std::string_view kOrigins[] = {"free_lookup", "paid_lookup", "borrowed", "operating_system",
                                         "remembered"};

bool usable(const std::optional<double>& a) {
  return a && std::isfinite(*a) && *a >= 0;
}

double distance(double lat1, double lng1, double lat2, double lng2) {
  return vantrel_core::geofence::distance_meters(lat1, lng1, lat2, lng2);
}

bool contains(const Fingerprint& f, const RadioHash& h) {
  return std::binary_search(f.begin(), f.end(), h);
}

Fingerprint intersection(const Fingerprint& a, const Fingerprint& b) {
  Fingerprint out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::size_t counting(const Fingerprint& f, const Stationarity& st) {
  return static_cast<std::size_t>(
      std::count_if(f.begin(), f.end(), [&](const auto& h) { return !st.is_discounted(h); }));
}

double weight_sum(const Fingerprint& f, const Stationarity& st) {
  double sum = 0;
  for (const auto& h : f) sum += st.weight_of(h);
  return sum;
}

std::uint64_t periods(std::uint64_t first, std::uint64_t last) {
  return last > first ? (last - first) / kPeriodSeconds : 0;
}

// ---- JSON reading -----------------------------------------------------------------------------------

rt::Result<double> number(const Json& v, std::string_view what) {
  if (!v.is_number()) return rt::fail("learned places: " + std::string(what) + " is not a number");
  return v.get<double>();
}

rt::Result<std::uint64_t> unsigned_of(const Json& v, std::string_view what) {
  if (!v.is_number_unsigned())
    return rt::fail("learned places: " + std::string(what) + " is not an unsigned integer");
  return v.get<std::uint64_t>();
}

rt::Result<std::optional<FixOrigin>> origin_of(const Json& v) {
  if (v.is_null()) return std::optional<FixOrigin>();
  std::string text;
  if (v.is_string()) {
    text = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    text = v.begin().key();
  } else {
    return rt::fail("learned places: learned_as is not an origin");
  }
  for (std::size_t i = 0; i < std::size(kOrigins); ++i)
    if (text == kOrigins[i]) return std::optional<FixOrigin>(static_cast<FixOrigin>(i));
  return rt::fail("learned places: unknown origin " + rt::debug_quote(text));
}

// A record as an object (keys in any order, unknown ones skipped) or as an array of its values in
// declaration order.
rt::Result<Json> as_object(const Json& v, std::initializer_list<const char*> keys) {
  if (v.is_object()) return v;
  if (!v.is_array()) return rt::fail("learned places: a record is neither an object nor an array");
  Json out = Json::object();
  std::size_t i = 0;
  for (const char* k : keys) {
    if (i >= v.size()) break;
    out[k] = v[i++];
  }
  if (i < v.size()) return rt::fail("learned places: a record array is too long");
  return out;
}

rt::Result<StoredPlace> place_of(const Json& raw) {
  auto v = VANTREL_TRY(as_object(
      raw, {"radios", "latitude", "longitude", "accuracy_meters", "last_matched_unix", "learned_as"}));
  StoredPlace p;
  for (const char* k : {"radios", "latitude", "longitude", "last_matched_unix"})
    if (!v.contains(k)) return rt::fail("learned places: " + rt::missing_field_text(k));
  if (!v["radios"].is_array()) return rt::fail("learned places: radios is not an array");
  for (const auto& r : v["radios"]) {
    if (!r.is_string()) return rt::fail("learned places: a radio is not a string");
    p.radios.push_back(r.get<std::string>());
  }
  p.latitude = VANTREL_TRY(number(v["latitude"], "latitude"));
  p.longitude = VANTREL_TRY(number(v["longitude"], "longitude"));
  if (v.contains("accuracy_meters") && !v["accuracy_meters"].is_null())
    p.accuracy_meters = VANTREL_TRY(number(v["accuracy_meters"], "accuracy_meters"));
  p.last_matched_unix = VANTREL_TRY(unsigned_of(v["last_matched_unix"], "last_matched_unix"));
  if (v.contains("learned_as")) p.learned_as = VANTREL_TRY(origin_of(v["learned_as"]));
  return p;
}

rt::Result<RadioBlock> block_of(const Json& raw) {
  auto v = VANTREL_TRY(as_object(raw, {"blocks", "first_blocked_unix", "last_blocked_unix", "mobile"}));
  RadioBlock b;
  if (v.contains("blocks")) {
    const auto n = VANTREL_TRY(unsigned_of(v["blocks"], "blocks"));
    if (n > std::numeric_limits<std::uint32_t>::max()) return rt::fail("learned places: blocks out of range");
    b.blocks = static_cast<std::uint32_t>(n);
  }
  if (v.contains("first_blocked_unix"))
    b.first_blocked_unix = VANTREL_TRY(unsigned_of(v["first_blocked_unix"], "first"));
  if (v.contains("last_blocked_unix"))
    b.last_blocked_unix = VANTREL_TRY(unsigned_of(v["last_blocked_unix"], "last"));
  if (v.contains("mobile")) {
    if (!v["mobile"].is_boolean()) return rt::fail("learned places: mobile is not a boolean");
    b.mobile = v["mobile"].get<bool>();
  }
  return b;
}

std::optional<RadioHash> hash_of_text(std::string_view text) {
  auto bytes = rt::base64_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  RadioHash h;
  std::copy(bytes->begin(), bytes->end(), h.begin());
  return h;
}

// The file's bytes; 0, or the errno of the failure.
int read_whole(const std::filesystem::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return 0;
}

}  // namespace

std::vector<Fingerprint> decode_all(const PlaceMap& map);
Stationarity stationarity_of(const PlaceMap& map, const std::vector<Fingerprint>& decoded, std::uint64_t now);

std::string_view origin_text(FixOrigin origin) {
  return kOrigins[static_cast<int>(origin)];
}

std::string radio_text(const RadioHash& h) {
  return rt::base64_encode(std::span<const std::uint8_t>(h));
}

Fingerprint fingerprint_of(std::vector<RadioHash> hashes) {
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  return hashes;
}

Fingerprint decode_radios(const std::vector<std::string>& texts) {
  std::vector<RadioHash> out;
  for (const auto& t : texts)
    if (auto h = hash_of_text(t)) out.push_back(*h);
  return fingerprint_of(std::move(out));
}

rt::Result<PlaceMap> parse_map(std::string_view text) {
  auto doc = VANTREL_TRY(rt::parse_strict(text));
  auto v = VANTREL_TRY(as_object(doc, {"v", "places", "blocked"}));
  if (!v.contains("v")) return rt::fail("learned places: " + rt::missing_field_text("v"));
  if (!v.contains("places")) return rt::fail("learned places: " + rt::missing_field_text("places"));
  const auto version = VANTREL_TRY(unsigned_of(v["v"], "v"));
  if (version != 1) return rt::fail("learned places: version " + std::to_string(version) + " is not 1");
  if (!v["places"].is_array()) return rt::fail("learned places: places is not an array");
  PlaceMap map;
  for (const auto& p : v["places"]) map.places.push_back(VANTREL_TRY(place_of(p)));
  if (v.contains("blocked") && !v["blocked"].is_null()) {
    if (!v["blocked"].is_object()) return rt::fail("learned places: blocked is not an object");
    for (auto it = v["blocked"].begin(); it != v["blocked"].end(); ++it) {
      auto block = VANTREL_TRY(block_of(it.value()));
      auto hash = hash_of_text(it.key());
      if (!hash || block.blocks == 0) continue;
      block.first_blocked_unix = std::min(block.first_blocked_unix, block.last_blocked_unix);
      block.mobile = block.mobile || (block.blocks > 2 && periods(block.first_blocked_unix,
                                                                  block.last_blocked_unix) < block.blocks);
      map.blocked[*hash] = block;
    }
  }
  return map;
}

std::string encode_map(const PlaceMap& map) {
  using Ordered = nlohmann::ordered_json;
  Ordered doc;
  doc["v"] = 1;
  doc["places"] = Ordered::array();
  for (const auto& p : map.places) {
    Ordered o;
    o["radios"] = p.radios;
    o["latitude"] = p.latitude;
    o["longitude"] = p.longitude;
    o["accuracy_meters"] = p.accuracy_meters ? Ordered(*p.accuracy_meters) : Ordered(nullptr);
    o["last_matched_unix"] = p.last_matched_unix;
    if (p.learned_as) o["learned_as"] = std::string(origin_text(*p.learned_as));
    doc["places"].push_back(std::move(o));
  }
  if (!map.blocked.empty()) {
    std::map<std::string, Ordered> by_text;
    for (const auto& [h, b] : map.blocked) {
      Ordered o;
      o["blocks"] = b.blocks;
      o["first_blocked_unix"] = b.first_blocked_unix;
      o["last_blocked_unix"] = b.last_blocked_unix;
      if (b.mobile) o["mobile"] = true;
      by_text[radio_text(h)] = std::move(o);
    }
    Ordered blocked = Ordered::object();
    for (auto& [k, o] : by_text) blocked[k] = std::move(o);
    doc["blocked"] = std::move(blocked);
  }
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool Stationarity::is_discounted(const RadioHash& h) const {
  return std::binary_search(discounted.begin(), discounted.end(), h);
}

double Stationarity::weight_of(const RadioHash& h) const {
  if (is_discounted(h)) return 0;
  auto it = std::lower_bound(spread.begin(), spread.end(), h,
                             [](const auto& e, const RadioHash& k) { return e.first < k; });
  if (it == spread.end() || it->first != h) return 1;
  return 1.0 / std::max<std::uint32_t>(it->second, 1);
}

Stationarity stationarity(const PlaceMap& map, std::uint64_t now) {
  return stationarity_of(map, decode_all(map), now);
}

std::vector<Fingerprint> decode_all(const PlaceMap& map) {
  std::vector<Fingerprint> out;
  out.reserve(map.places.size());
  for (const auto& p : map.places) out.push_back(decode_radios(p.radios));
  return out;
}

Stationarity stationarity_of(const PlaceMap& map, const std::vector<Fingerprint>& decoded,
                             std::uint64_t now) {
  Stationarity st;
  std::vector<std::pair<RadioHash, std::size_t>> pairs;
  for (std::size_t i = 0; i < map.places.size(); ++i)
    for (const auto& h : decoded[i]) pairs.emplace_back(h, i);
  std::sort(pairs.begin(), pairs.end());
  for (std::size_t i = 0; i < pairs.size();) {
    std::size_t j = i;
    std::vector<std::size_t> group;
    while (j < pairs.size() && pairs[j].first == pairs[i].first) {
      const auto& candidate = map.places[pairs[j].second];
      bool joins = true;
      for (std::size_t m : group) {
        const auto& member = map.places[m];
        if (!usable(member.accuracy_meters) || !usable(candidate.accuracy_meters) ||
            !(distance(member.latitude, member.longitude, candidate.latitude, candidate.longitude) >
              *member.accuracy_meters + kSpreadMarginMetres + *candidate.accuracy_meters)) {
          joins = false;
          break;
        }
      }
      if (joins) group.push_back(pairs[j].second);
      ++j;
    }
    if (group.size() > 1) st.spread.emplace_back(pairs[i].first, static_cast<std::uint32_t>(group.size()));
    i = j;
  }
  for (const auto& [h, b] : map.blocked) {
    const std::uint64_t until =
        b.last_blocked_unix > std::numeric_limits<std::uint64_t>::max() - kBlockWindowSeconds
            ? std::numeric_limits<std::uint64_t>::max()
            : b.last_blocked_unix + kBlockWindowSeconds;
    if (b.mobile || until > now) st.discounted.push_back(h);
  }
  return st;
}

std::optional<Coverage> ratios_against(const Fingerprint& scan, const Fingerprint& place,
                                       const Stationarity& st) {
  const std::size_t np = counting(place, st), ns = counting(scan, st);
  if (np < 3 || ns < 3) return std::nullopt;
  const Fingerprint shared = intersection(scan, place);
  const std::size_t c = counting(shared, st);
  if (c < 3) return std::nullopt;
  const double wp = weight_sum(place, st), ws = weight_sum(scan, st);
  if (wp <= 0 || ws <= 0) return std::nullopt;
  const double wsh = weight_sum(shared, st);
  return Coverage{std::min(static_cast<double>(c) / np, wsh / wp),
                  std::min(static_cast<double>(c) / ns, wsh / ws)};
}

namespace {

bool is_thin_read(const Fingerprint& scan, const Fingerprint& place, const Stationarity& st) {
  const Fingerprint shared = intersection(scan, place);
  if (shared.empty()) return false;
  const std::size_t c = counting(shared, st);
  return c >= 13 && c == counting(scan, st) && weight_sum(shared, st) > 12.0;
}

double counted_containment(const Fingerprint& scan, const Fingerprint& place, const Stationarity& st) {
  const std::size_t np = counting(place, st);
  if (place.empty() || np == 0) return 0;
  return static_cast<double>(counting(intersection(scan, place), st)) / static_cast<double>(np);
}

std::optional<std::size_t> thin_read_target(const PlaceMap& map, const std::vector<Fingerprint>& decoded,
                                            const Fingerprint& scan, const Stationarity& st) {
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < map.places.size(); ++i)
    if (is_thin_read(scan, decoded[i], st)) candidates.push_back(i);
  if (candidates.empty()) return std::nullopt;
  for (std::size_t a = 0; a < candidates.size(); ++a)
    for (std::size_t b = a + 1; b < candidates.size(); ++b) {
      const auto& pa = map.places[candidates[a]];
      const auto& pb = map.places[candidates[b]];
      if (usable(pa.accuracy_meters) && usable(pb.accuracy_meters) &&
          distance(pa.latitude, pa.longitude, pb.latitude, pb.longitude) >
              *pa.accuracy_meters + *pb.accuracy_meters) {
        VLOG_DEBUG(kTarget,
                   "a thin scan is a subset of places that disagree about where they are — "
                   "answering from none of them",
                   {"candidates", static_cast<std::uint64_t>(candidates.size())});
        return std::nullopt;
      }
    }
  std::size_t best = candidates[0];
  double best_c = counted_containment(scan, decoded[best], st);
  for (std::size_t k = 1; k < candidates.size(); ++k) {
    const std::size_t i = candidates[k];
    const double c = counted_containment(scan, decoded[i], st);
    const auto order = std::strong_order(c, best_c);
    if (order > 0 || (order == 0 && map.places[i].last_matched_unix >= map.places[best].last_matched_unix)) {
      best = i;
      best_c = c;
    }
  }
  return best;
}

}  // namespace

RecalledPlace recalled(const StoredPlace& p) {
  return RecalledPlace{p.accuracy_meters, p.latitude, p.longitude, p.learned_as,
                       decode_radios(p.radios).size()};
}

std::optional<std::size_t> known_place(const PlaceMap& map, const Fingerprint& scan, std::uint64_t now) {
  const auto decoded = decode_all(map);
  const auto st = stationarity_of(map, decoded, now);
  for (std::size_t i = 0; i < map.places.size(); ++i) {
    auto cov = ratios_against(scan, decoded[i], st);
    if (cov && cov->place >= 0.75) return i;
  }
  return thin_read_target(map, decoded, scan, st);
}

std::optional<std::size_t> recall_in(PlaceMap& map, const Fingerprint& scan, std::uint64_t now) {
  const auto decoded = decode_all(map);
  const auto st = stationarity_of(map, decoded, now);
  std::optional<std::size_t> best;
  double best_cov = 0;
  for (std::size_t i = 0; i < map.places.size(); ++i) {
    auto cov = ratios_against(scan, decoded[i], st);
    if (!cov || cov->place < 0.75 || cov->scan < 0.5) continue;
    if (!best || cov->place > best_cov ||
        (cov->place == best_cov && map.places[i].last_matched_unix > map.places[*best].last_matched_unix)) {
      best = i;
      best_cov = cov->place;
    }
  }
  if (!best) best = thin_read_target(map, decoded, scan, st);
  if (!best) return std::nullopt;
  auto& p = map.places[*best];
  const std::uint64_t since = now > p.last_matched_unix ? now - p.last_matched_unix : 0;
  if (since >= kRematchSeconds) p.last_matched_unix = now;
  return best;
}

void learn_in(PlaceMap& map, const Fingerprint& scan, const LearnedFix& fix, FixOrigin origin,
              std::uint64_t now) {
  auto forget_blocks = [&map] {
    Fingerprint held;
    for (const auto& p : map.places) {
      auto d = decode_radios(p.radios);
      held.insert(held.end(), d.begin(), d.end());
    }
    held = fingerprint_of(std::move(held));
    std::erase_if(map.blocked, [&](const auto& kv) { return !contains(held, kv.first); });
  };
  if (scan.size() < 3) return;
  auto decoded = decode_all(map);
  auto st = stationarity_of(map, decoded, now);
  std::vector<Fingerprint> accused(map.places.size());
  if (usable(fix.accuracy_meters)) {
    for (std::size_t i = 0; i < map.places.size(); ++i) {
      const auto& p = map.places[i];
      const auto& radios = decoded[i];
      if (radios == scan || !usable(p.accuracy_meters)) continue;
      if (distance(p.latitude, p.longitude, fix.latitude, fix.longitude) <=
          *fix.accuracy_meters + *p.accuracy_meters + kSpreadMarginMetres)
        continue;
      const auto shared = intersection(radios, scan);
      if (!radios.empty() && shared.size() >= 13 &&
          static_cast<double>(shared.size()) >= 0.75 * radios.size())
        continue;
      for (const auto& h : shared)
        if (!st.is_discounted(h)) accused[i].push_back(h);
    }
  }
  Fingerprint all_accused;
  for (const auto& a : accused) all_accused.insert(all_accused.end(), a.begin(), a.end());
  all_accused = fingerprint_of(std::move(all_accused));
  const std::size_t still =
      static_cast<std::size_t>(std::count_if(scan.begin(), scan.end(), [&](const auto& h) {
        return !st.is_discounted(h) && !contains(all_accused, h);
      }));
  if (still < 3) {
    VLOG_DEBUG(kTarget,
               "not filing this place: too few of its radios are ones the map has evidence stay "
               "put — this sighting is not recorded either",
               {"radios", static_cast<std::uint64_t>(scan.size())},
               {"still_counting", static_cast<std::uint64_t>(still)},
               {"convicted", static_cast<std::uint64_t>(all_accused.size())});
    forget_blocks();
    return;
  }
  Fingerprint blocked_now;
  for (const auto& a : accused)
    for (const auto& h : a) {
      if (contains(blocked_now, h)) continue;
      blocked_now.insert(std::upper_bound(blocked_now.begin(), blocked_now.end(), h), h);
      auto& b = map.blocked[h];
      std::uint64_t span = 0;
      if (b.blocks == 0) {
        b.first_blocked_unix = b.last_blocked_unix = now;
      } else {
        b.first_blocked_unix = std::min(b.first_blocked_unix, now);
        b.last_blocked_unix = std::max(b.last_blocked_unix, now);
        span = periods(b.first_blocked_unix, b.last_blocked_unix);
      }
      if (b.blocks < std::numeric_limits<std::uint32_t>::max()) ++b.blocks;
      b.mobile = b.mobile || (b.blocks > 2 && span < b.blocks);
    }
  st = stationarity_of(map, decoded, now);
  for (std::size_t i = 0; i < map.places.size(); ++i) {
    if (accused[i].empty()) continue;
    const auto radios = decoded[i];
    std::size_t left = 0;
    for (const auto& h : radios)
      if (!contains(accused[i], h) && !st.is_discounted(h)) ++left;
    if (left < 3) continue;
    std::erase_if(map.places[i].radios, [&](const std::string& t) {
      auto h = hash_of_text(t);
      return h && contains(accused[i], *h);
    });
    decoded[i] = decode_radios(map.places[i].radios);
  }
  StoredPlace fresh;
  for (const auto& h : scan) fresh.radios.push_back(radio_text(h));
  fresh.latitude = fix.latitude;
  fresh.longitude = fix.longitude;
  fresh.accuracy_meters = fix.accuracy_meters;
  fresh.last_matched_unix = now;
  fresh.learned_as = origin;
  std::vector<std::size_t> matches;
  for (std::size_t i = 0; i < map.places.size(); ++i) {
    auto cov = ratios_against(scan, decoded[i], st);
    if (cov && cov->place >= 0.75) matches.push_back(i);
  }
  if (!matches.empty()) {
    map.places[matches[0]] = fresh;
    for (std::size_t k = matches.size(); k-- > 1;)
      map.places.erase(map.places.begin() + static_cast<std::ptrdiff_t>(matches[k]));
  } else if (auto thin = thin_read_target(map, decoded, scan, st)) {
    auto& p = map.places[*thin];
    p.latitude = fix.latitude;
    p.longitude = fix.longitude;
    p.accuracy_meters = fix.accuracy_meters;
    p.learned_as = origin;
    p.last_matched_unix = now;
  } else {
    if (map.places.size() >= kMaxPlaces) {
      auto oldest = std::min_element(map.places.begin(), map.places.end(), [](const auto& a, const auto& b) {
        return a.last_matched_unix < b.last_matched_unix;
      });
      map.places.erase(oldest);
    }
    map.places.push_back(std::move(fresh));
  }
  forget_blocks();
}

// ---- The sealed file ------------------------------------------------------------------------------

MapFile SealedFileStore::load() {
  auto key = vault_enrollment::vault_key_bytes();
  if (!key || !*key) return {};
  auto path = storage::resource_manager::learned_places_path_for_scope(storage::stored_vault_account_scope());
  if (!path) return {};
  std::string sealed;
  if (auto read = read_whole(*path, sealed); read != 0) {
    // Only a file that is not there is an empty map; any other failure keeps the file as it is.
    if (read == ENOENT) return {MapFile::Kind::Loaded, {}};
    return {MapFile::Kind::Unreadable, {}};
  }
  const auto& k = **key;
  auto plain = vantrel_vault::unseal(vantrel_vault::ByteView(k.data(), k.size()),
                                     vantrel_vault::as_bytes(kContext), vantrel_vault::as_bytes(sealed));
  if (!plain) return {MapFile::Kind::Loaded, {}};
  auto map = parse_map(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!map) return {MapFile::Kind::Loaded, {}};
  return {MapFile::Kind::Loaded, std::move(*map)};
}

rt::Result<void> SealedFileStore::write(const PlaceMap& map) {
  auto key = VANTREL_TRY(vault_enrollment::vault_key_bytes());
  if (!key) return rt::fail("vault: no vault key on this device");
  const std::string json = encode_map(map);
  auto sealed =
      VANTREL_TRY(vantrel_vault::seal(vantrel_vault::ByteView(key->data(), key->size()),
                                      vantrel_vault::as_bytes(kContext), vantrel_vault::as_bytes(json)));
  auto path = VANTREL_TRY(
      storage::resource_manager::learned_places_path_for_scope(storage::stored_vault_account_scope()));
  return vault::write_private_file(path, sealed);
}

std::optional<Fingerprint> PlaceMemory::fingerprint(
    const std::vector<vantrel_platform::wifi::bssid::Bssid>& radios) const {
  auto key = vault_enrollment::vault_key_bytes();
  if (!key || !*key) return std::nullopt;
  const auto& k = **key;
  auto salt = vantrel_vault::derive_network_salt(vantrel_vault::ByteView(k.data(), k.size()));
  if (!salt) return std::nullopt;
  std::vector<RadioHash> hashes;
  for (const auto& b : radios) {
    vantrel_vault::Bssid raw;
    std::copy(b.bytes().begin(), b.bytes().end(), raw.begin());
    hashes.push_back(vantrel_vault::hash_bssid(*salt, raw));
  }
  return fingerprint_of(std::move(hashes));
}

std::optional<RecalledPlace> PlaceMemory::recall(const Fingerprint& scan) {
  std::lock_guard lock(mutex_);
  auto file = store_->load();
  if (file.kind == MapFile::Kind::NoMemory) return std::nullopt;
  const PlaceMap before = file.map;
  auto at = recall_in(file.map, scan, now_());
  if (!at) return std::nullopt;
  auto out = recalled(file.map.places[*at]);
  if (file.kind == MapFile::Kind::Loaded && file.map != before) (void)store_->write(file.map);
  return out;
}

std::optional<RecalledPlace> PlaceMemory::known_here(const Fingerprint& scan) {
  std::lock_guard lock(mutex_);
  auto file = store_->load();
  if (file.kind == MapFile::Kind::NoMemory) return std::nullopt;
  auto at = known_place(file.map, scan, now_());
  if (!at) return std::nullopt;
  return recalled(file.map.places[*at]);
}

void PlaceMemory::learn(const Fingerprint& scan, const LearnedFix& fix, FixOrigin origin) {
  std::lock_guard lock(mutex_);
  auto file = store_->load();
  if (file.kind == MapFile::Kind::NoMemory) return;
  if (file.kind == MapFile::Kind::Unreadable) {
    VLOG_DEBUG(kTarget, "[VantrelActivation] the learned place map could not be read; not writing over it");
    return;
  }
  const PlaceMap before = file.map;
  learn_in(file.map, scan, fix, origin, now_());
  // A sighting that changes nothing (the same place, fix and hour) needs no durable write.
  if (file.map == before) return;
  if (auto written = store_->write(file.map); !written)
    VLOG_DEBUG(kTarget, "[VantrelActivation] could not persist the learned place map",
               {"error", written.error().message});
}

}  // namespace vantrel_daemon_backend::learned_places
