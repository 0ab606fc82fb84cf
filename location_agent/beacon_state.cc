#include "location_agent/beacon_state.h"

#include <algorithm>

#include "shared/types/telemetry/log.h"

namespace vantrel_location_agent::beacon_state {
namespace {

namespace bb = vantrel_daemon_shared::ble_beacon;
constexpr std::string_view kTarget = "vantrel_location_agent::beacon_state";

}  // namespace

Unavailable Unavailable::powered_off() {
  return {
      Reason::PoweredOff,
      "Bluetooth is switched off (Vantrel will not switch it on); a nearby phone cannot reach this machine "
      "over BLE until it is on"};
}
Unavailable Unavailable::no_permission() {
  return {Reason::NoPermission,
          "this process has no Bluetooth permission: the system bus refused this user access to BlueZ"};
}
Unavailable Unavailable::no_le_hardware() {
  return {Reason::NoLeHardware, bb::BeaconUnavailable{bb::BeaconUnavailable::Kind::NoAdapter}.message()};
}
Unavailable Unavailable::resetting() {
  return {Reason::Resetting, "the Bluetooth stack is restarting; nothing can be advertised meanwhile"};
}
Unavailable Unavailable::not_on_air(const std::string& why) {
  return {Reason::NotOnAir,
          "the proximity advert is not on air (" + why +
              "); a radio or driver change takes it off without the process being told in any "
              "other way"};
}
Unavailable Unavailable::unrecognised_state(std::uint32_t raw) {
  return {Reason::UnrecognisedState,
          "the Bluetooth stack reported state " + std::to_string(raw) +
              ", which this build does not know; treating it as unable to advertise"};
}
Unavailable Unavailable::stack_refused(const std::string& why) {
  return {Reason::StackRefused, "the Bluetooth stack refused to advertise: " + why};
}

std::string air_name(const Air& air) {
  if (std::holds_alternative<AirOff>(air)) return "off";
  if (const auto* on = std::get_if<AirOn>(&air))
    return "on " + vantrel_vault::format_beacon_uuid(on->identifier);
  return std::get<Unavailable>(air).text;
}

bb::WriteResult PushInbox::write(const std::string& central, std::size_t offset,
                                 std::span<const std::uint8_t> bytes, Instant now) {
  if (!reassemblers_.contains(central) && reassemblers_.size() >= kReassemblers) {
    std::erase_if(reassemblers_, [](const auto& kv) { return kv.second.buffered() == 0; });
    while (reassemblers_.size() > kReassemblers - 1) {
      auto least = reassemblers_.begin();
      for (auto it = reassemblers_.begin(); it != reassemblers_.end(); ++it)
        if (it->second.buffered() < least->second.buffered()) least = it;  // map order breaks ties
      reassemblers_.erase(least);
    }
  }
  auto result = reassemblers_[central].write(offset, bytes);
  if (auto* done = std::get_if<bb::Complete>(&result)) deliver(done->payload, now);
  return result;
}

void PushInbox::deliver(std::vector<std::uint8_t> payload, Instant now) {
  if (held_.size() >= kHeldPushes) held_.erase(held_.begin());
  held_.push_back(HeldPush{std::move(payload), now});
}

bool PushInbox::write_in_progress() const {
  return std::any_of(reassemblers_.begin(), reassemblers_.end(),
                     [](const auto& kv) { return kv.second.buffered() > 0; });
}

LeaseOutcome BeaconChannel::take_lease(std::span<const std::uint8_t> identifier,
                                       std::span<const std::uint8_t> demand, std::uint32_t valid_for_seconds,
                                       Instant now) {
  std::lock_guard lock(lease_mutex_);
  if (identifier.empty()) {
    lease_.reset();
    return Withdrawn{};
  }
  if (identifier.size() != kIdentifierLength) {
    lease_.reset();
    return BadIdentifier{identifier.size()};
  }
  if (valid_for_seconds == 0) {
    lease_.reset();
    return Withdrawn{};
  }
  const auto granted = std::min<std::chrono::seconds>(std::chrono::seconds(valid_for_seconds), kLongestLease);
  Lease lease;
  lease.demand.assign(demand.begin(), demand.end());
  lease.expires_at = now + granted;
  std::copy(identifier.begin(), identifier.end(), lease.identifier.begin());
  const auto id = lease.identifier;
  lease_ = std::move(lease);
  return Leased{id, granted};
}

std::optional<Lease> BeaconChannel::live_lease(Instant now) const {
  std::lock_guard lock(lease_mutex_);
  if (lease_ && lease_->live_at(now)) return lease_;
  return std::nullopt;
}

Air BeaconChannel::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

bool BeaconChannel::publish_status(const Air& air) {
  {
    std::lock_guard lock(status_mutex_);
    if (status_ == air) return false;
    status_ = air;
  }
  if (const auto* why = std::get_if<Unavailable>(&air)) {
    VLOG_INFO(kTarget,
              "the proximity beacon could not run — the BLE co-presence check counts as "
              "false, which fails closed",
              {"reason", why->text});
  } else if (const auto* on = std::get_if<AirOn>(&air)) {
    VLOG_INFO(kTarget,
              "advertising the proximity beacon; a co-present phone can now write its fix "
              "to this machine",
              {"uuid", vantrel_vault::format_beacon_uuid(on->identifier)});
  } else {
    VLOG_INFO(kTarget,
              "the proximity beacon is down: nothing on this machine is asking where "
              "it is");
  }
  return true;
}

std::vector<std::uint8_t> BeaconChannel::precision_demand_from(std::size_t offset, Instant now) const {
  auto lease = live_lease(now);
  if (!lease || offset >= lease->demand.size()) return {};
  return {lease->demand.begin() + static_cast<std::ptrdiff_t>(offset), lease->demand.end()};
}

bb::WriteResult BeaconChannel::write(const std::string& central, std::size_t offset,
                                     std::span<const std::uint8_t> bytes, Instant now) {
  bb::WriteResult result;
  std::uint64_t completed = 0;
  {
    std::lock_guard lock(inbox_mutex_);
    result = inbox_.write(central, offset, bytes, now);
    if (std::holds_alternative<bb::Complete>(result)) completed = ++pushes_;
  }
  if (completed != 0) push_wake_.send(completed);
  return result;
}

bool BeaconChannel::write_in_progress() const {
  std::lock_guard lock(inbox_mutex_);
  return inbox_.write_in_progress();
}

std::vector<HeldPush> BeaconChannel::take_fresh(Instant now) {
  std::vector<HeldPush> out;
  std::lock_guard lock(inbox_mutex_);
  for (auto& p : inbox_.held())
    if (now - p.completed_at <= kMaxHold) out.push_back(std::move(p));
  inbox_.held().clear();
  return out;
}

std::size_t BeaconChannel::expire_held(Instant now) {
  std::lock_guard lock(inbox_mutex_);
  return std::erase_if(inbox_.held(), [now](const HeldPush& p) { return now - p.completed_at > kMaxHold; });
}

}  // namespace vantrel_location_agent::beacon_state
