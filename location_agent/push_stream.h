// The push hub: hands the pushes phones wrote to the daemon. Each WatchPushes stream drains the
// channel's held pushes as they complete; a push goes to exactly one stream and never reaches the
// daemon after more than 5 s in the agent. A sweep drops what nobody took in time.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "location_agent/beacon_state.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/watch.h"

namespace vantrel_location_agent::push_stream {

inline constexpr std::chrono::seconds kSweepPeriod{1};

struct OutgoingPush {
  std::vector<std::uint8_t> envelope;
  std::uint32_t held_for_ms = 0;
};

// Where one stream's pushes go: the gRPC call of one WatchPushes.
class PushSink {
 public:
  virtual ~PushSink() = default;
  // Sends one push; false once the call has ended.
  virtual asio::awaitable<bool> send(OutgoingPush push) = 0;
  // Changes when the call ends.
  virtual vantrel_runtime::WatchReceiver<bool> closed() = 0;
};

// Whole milliseconds held, saturating at the largest 32-bit value.
std::uint32_t held_for_ms(beacon_state::Instant completed_at, beacon_state::Instant now);

class PushHub {
 public:
  explicit PushHub(std::shared_ptr<beacon_state::BeaconChannel> channel) : channel_(std::move(channel)) {}
  // One stream's writer: runs until the sink's call ends.
  asio::awaitable<void> write_until_closed(std::shared_ptr<PushSink> sink, vantrel_runtime::Clock& clock);
  std::size_t sweep(beacon_state::Instant now) { return channel_->expire_held(now); }
  asio::awaitable<void> sweep_forever(vantrel_runtime::Clock& clock);

 private:
  std::shared_ptr<beacon_state::BeaconChannel> channel_;
};

}  // namespace vantrel_location_agent::push_stream
