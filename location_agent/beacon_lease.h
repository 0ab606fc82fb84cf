// The desk that answers SetBeacon: it stores the daemon's lease, starts the advertiser once (on the
// first lease that is live) and answers from the status the peripheral last published.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "location_agent/beacon_state.h"

namespace vantrel_location_agent::beacon_lease {

using beacon_state::BeaconChannel;

inline constexpr std::chrono::seconds kPeripheralTick{5};

struct BeaconAnswer {
  bool advertising = false;
  std::string reason;
};

// The answer to a lease outcome, given the published status.
BeaconAnswer answer(const beacon_state::LeaseOutcome& outcome, const beacon_state::Air& status);

// Starts the platform's advertiser for the channel: its name, or why it cannot run.
using Starter =
    std::function<std::variant<std::string, beacon_state::Unavailable>(std::shared_ptr<BeaconChannel>)>;

class Advertiser {
 public:
  explicit Advertiser(Starter starter) : starter_(std::move(starter)) {}
  // Starts the advertiser when a lease is live and it has not started yet; true when it started now.
  bool start_if_wanted(const std::shared_ptr<BeaconChannel>& channel, beacon_state::Instant now);

 private:
  Starter starter_;
  std::mutex mutex_;
  std::optional<std::string> last_failure_;
  std::optional<std::string> started_;
};

class BeaconDesk {
 public:
  BeaconDesk(std::shared_ptr<BeaconChannel> channel, Starter starter)
      : channel_(std::move(channel)), advertiser_(std::move(starter)) {}

  BeaconAnswer set_beacon(std::span<const std::uint8_t> service_uuid, std::span<const std::uint8_t> demand,
                          std::uint32_t valid_for_seconds, beacon_state::Instant now);
  const std::shared_ptr<BeaconChannel>& channel() const { return channel_; }

 private:
  std::shared_ptr<BeaconChannel> channel_;
  Advertiser advertiser_;
};

}  // namespace vantrel_location_agent::beacon_lease
