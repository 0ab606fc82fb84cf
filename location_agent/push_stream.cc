#include "location_agent/push_stream.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <limits>

#include "shared/runtime/timer.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_location_agent::push_stream {

std::uint32_t held_for_ms(beacon_state::Instant completed_at, beacon_state::Instant now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - completed_at).count();
  if (ms <= 0) return 0;
  if (ms >= std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ms);
}

asio::awaitable<void> PushHub::write_until_closed(std::shared_ptr<PushSink> sink,
                                                  vantrel_runtime::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  auto closed = sink->closed();
  while (true) {
    // Armed before the inbox is looked at, so a push completing from here on is not missed.
    auto wake = channel_->push_wake();
    for (auto& push : channel_->take_fresh(clock.now_steady())) {
      const auto now = clock.now_steady();
      if (now - push.completed_at > beacon_state::kMaxHold) continue;
      OutgoingPush out{std::move(push.payload), held_for_ms(push.completed_at, now)};
      if (!co_await sink->send(std::move(out))) co_return;
    }
    auto woke = co_await (wake.changed() || closed.changed());
    if (woke.index() == 1) co_return;
    if (!std::get<0>(woke)) co_return;
  }
}

asio::awaitable<void> PushHub::sweep_forever(vantrel_runtime::Clock& clock) {
  vantrel_runtime::Interval every(clock, kSweepPeriod);
  while (true) {
    const auto due = co_await every.tick();
    (void)due;
    if (const auto dropped = sweep(clock.now_steady()); dropped != 0) {
      VLOG_DEBUG("vantrel_location_agent::push_stream",
                 "dropped phone pushes nothing took within the maximum hold; the phone's "
                 "next push supersedes them",
                 {"dropped", static_cast<std::uint64_t>(dropped)});
    }
  }
}

}  // namespace vantrel_location_agent::push_stream
