// The sync doorbell: the daemon's long-lived WatchSyncUpdates stream. Each ring (another device's
// change) asks the round coalescer for a round; rings already queued fold into one. Before every open
// it makes sure this device's id is saved and runs the vault bootstrap for the signed-in account; it
// reopens for another account when the token changes, and pauses while the token is refused.
//
// Everything it waits on runs on the given clock, so a test can step through the back-offs.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/network_changes/network_changes.h"
#include "shared/runtime/channel.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/error.h"
#include "sync.pb.h"
#include "sync/auth.h"
#include "sync/grpc_call.h"

namespace vantrel_daemon_server::sync_doorbell {

using Duration = std::chrono::nanoseconds;

// The wait before the next open: 30-60 s after a refused token; 0.5-3 s after a stream that was open
// (attempt 0); else the equal jitter of 2^min(attempt, 6) s capped at 60 s. A server hint waits at
// least its hinted wait (capped at 60 s). `jitter` outside [0, 1] counts as 0. The loop scales it by
// vantrel_sync::client::backoff_scale().
Duration reconnect_delay(std::uint32_t attempt, bool token_rejected, std::optional<Duration> hint,
                         double jitter);

// Sleeps `delay` in steps of at most 1 s, ending early once the stored token differs from `last`, or
// once `wake` answers true (the machine's network changed) when given.
asio::awaitable<void> wait_before_reconnect(Duration delay, const vantrel_sync::auth::SyncJwtStore& tokens,
                                            const std::optional<std::string>& last,
                                            vantrel_runtime::Clock& clock,
                                            const std::function<bool()>& wake = {});

// The account key of the stored token; none without a token or without account claims.
std::optional<std::string> opened_for_account(const vantrel_sync::auth::SyncJwtStore& tokens);

// One event of an open stream: an item, its end (neither), or its failure.
struct StreamEvent {
  std::optional<vantrel_daemon_protobuf::SyncAccountUpdated> item;
  std::optional<std::string> error;
};
using ItemTest = std::function<bool(const vantrel_daemon_protobuf::SyncAccountUpdated&)>;
// Asks for one round; a delay after which the failed round is to run once more.
using RingRound = std::function<asio::awaitable<std::optional<Duration>>()>;

// Answers the rings of one stream until it ends: its error text, or nothing for its end. With
// `round_first` a round runs before the first ring: the stream (and the network under it) is back,
// and what changed on either side while it was away is caught up at once.
asio::awaitable<std::optional<std::string>> answer_doorbells(
    vantrel_runtime::ChannelReceiver<StreamEvent>& events, ItemTest calls_for_round, RingRound ring_round,
    vantrel_runtime::Clock& clock, bool round_first = false);

// What the loop needs of the daemon.
struct DoorbellDeps {
  std::shared_ptr<vantrel_sync::auth::SyncJwtStore> tokens;
  vantrel_runtime::Clock* clock = nullptr;
  std::function<double()> jitter;  // load_shed::jitter when empty
  // The device-id step and the vault bootstrap, before each open.
  std::function<asio::awaitable<void>()> prepare;
  // Opens the stream (30 s for the open); the error text otherwise.
  std::function<asio::awaitable<std::expected<
      vantrel_sync::grpc_call::ServerStream<vantrel_daemon_protobuf::SyncAccountUpdated>, std::string>>()>
      open;
  ItemTest calls_for_round;
  std::function<bool()> should_skip;
  // Asks the coalescer for a round linked to `link` (a traceparent) and waits: its failure text (none
  // on success), or nothing when the round ended without an outcome.
  std::function<asio::awaitable<std::optional<std::optional<std::string>>>(std::string link)> round;
  // Asks the credential keeper for an early renewal (a refused token).
  std::function<bool()> renew_now;
  std::function<std::string()> sync_uri;
  // How many times the machine's network changed (network_watch): a change since the last open
  // ends the wait before the next one and starts its back-off again. Empty: no word of changes.
  std::function<std::uint64_t()> network_changes;
  // Told after an open that failed for want of a connection (not a refused token, not a hint).
  std::function<void()> unreachable;
};

// The doorbell task: runs until the runtime ends.
asio::awaitable<void> doorbell_loop(DoorbellDeps deps);

}  // namespace vantrel_daemon_server::sync_doorbell

// ---- network_watch: the machine's own word that its network changed, which also wakes the doorbell.
// A netlink socket subscribed to the kernel's link, address and route changes (IPv4 and IPv6): sync
// catches up at once when the network comes back, instead of waiting out a back-off that grew while
// it was away, and starts that back-off again from its first step.
namespace vantrel_daemon_server::network_watch {

// Changes that come within this long of each other are one change: a link coming up brings its
// addresses and routes a moment later, and the answer is given once they are there.
inline constexpr std::chrono::milliseconds kSettle{300};

// Reads `socket` until the task is aborted: for every burst of changes, once kSettle passed without
// another, calls `changed` (on the task's executor). A socket that fails is told once and the watch
// ends: sync then catches up by its back-off alone.
asio::awaitable<void> watch_changes(vantrel_platform::network_changes::RouteChanges socket,
                                    vantrel_runtime::Clock& clock, std::function<void()> changed);

}  // namespace vantrel_daemon_server::network_watch
