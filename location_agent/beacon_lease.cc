#include "location_agent/beacon_lease.h"

#include "shared/types/telemetry/log.h"

namespace vantrel_location_agent::beacon_lease {
namespace {

namespace bs = beacon_state;
constexpr std::string_view kTarget = "vantrel_location_agent::beacon_lease";

}  // namespace

BeaconAnswer answer(const bs::LeaseOutcome& outcome, const bs::Air& status) {
  if (std::holds_alternative<bs::Withdrawn>(outcome))
    return {false, "the lease was withdrawn (empty identifier or zero valid_for)"};
  if (const auto* bad = std::get_if<bs::BadIdentifier>(&outcome))
    return {false, "refused an identifier of " + std::to_string(bad->length) + " bytes (expected " +
                       std::to_string(bs::kIdentifierLength) + "); advert down"};
  const auto& leased = std::get<bs::Leased>(outcome);
  if (const auto* why = std::get_if<bs::Unavailable>(&status)) return {false, why->text};
  if (const auto* on = std::get_if<bs::AirOn>(&status); on && on->identifier == leased.identifier)
    return {true, ""};
  return {false, "leased; the advertiser takes it up on its next tick (within " +
                     std::to_string(kPeripheralTick.count()) + "s)"};
}

bool Advertiser::start_if_wanted(const std::shared_ptr<BeaconChannel>& channel, bs::Instant now) {
  std::lock_guard lock(mutex_);
  if (started_ || !channel->live_lease(now)) return false;
  auto started = starter_(channel);
  if (auto* name = std::get_if<std::string>(&started)) {
    VLOG_INFO(kTarget, "a location condition is being evaluated; starting the BLE proximity beacon",
              {"advertiser", *name});
    started_ = *name;
    last_failure_.reset();
    return true;
  }
  const std::string text = std::get<bs::Unavailable>(started).text;
  if (!last_failure_ || *last_failure_ != text) {
    VLOG_INFO(kTarget,
              "no BLE proximity beacon on this machine — the BLE co-presence check counts "
              "as false, which fails closed",
              {"reason", text});
    last_failure_ = text;
  }
  return false;
}

BeaconAnswer BeaconDesk::set_beacon(std::span<const std::uint8_t> service_uuid,
                                    std::span<const std::uint8_t> demand, std::uint32_t valid_for_seconds,
                                    bs::Instant now) {
  namespace lg = vantrel_types::logging;
  lg::Span span(lg::Level::Info, kTarget, "agent.set_beacon", {lg::Field::empty("outcome")});
  const auto outcome = channel_->take_lease(service_uuid, demand, valid_for_seconds, now);
  advertiser_.start_if_wanted(channel_, now);
  const auto status = channel_->status();
  std::string recorded;
  if (std::holds_alternative<bs::Withdrawn>(outcome)) {
    recorded = "withdrawn";
  } else if (std::holds_alternative<bs::BadIdentifier>(outcome)) {
    recorded = "refused";
  } else if (std::holds_alternative<bs::Unavailable>(status)) {
    recorded = "cannot_run";
  } else if (const auto* on = std::get_if<bs::AirOn>(&status);
             on && on->identifier == std::get<bs::Leased>(outcome).identifier) {
    recorded = "advertising";
  } else {
    recorded = "pending";
  }
  span.record({"outcome", recorded});
  return answer(outcome, status);
}

}  // namespace vantrel_location_agent::beacon_lease
