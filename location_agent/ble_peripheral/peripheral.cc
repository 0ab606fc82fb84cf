#include "location_agent/ble_peripheral/peripheral.h"

#include "shared/runtime/runtime.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_location_agent::ble_peripheral {
namespace {

namespace bs = beacon_state;

}  // namespace

Air Peripheral::air() const {
  std::lock_guard lock(air_mutex_);
  return air_;
}

void Peripheral::set_air(Air air) {
  std::lock_guard lock(air_mutex_);
  air_ = std::move(air);
}

void Peripheral::tick(Instant now) {
  if (auto reported = backend_->take_reported_failure()) set_air(*reported);
  const auto lease = channel_->live_lease(now);
  if (!lease) {
    const Air current = air();
    if (!std::holds_alternative<bs::AirOff>(current)) {
      backend_->stop_advertising();
      set_air(bs::AirOff{});
    }
    channel_->publish_status(bs::AirOff{});
    failing_since_.reset();
    deferred_ = false;
    return;
  }
  const Radio radio = backend_->radio();
  if (const auto* why = std::get_if<Unavailable>(&radio)) {
    if (std::holds_alternative<bs::AirOn>(air())) backend_->stop_advertising();
    set_air(bs::AirOff{});
    channel_->publish_status(*why);
    failing_since_.reset();
    deferred_ = false;
    return;
  }
  const Air current = air();
  if (std::holds_alternative<Unavailable>(current)) {
    if (!failing_since_) failing_since_ = now;
  } else if (std::holds_alternative<bs::AirOn>(current)) {
    failing_since_.reset();
  }
  const bool writing = channel_->write_in_progress();
  if (const auto* on = std::get_if<bs::AirOn>(&current)) {
    if (on->identifier == lease->identifier) {
      channel_->publish_status(current);
      deferred_ = false;
      return;
    }
    if (writing && !deferred_) {
      channel_->publish_status(current);
      deferred_ = true;
      return;
    }
  }
  if (failing_since_ && now - *failing_since_ < kRetryFailingAdvert) {
    if (std::holds_alternative<Unavailable>(current)) channel_->publish_status(current);
    deferred_ = false;
    return;
  }
  set_air(bs::AirOn{lease->identifier});
  backend_->stop_advertising();
  if (auto failed = backend_->start_advertising(lease->identifier)) set_air(*failed);
  failing_since_.reset();
  deferred_ = false;
}

beacon_lease::Starter thread_starter(BackendFactory factory) {
  return [factory](std::shared_ptr<BeaconChannel> channel) -> std::variant<std::string, Unavailable> {
    try {
      std::thread([factory, channel] {
        vantrel_runtime::set_current_thread_name("vantrel-ble");
        auto made = factory(channel);
        if (auto* why = std::get_if<Unavailable>(&made)) {
          // No backend at all: publish the reason while a lease lives, for the life of the process.
          while (true) {
            if (channel->live_lease(std::chrono::steady_clock::now()))
              channel->publish_status(*why);
            else
              channel->publish_status(bs::AirOff{});
            std::this_thread::sleep_for(beacon_lease::kPeripheralTick);
          }
        }
        Peripheral peripheral(channel, std::move(std::get<std::unique_ptr<PeripheralBackend>>(made)));
        while (true) {
          peripheral.tick(std::chrono::steady_clock::now());
          std::this_thread::sleep_for(beacon_lease::kPeripheralTick);
        }
      }).detach();
    } catch (const std::system_error& e) {
      return Unavailable::stack_refused(std::string("spawn the BLE peripheral thread: ") + e.what());
    }
    return std::string(kAdvertiserName);
  };
}

}  // namespace vantrel_location_agent::ble_peripheral
