// One browser-bridge session: from an admitted Channel call until its stream ends.
//
// Every source of the session (the client's events, the 10 s heartbeat, the 3 s Safari liveness
// probe, the rules hub's epochs, requests to open the extension settings) feeds one queue of
// `SessionItem`s, and the session serves them one at a time in arrival order, so no source can
// starve another and a client that stops reading holds up only its own session. Everything the
// session sends goes through the call's outbound queue of 64 events.
//
// Spans: the call's "bridge.session" span covers the whole session; each handled inbound frame but
// a pong, and each rules push, runs in its own "bridge.frame" span, linked to the session span and,
// for an inbound frame that names one, a child of the add-on's own trace.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "browser_bridge.pb.h"
#include "daemon/browser_bridge/host_facts.h"
#include "shared/runtime/broadcast.h"
#include "shared/runtime/channel.h"
#include "shared/runtime/clock.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/span_context.h"

namespace vantrel_daemon_browser_bridge::session {

namespace pb = ::vantrel::browser_bridge::v1;

inline constexpr std::size_t kOutboundCapacity = 64;
inline constexpr auto kHeartbeatPeriod = std::chrono::seconds(10);
inline constexpr auto kLivenessPeriod = std::chrono::seconds(3);
inline constexpr auto kPongTimeout = std::chrono::milliseconds(3000);

struct InboundEvent {
  pb::ClientEvent event;
};
// The client's stream ended: cleanly, or with the transport's error.
struct InboundClosed {
  std::optional<std::string> error;
};
struct HeartbeatTick {};
struct LivenessTick {};
struct RulesEpoch {
  bool lagged = false;
  bool hub_closed = false;
};
struct SettingsRequest {
  std::string browser_key;
};
using SessionItem =
    std::variant<InboundEvent, InboundClosed, HeartbeatTick, LivenessTick, RulesEpoch, SettingsRequest>;

// A ping sent at `sent` is overdue at `now` once the time-out has fully passed. Judged on the
// monotonic clock and inclusive, so a probe whose tick comes exactly one period later closes a
// client that never answers instead of replacing the ping forever.
bool pong_overdue(vantrel_runtime::SteadyTime sent, vantrel_runtime::SteadyTime now);

struct SessionDeps {
  vantrel_runtime::Clock* clock = nullptr;
  std::uint64_t instance_id = 0;
  // The process-wide requests to open the extension settings.
  vantrel_runtime::BroadcastSender<std::string>* settings_requests = nullptr;
  // The call's "bridge.session" span (the empty span when none was opened).
  vantrel_types::logging::SpanHandle span;
};

// The call's span, not entered: kind server, the session id, the peer's browser still to come, and
// joined to the remote trace of the call's metadata when it names one.
vantrel_types::logging::SpanHandle session_span(std::uint64_t session_id,
                                                std::optional<std::string_view> traceparent,
                                                std::optional<std::string_view> tracestate,
                                                std::optional<std::string_view> trace_id16);

// One frame's span, not entered: named "bridge.frame " and the kind, linked to the session span, and a
// child of the add-on's trace when `traceparent` is not empty.
vantrel_types::logging::SpanHandle frame_span(
    std::string_view frame_kind, std::string_view direction, std::uint64_t session_id,
    const std::optional<vantrel_types::telemetry::SpanContext>& session, std::string_view traceparent);

// Runs the session until the client goes, the outbound queue closes, a Safari client misses its
// pong, or the hub closes. `items` is fed by the call (InboundEvent, InboundClosed); `feed` is a
// sender of the same queue for the session's own timers and subscriptions.
asio::awaitable<void> run_session(vantrel_runtime::ChannelReceiver<SessionItem> items,
                                  vantrel_runtime::ChannelSender<SessionItem> feed,
                                  vantrel_runtime::ChannelSender<pb::ServerEvent> outbound,
                                  std::uint64_t session_id, std::shared_ptr<host_facts::SessionContext> ctx,
                                  SessionDeps deps);

}  // namespace vantrel_daemon_browser_bridge::session
