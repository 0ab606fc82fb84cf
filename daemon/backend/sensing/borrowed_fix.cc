#include "daemon/backend/sensing/borrowed_fix.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "shared/daemon_shared/network_hash.h"
#include "shared/runtime/strict_json.h"
#include "shared/vault/vault.h"

namespace vantrel_daemon_backend::borrowed_fix {
namespace {

namespace rt = vantrel_runtime;
using rt::Json;
using rt::SteadyDuration;

double seconds_of(SteadyDuration d) {
  return std::chrono::duration<double>(d).count();
}

std::set<vantrel_daemon_shared::network_hash::NetworkHash> parsed_hashes(
    const std::vector<std::string>& texts) {
  std::set<vantrel_daemon_shared::network_hash::NetworkHash> out;
  for (const auto& t : texts)
    if (auto h = vantrel_daemon_shared::network_hash::NetworkHash::from_hex(t)) out.insert(*h);
  return out;
}

// `held` plus the peer's own interval from `earlier` to `later` (ms); nothing when the interval is
// negative or does not fit.
std::optional<SteadyDuration> peer_interval(SteadyDuration held, std::int64_t later, std::int64_t earlier) {
  std::int64_t diff = 0;
  if (__builtin_sub_overflow(later, earlier, &diff) || diff < 0) return std::nullopt;
  constexpr std::int64_t kMaxMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyDuration::max()).count();
  const auto held_ms = std::chrono::duration_cast<std::chrono::milliseconds>(held).count();
  if (diff > kMaxMs - held_ms) return std::nullopt;
  return held + std::chrono::duration_cast<SteadyDuration>(std::chrono::milliseconds(diff));
}

}  // namespace

rt::Result<NearbyDeviceFix> parse_fix(std::string_view json) {
  auto doc = rt::parse_strict(json);
  if (!doc) return std::unexpected(std::move(doc.error()));
  rt::ObjectReader r(*doc, "struct NearbyDeviceFix");
  NearbyDeviceFix f;
  f.v = r.required<std::uint32_t>("v");
  f.device_id = r.required<std::string>("device_id");
  f.device_label = r.with_default<std::string>("device_label");
  f.latitude = r.required<double>("latitude");
  f.longitude = r.required<double>("longitude");
  f.accuracy_meters = r.required<double>("accuracy_meters");
  f.taken_at_unix_ms = r.required<std::int64_t>("taken_at_unix_ms");
  f.observed_at_unix_ms = r.required<std::int64_t>("observed_at_unix_ms");
  f.sent_at_unix_ms = r.required<std::int64_t>("sent_at_unix_ms");
  f.ap_hashes = r.with_default<std::vector<std::string>>("ap_hashes");
  f.lan_addresses = r.with_default<std::vector<std::string>>("lan_addresses");
  f.egress_ip = r.maybe<std::string>("egress_ip");
  f.ble_rssi_dbm = r.maybe<std::int32_t>("ble_rssi_dbm");
  return r.finish(std::move(f));
}

std::string encode_fix(const NearbyDeviceFix& f) {
  // Declared order, so the document is the one a lending device writes.
  auto field = [](std::string_view key, const Json& value) {
    return rt::dump_json(Json(std::string(key))) + ":" + rt::dump_json(value);
  };
  std::string out = "{";
  out += field("v", f.v) + ",";
  out += field("device_id", f.device_id) + ",";
  out += field("device_label", f.device_label) + ",";
  out += field("latitude", f.latitude) + ",";
  out += field("longitude", f.longitude) + ",";
  out += field("accuracy_meters", f.accuracy_meters) + ",";
  out += field("taken_at_unix_ms", f.taken_at_unix_ms) + ",";
  out += field("observed_at_unix_ms", f.observed_at_unix_ms) + ",";
  out += field("sent_at_unix_ms", f.sent_at_unix_ms) + ",";
  out += field("ap_hashes", Json(f.ap_hashes)) + ",";
  out += field("lan_addresses", Json(f.lan_addresses)) + ",";
  out += field("egress_ip", f.egress_ip ? Json(*f.egress_ip) : Json(nullptr)) + ",";
  out += field("ble_rssi_dbm", f.ble_rssi_dbm ? Json(*f.ble_rssi_dbm) : Json(nullptr));
  out += "}";
  return out;
}

std::string_view proximity_name(Proximity p) {
  switch (p) {
    case Proximity::BleBeacon:
      return "BleBeacon";
    case Proximity::WifiApOverlap:
      return "WifiApOverlap";
    case Proximity::SameLan:
      return "SameLan";
    case Proximity::SameEgressIp:
      return "SameEgressIp";
  }
  return "BleBeacon";
}

