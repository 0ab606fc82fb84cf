#include "daemon/backend/sensing/ble_proximity.h"

#include <algorithm>

#include "daemon/backend/vault/vault_enrollment.h"
#include "shared/types/telemetry/log.h"
#include "shared/vault/vault.h"

namespace vantrel_daemon_backend::ble_proximity {
namespace {

namespace bf = borrowed_fix;
namespace rt = vantrel_runtime;
constexpr std::string_view kLocation = "vantrel_daemon_backend::ble_proximity";
constexpr std::string_view kRelay = "vantrel_daemon_backend::relayed_fix";

SteadyDuration saturating_since(SteadyTime now, SteadyTime then) {
  return now > then ? now - then : SteadyDuration::zero();
}

std::int64_t whole_seconds(SteadyDuration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::string duration_text(SteadyDuration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace

void BleProximity::record(SteadyTime now, SteadyDuration held_for) {
  std::lock_guard lock(mutex_);
  if (opened_) {
    const SteadyDuration age = saturating_since(now, opened_->first) + opened_->second;
    if (age < held_for) return;  // the held record is the fresher push
  }
  opened_ = std::make_pair(now, held_for);
}

bf::EvidenceCheck BleProximity::co_presence_at(SteadyTime instant) const {
  std::lock_guard lock(mutex_);
  if (!opened_) return bf::EvidenceCheck::NotRun;
  const SteadyDuration age = saturating_since(instant, opened_->first) + opened_->second;
  return whole_seconds(age) < kBleProofValidity.count() ? bf::EvidenceCheck::Match
                                                        : bf::EvidenceCheck::NotRun;
}

BleProximity& shared_ble_proximity() {
  static BleProximity proximity;
  return proximity;
}

std::optional<vantrel_vault::Bytes> StoredVaultKey::vault_key() {
  auto key = vault_enrollment::vault_key_bytes();
  if (!key || !*key) return std::nullopt;
  return vantrel_vault::Bytes((*key)->begin(), (*key)->end());
}

bool ProximitySink::accept_held_push(vantrel_vault::ByteView envelope, SteadyDuration held_for) {
  auto key = keys_->vault_key();
  if (!key) {
    VLOG_DEBUG(kLocation, "BLE push arrived but this device holds no vault key yet");
    return false;
  }
  auto fix = bf::open_envelope(*key, envelope);
  if (!fix) {
    VLOG_DEBUG(kLocation, "BLE push did not open — not one of this user's devices",
               {"refusal", std::string(bf::refusal_name(fix.error()))},
               {"bytes", static_cast<std::uint64_t>(envelope.size())});
    return false;
  }
  VLOG_INFO(kLocation, "BLE push opened — a co-present device pushed its fix", {"from", fix->device_id},
            {"rssi_dbm", fix->ble_rssi_dbm ? std::to_string(*fix->ble_rssi_dbm) : std::string("none")},
            {"peer_accuracy_m", fix->accuracy_meters});
  proximity_.record(clock_.now_steady(), held_for);
  inbox_.cache->ingest_held(std::move(*fix), false, held_for);
  inbox_.changes->bump();
  return true;
}

bool RelaySink::accept_relayed(vantrel_vault::ByteView envelope) {
  auto key = keys_->vault_key();
  if (!key) {
    VLOG_DEBUG(kRelay, "a relayed envelope arrived but this device holds no vault key yet");
    return false;
  }
  auto fix = bf::open_envelope(*key, envelope);
  if (!fix) {
    VLOG_DEBUG(kRelay, "a relayed envelope did not open — not one of this user's devices",
               {"refusal", std::string(bf::refusal_name(fix.error()))},
               {"bytes", static_cast<std::uint64_t>(envelope.size())});
    return false;
  }
  VLOG_INFO(kRelay,
            "a relayed envelope opened — it proves no range, so the BLE check stays "
            "could-not-run and the borrow is capped at AP overlap",
            {"from", fix->device_id}, {"peer_accuracy_m", fix->accuracy_meters});
  inbox_.cache->ingest_held(std::move(*fix), true, SteadyDuration::zero());
  inbox_.changes->bump();
  return true;
}

// ---- The push stream ----------------------------------------------------------------------------

std::string session_debug(const Session& s) {
  if (const auto* e = std::get_if<SessionEnded>(&s))
    return "Ended { lasted: " + duration_text(e->lasted) + ", delivered: " + std::to_string(e->delivered) +
           ", opened: " + std::to_string(e->opened) + " }";
  if (std::holds_alternative<SessionNoEndpoint>(s)) return "NoEndpoint";
  if (std::holds_alternative<SessionUnimplemented>(s)) return "Unimplemented";
  return "Failed(" + std::get<SessionFailed>(s).text + ")";
}

SteadyDuration held_for_of(std::optional<std::uint32_t> held_for_ms) {
  if (!held_for_ms) return kDefaultHeldFor;
  return std::chrono::milliseconds(*held_for_ms);
}

bool PushStreamRhythm::should_report(const Session& outcome) {
  const std::size_t kind = outcome.index();
  const bool report = !last_kind_ || std::holds_alternative<SessionEnded>(outcome) || *last_kind_ != kind;
  last_kind_ = kind;
  return report;
}

SteadyDuration PushStreamRhythm::wait_after(const Session& outcome) {
  if (const auto* e = std::get_if<SessionEnded>(&outcome); e && whole_seconds(e->lasted) > 9)
    current_ = kPushBackoffFirst;
  if (std::holds_alternative<SessionUnimplemented>(outcome)) current_ = kPushBackoffCap;
  const SteadyDuration wait = current_;
  current_ = std::min<SteadyDuration>(current_ * 2, kPushBackoffCap);
  return wait;
}

// ---- The beacon lease ---------------------------------------------------------------------------

std::optional<vantrel_vault::BeaconUuid> identifier_for(bool demand,
                                                        const std::optional<vantrel_vault::Bytes>& key,
                                                        std::int64_t unix_seconds) {
  if (!demand || !key) return std::nullopt;
  auto uuid = vantrel_vault::beacon_uuid(*key, vantrel_vault::beacon_slice(unix_seconds));
  if (!uuid) return std::nullopt;
  return *uuid;
}

vantrel_vault::Bytes demand_payload(const std::optional<vantrel_vault::Bytes>& key, bool wanted,
                                    std::int64_t unix_ms) {
  if (!key) return {};
  const std::string plain = std::string("{\"v\":1,\"wanted\":") + (wanted ? "true" : "false") +
                            ",\"wanted_at_unix_ms\":" + std::to_string(std::max<std::int64_t>(unix_ms, 0)) +
                            "}";
  auto sealed = vantrel_vault::seal(*key, vantrel_vault::as_bytes(kPrecisionDemandContext),
                                    vantrel_vault::as_bytes(plain));
  if (!sealed) return {};
  return std::move(*sealed);
}

LeaseAction LeaseState::plan(const OfferKey& key, SteadyTime now) const {
  if (retry_gate_ && now < *retry_gate_) return LeaseAction::Nothing;
  if (key.identifier) {
    if (!last_ || last_->second != key ||
        whole_seconds(saturating_since(now, last_->first)) >= kLeaseRenewal.count())
      return LeaseAction::Lease;
    return LeaseAction::Nothing;
  }
  return last_ ? LeaseAction::Withdraw : LeaseAction::Nothing;
}

bool LeaseState::answered(LeaseAction action, LeaseAnswer answer, const OfferKey& key, SteadyTime now) {
  switch (answer) {
    case LeaseAnswer::Leased:
      last_ = std::make_pair(now, key);
      retry_gate_.reset();
      failures_ = 0;
      return false;
    case LeaseAnswer::Withdrawn:
      last_.reset();
      retry_gate_.reset();
      failures_ = 0;
      return false;
    case LeaseAnswer::Unsupported:
      last_.reset();
      retry_gate_ = now + kUnsupportedPause;
      return false;
    case LeaseAnswer::Failed:
      break;
  }
  const std::uint32_t before = failures_;
  if (failures_ != UINT32_MAX) ++failures_;
  // The agent lets a lease lapse on its own 150 s after it was given.
  if (action == LeaseAction::Withdraw && last_ &&
      whole_seconds(saturating_since(now, last_->first)) >= kLeaseValiditySeconds)
    last_.reset();
  return before == 0 || failures_ % 10 == 0;
}

// ---- The relay publisher ------------------------------------------------------------------------

SteadyDuration reassert_interval(double j) {
  if (!(j >= 0.0 && j <= 1.0)) return kReassertBase;
  return std::chrono::duration_cast<SteadyDuration>(std::chrono::duration<double>(240.0 * (0.8 + 0.4 * j)));
}

std::optional<bool> PublisherState::step(bool wanted) {
  since_ += kRelayStep;
  if (wanted) {
    if (last_ == true && since_ < reassert_) return std::nullopt;
    return true;
  }
  if (last_ == true) return false;
  return std::nullopt;
}

void PublisherState::published(bool value, SteadyDuration next_reassert) {
  last_ = value;
  since_ = SteadyDuration::zero();
  reassert_ = next_reassert;
}

}  // namespace vantrel_daemon_backend::ble_proximity