std::string_view check_name(EvidenceCheck c) {
  switch (c) {
    case EvidenceCheck::Match:
      return "Match";
    case EvidenceCheck::Differs:
      return "Differs";
    case EvidenceCheck::NotRun:
      return "NotRun";
  }
  return "NotRun";
}

std::string_view refusal_name(BorrowRefusal r) {
  switch (r) {
    case BorrowRefusal::NoNearbyDevice:
      return "NoNearbyDevice";
    case BorrowRefusal::NotProvenCoPresent:
      return "NotProvenCoPresent";
    case BorrowRefusal::PeerFixHasNoAccuracy:
      return "PeerFixHasNoAccuracy";
    case BorrowRefusal::PeerClockInconsistent:
      return "PeerClockInconsistent";
    case BorrowRefusal::EnvelopeUnreadable:
      return "EnvelopeUnreadable";
  }
  return "NoNearbyDevice";
}

std::expected<NearbyDeviceFix, BorrowRefusal> open_envelope(vantrel_vault::ByteView vault_key,
                                                            vantrel_vault::ByteView envelope) {
  const auto context = vantrel_vault::ByteView(
      reinterpret_cast<const std::uint8_t*>(kBorrowedFixContext.data()), kBorrowedFixContext.size());
  auto plain = vantrel_vault::unseal(vault_key, context, envelope);
  if (!plain) return std::unexpected(BorrowRefusal::EnvelopeUnreadable);
  auto fix = parse_fix(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!fix || fix->v != 1) return std::unexpected(BorrowRefusal::EnvelopeUnreadable);
  return std::move(*fix);
}

CoPresenceEvidence evaluate_co_presence(const NearbyDeviceFix& fix, const LocalObservations& local) {
  CoPresenceEvidence e;
  e.ble = local.ble;
  if (local.ap_hashes) {
    const auto mine = parsed_hashes(*local.ap_hashes);
    const auto theirs = parsed_hashes(fix.ap_hashes);
    if (!mine.empty() && !theirs.empty())
      e.ap_overlap = std::ranges::any_of(theirs, [&](const auto& h) { return mine.contains(h); })
                         ? EvidenceCheck::Match
                         : EvidenceCheck::Differs;
  }
  if (local.lan_addresses && !local.lan_addresses->empty() && !fix.lan_addresses.empty()) {
    const bool any = std::ranges::any_of(fix.lan_addresses, [&](const std::string& a) {
      return std::ranges::find(*local.lan_addresses, a) != local.lan_addresses->end();
    });
    e.same_lan = any ? EvidenceCheck::Match : EvidenceCheck::Differs;
  }
  if (local.egress_ip && fix.egress_ip)
    e.same_egress = *local.egress_ip == *fix.egress_ip ? EvidenceCheck::Match : EvidenceCheck::Differs;
  return e;
}

double ble_range(std::optional<std::int32_t> rssi_dbm) {
  if (!rssi_dbm) return kBleLongest;
  const double r = static_cast<double>(*rssi_dbm);
  const double metres = std::pow(10.0, (-45.0 - (r - 10.0)) / 20.0);
  if (!std::isfinite(metres)) return kBleLongest;
  return std::clamp(metres, kBleShortest, kBleLongest);
}

std::optional<std::pair<Proximity, double>> tightest_bound(const CoPresenceEvidence& evidence,
                                                           std::optional<std::int32_t> rssi_dbm) {
  std::optional<std::pair<Proximity, double>> best;
  auto consider = [&](EvidenceCheck check, Proximity kind, double range) {
    if (check != EvidenceCheck::Match) return;
    if (!best || range < best->second) best = std::make_pair(kind, range);
  };
  consider(evidence.ble, Proximity::BleBeacon, ble_range(rssi_dbm));
  consider(evidence.ap_overlap, Proximity::WifiApOverlap, 0.0);
  consider(evidence.same_lan, Proximity::SameLan, kSameLanRange);
  return best;
}

int position_evidence(const std::optional<std::vector<std::string>>& first,
                      const std::optional<std::vector<std::string>>& second) {
  if (!first || !second || first->empty() || second->empty()) return 2;
  const std::set<std::string> in_first(first->begin(), first->end());
  const std::set<std::string> in_second(second->begin(), second->end());
  std::size_t found = 0;
  for (const auto& a : *first)
    if (in_second.contains(a)) ++found;
  if (2 * found > first->size()) return 0;
  if (std::ranges::all_of(*second, [&](const std::string& b) { return in_first.contains(b); })) return 1;
  return 2;
}

BorrowOutcome adopt(const NearbyDeviceFix& fix, const LocalObservations& local, SteadyDuration held,
                    const std::optional<std::vector<std::string>>& anchor,
                    std::optional<SteadyDuration> since_confirmed) {
  const CoPresenceEvidence e = evaluate_co_presence(fix, local);
  std::optional<Proximity> proven_by;
  if (e.ble == EvidenceCheck::Match)
    proven_by = Proximity::BleBeacon;
  else if (e.ap_overlap == EvidenceCheck::Match)
    proven_by = Proximity::WifiApOverlap;
  else if (e.same_lan == EvidenceCheck::Match)
    proven_by = Proximity::SameLan;
  if (!proven_by) return std::unexpected(BorrowRefusal::NotProvenCoPresent);
  const auto bound = tightest_bound(e, fix.ble_rssi_dbm);
  if (!bound) return std::unexpected(BorrowRefusal::NotProvenCoPresent);
  // Negative zero passes: only a sign on a non-zero value is refused.
  if (!std::isfinite(fix.accuracy_meters) || fix.accuracy_meters < 0 || !std::isfinite(fix.latitude) ||
      !std::isfinite(fix.longitude))
    return std::unexpected(BorrowRefusal::PeerFixHasNoAccuracy);
  const auto fix_age = peer_interval(held, fix.sent_at_unix_ms, fix.taken_at_unix_ms);
  if (!fix_age) return std::unexpected(BorrowRefusal::PeerClockInconsistent);
  const auto observation_age = peer_interval(held, fix.sent_at_unix_ms, fix.observed_at_unix_ms);
  if (!observation_age) return std::unexpected(BorrowRefusal::PeerClockInconsistent);
  const SteadyDuration gap = std::max(*fix_age - *observation_age, SteadyDuration::zero());

  const int p = position_evidence(anchor, local.ap_hashes);
  const double drift = seconds_of(*observation_age) * kWalkingPace;
  double movement = drift;
  if (p == 0)
    movement = std::min(drift, kAnchoredMovementCap);
  else if (p == 1 && since_confirmed)
    movement = std::min(drift, std::max(seconds_of(*since_confirmed) * kWalkingPace, kAnchoredMovementCap));

  BorrowedReading out;
  out.adopted_accuracy_m = fix.accuracy_meters + bound->second + seconds_of(gap) * kWalkingPace + movement;
  if (std::isfinite(out.adopted_accuracy_m) && !std::signbit(out.adopted_accuracy_m))
    out.position = BorrowedPosition{fix.latitude, fix.longitude, out.adopted_accuracy_m};
  out.device_id = fix.device_id;
  out.device_label = fix.device_label;
  if (bound->first == Proximity::BleBeacon) out.ble_rssi_dbm = fix.ble_rssi_dbm;
  out.fix_age = *fix_age;
  out.peer_accuracy_m = fix.accuracy_meters;
  out.proof_range_m = bound->second;
  out.radios_now = local.ap_hashes ? local.ap_hashes->size() : 0;
  out.radios_base = anchor ? anchor->size() : 0;
  out.anchor_holds = p == 0;
  out.proven_by = *proven_by;
  return out;
}

void BorrowedFixCache::ingest_held(NearbyDeviceFix fix, bool relayed, SteadyDuration held_for) {
  std::lock_guard lock(mutex_);
  held_ = Ingested{std::move(fix), std::nullopt, clock_.now_steady(), held_for, std::nullopt, relayed};
}

bool BorrowedFixCache::has_push() const {
  std::lock_guard lock(mutex_);
  return held_.has_value();
}

BorrowOutcome BorrowedFixCache::borrowed_fix(LocalObservations local) {
  std::lock_guard lock(mutex_);
  if (!held_) return std::unexpected(BorrowRefusal::NoNearbyDevice);
  // A relayed envelope proves no range: at best it is adopted on an access-point overlap.
  if (held_->relayed) local.ble = EvidenceCheck::NotRun;
  const auto now = clock_.now_steady();
  const bool scanned = local.ap_hashes && !local.ap_hashes->empty();
  if (held_->anchor_radios && !held_->anchor_radios->empty() && scanned &&
      position_evidence(held_->anchor_radios, local.ap_hashes) == 0)
    held_->confirmed_at = now;
  std::optional<SteadyDuration> since_confirmed;
  if (held_->confirmed_at) since_confirmed = now - *held_->confirmed_at;
  const SteadyDuration held = (now - held_->received_at) + held_->held_for;
  auto outcome = adopt(held_->fix, local, held, held_->anchor_radios, since_confirmed);
  // The anchor is the richest scan seen in the first 20 s after the fix arrived.
  if (scanned) {
    if (!held_->anchor_radios)
      held_->anchor_radios = local.ap_hashes;
    else if (local.ap_hashes->size() > held_->anchor_radios->size() &&
             std::chrono::duration_cast<std::chrono::seconds>(now - held_->received_at) < kAnchorRefining)
      held_->anchor_radios = local.ap_hashes;
  }
  return outcome;
}

}  // namespace vantrel_daemon_backend::borrowed_fix
