// The doorbell loop and its helpers (see sync_doorbell.h).
#include "daemon/server/cloud/sync_doorbell.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "shared/runtime/timer.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/otel.h"
#include "shared/types/telemetry/span_context.h"
#include "shared/types/telemetry/telemetry.h"
#include "sync/cloud_endpoint.h"
#include "sync/load_shed/retry.h"
#include "sync/update_required.h"

namespace vantrel_daemon_server::sync_doorbell {
namespace {

namespace pb = vantrel_daemon_protobuf;
namespace logging = vantrel_types::logging;
namespace load_shed = vantrel_sync::load_shed;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "vantrel_daemon_server::sync_doorbell";
constexpr Duration kCap = 60s;

double usable(double x) {
  return std::isfinite(x) && x >= 0.0 && x <= 1.0 ? x : 0.0;
}

Duration scaled(Duration d, double x) {
  return Duration(static_cast<Duration::rep>(static_cast<double>(d.count()) * x));
}

std::optional<std::string> token_of(const vantrel_sync::auth::SyncJwtStore& tokens) {
  auto token = tokens.current();
  if (!token || token->empty()) return std::nullopt;
  return token;
}

vantrel_runtime::SteadyDuration steady(Duration d) {
  return std::chrono::duration_cast<vantrel_runtime::SteadyDuration>(d);
}

// Sends every event of the stream to the channel, ending with its end or its failure.
asio::awaitable<void> pump(
    std::shared_ptr<vantrel_sync::grpc_call::ServerStream<pb::SyncAccountUpdated>> stream,
    vantrel_runtime::ChannelSender<StreamEvent> out) {
  while (true) {
    auto next = co_await stream->next();
    StreamEvent event;
    bool last = true;
    if (!next)
      event.error = vantrel_sync::call::render(next.error());
    else if (*next) {
      event.item = std::move(**next);
      last = false;
    }
    const bool sent = co_await out.send(std::move(event));
    if (last || !sent) co_return;
  }
}

// Ends once the account key of the stored token differs from the one the stream was opened for.
asio::awaitable<void> until_the_account_changes(std::shared_ptr<vantrel_sync::auth::SyncJwtStore> tokens,
                                                std::optional<std::string> opened_for,
                                                vantrel_runtime::Clock& clock) {
  while (true) {
    co_await clock.sleep_for(1s);
    if (opened_for_account(*tokens) != opened_for) co_return;
  }
}

}  // namespace

Duration reconnect_delay(std::uint32_t attempt, bool token_rejected, std::optional<Duration> hint,
                         double jitter) {
  const double x = usable(jitter);
  Duration base;
  if (token_rejected) {
    base = load_shed::equal_jitter(60s, x);
  } else if (attempt == 0) {
    base = 500ms + scaled(2500ms, x);
  } else {
    const Duration b =
        std::min<Duration>(Duration(std::chrono::seconds(1ll << std::min<std::uint32_t>(attempt, 6))), kCap);
    base = load_shed::equal_jitter(b, x);
  }
  Duration hinted{0};
  if (hint) hinted = std::min(load_shed::hinted_wait(*hint, x), kCap);
  return std::max(base, hinted);
}

asio::awaitable<void> wait_before_reconnect(Duration delay, const vantrel_sync::auth::SyncJwtStore& tokens,
                                            const std::optional<std::string>& last,
                                            vantrel_runtime::Clock& clock,
                                            const std::function<bool()>& wake) {
  const auto deadline = clock.now_steady() + steady(delay);
  while (true) {
    const auto now = clock.now_steady();
    if (now >= deadline) co_return;
    co_await clock.sleep_for(std::min<vantrel_runtime::SteadyDuration>(deadline - now, 1s));
    if (tokens.current() != last) co_return;
    if (wake && wake()) co_return;
  }
}

std::optional<std::string> opened_for_account(const vantrel_sync::auth::SyncJwtStore& tokens) {
  auto token = tokens.current();
  if (!token || token->empty()) return std::nullopt;
  return vantrel_sync::auth::jwt_account_key(*token);
}

asio::awaitable<std::optional<std::string>> answer_doorbells(
    vantrel_runtime::ChannelReceiver<StreamEvent>& events, ItemTest calls_for_round, RingRound ring_round,
    vantrel_runtime::Clock& clock, bool round_first) {
  std::optional<vantrel_runtime::SteadyTime> retry_at;
  if (round_first) {
    VLOG_INFO(kTarget, "cloud_sync: the update stream is back; catching up with a round");
    if (auto delay = co_await ring_round()) retry_at = clock.now_steady() + steady(*delay);
  }
  while (true) {
    std::optional<StreamEvent> event;
    if (retry_at) {
      const auto now = clock.now_steady();
      const auto left = *retry_at > now ? *retry_at - now : vantrel_runtime::SteadyDuration(0);
      auto got = co_await vantrel_runtime::with_timeout(clock, left, events.receive());
      if (!got) {
        retry_at.reset();
        VLOG_INFO(kTarget, "cloud_sync: running the failed doorbell round once more");
        (void)co_await ring_round();  // a failed retry is not retried again
        continue;
      }
      event = std::move(*got);
    } else {
      event = co_await events.receive();
    }
    if (!event) co_return std::nullopt;  // the pump is gone: the stream ended
    if (!event->item) co_return event->error;
    bool calls = calls_for_round(*event->item);
    std::uint64_t folded = 0;
    std::optional<StreamEvent> remembered_end;
    while (auto queued = events.try_receive()) {
      if (!queued->item) {
        remembered_end = std::move(*queued);
        break;
      }
      if (calls_for_round(*queued->item)) {
        ++folded;
        calls = true;
      }
    }
    if (calls) {
      if (folded > 0)
        VLOG_INFO(kTarget, "cloud_sync: folded queued doorbells into one round", {"coalesced", folded});
      if (retry_at) {
        retry_at.reset();
        VLOG_DEBUG(kTarget, "cloud_sync: a ring arrived first; its round is the owed retry");
      }
      if (auto delay = co_await ring_round()) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*delay).count();
        VLOG_INFO(kTarget,
                  "cloud_sync: doorbell round failed; running it once more unless a ring comes first",
                  {"retry_in_ms", static_cast<std::uint64_t>(ms)});
        retry_at = clock.now_steady() + steady(*delay);
      }
    }
    if (remembered_end) co_return remembered_end->error;
  }
}

asio::awaitable<void> doorbell_loop(DoorbellDeps deps) {
  auto& clock = *deps.clock;
  auto jitter = [&] { return deps.jitter ? deps.jitter() : load_shed::jitter(); };
  std::optional<std::string> last_token;
  std::uint32_t fail_streak = 0;
  auto network_changes = [&] { return deps.network_changes ? deps.network_changes() : 0; };
  std::uint64_t network_seen = network_changes();
  std::optional<vantrel_types::telemetry::SpanContext> trace_context;

  // The ring round: one round through the coalescer, linked to the last open attempt.
  RingRound ring_round = [&]() -> asio::awaitable<std::optional<Duration>> {
    if (deps.should_skip && deps.should_skip()) {
      VLOG_DEBUG(kTarget, "cloud_sync: doorbell ignored; sync is paused");
      co_return std::nullopt;
    }
    std::string link;
    if (trace_context)
      link = vantrel_types::telemetry::format_traceparent(trace_context->trace_id, trace_context->span_id,
                                                          trace_context->sampled());
    auto outcome = co_await deps.round(std::move(link));
    if (!outcome || !*outcome) co_return std::nullopt;
    const std::string& e = **outcome;
    const double x = jitter();
    if (vantrel_sync::auth::is_unauth_error(e) || vantrel_sync::update_required::is_update_required_error(e))
      co_return std::nullopt;
    Duration delay = 1s + scaled(4s, usable(x));
    if (auto hint = load_shed::hint_in_text(e))
      delay = std::max(delay, std::min(load_shed::hinted_wait(*hint, x), kCap));
    co_return delay;
  };

  while (true) {
    auto token = token_of(*deps.tokens);
    if (!token) {
      co_await clock.sleep_for(1s);
      continue;
    }
    if (token != last_token) {
      if (fail_streak != 0)
        VLOG_INFO(kTarget, "vantrel: sync token changed; resetting WatchSyncUpdates backoff",
                  {"fail_streak", static_cast<std::uint64_t>(fail_streak)});
      last_token = token;
      fail_streak = 0;
    }
    if (const std::uint64_t changes = network_changes(); changes != network_seen) {
      network_seen = changes;
      if (fail_streak != 0)
        VLOG_INFO(kTarget, "vantrel: the network changed; resetting WatchSyncUpdates backoff",
                  {"fail_streak", static_cast<std::uint64_t>(fail_streak)});
      fail_streak = 0;
    }
    if (deps.prepare) co_await deps.prepare();

    bool rejected = false;
    std::optional<Duration> hint;
    auto span = logging::SpanHandle::create(
        logging::Level::Info, kTarget, "daemon.watch_sync_updates",
        {logging::Field::empty("otel.status_code"), logging::Field::empty("error.type")});
    const std::optional<std::string> account = opened_for_account(*deps.tokens);
    auto opened = co_await deps.open();
    if (!opened) vantrel_types::telemetry::record_failure(span, "unavailable");
    if (span.is_enabled()) trace_context = vantrel_types::telemetry::nearest_span_context(span.data().get());
    span = {};

    Duration delay;
    const std::string uri = deps.sync_uri ? deps.sync_uri() : std::string();
    if (!opened) {
      const std::string& error = opened.error();
      if (fail_streak < UINT32_MAX) ++fail_streak;
      rejected = vantrel_sync::auth::is_unauth_error(error);
      hint = load_shed::hint_in_text(error);
      if (rejected) {
        if (deps.renew_now) (void)deps.renew_now();
        if (fail_streak == 1)
          VLOG_WARN(kTarget,
                    "vantrel: sync token rejected; sync is paused until the desktop app supplies a fresh JWT",
                    {"error", error}, {"vantrel_uri", uri});
        else
          VLOG_DEBUG(kTarget, "vantrel: sync token still rejected; waiting for a new JWT", {"error", error},
                     {"fail_streak", static_cast<std::uint64_t>(fail_streak)});
      } else if (fail_streak == 3 || (fail_streak > 3 && fail_streak % 10 == 0)) {
        VLOG_WARN(kTarget, "vantrel: WatchSyncUpdates connect failing repeatedly; backing off",
                  {"error", error}, {"fail_streak", static_cast<std::uint64_t>(fail_streak)},
                  {"vantrel_uri", uri});
      } else {
        VLOG_DEBUG(kTarget, "vantrel: WatchSyncUpdates connect failed; retrying", {"error", error});
      }
      delay = vantrel_sync::client::scaled_backoff(reconnect_delay(fail_streak, rejected, hint, jitter()));
      if (!rejected && !hint && deps.unreachable) deps.unreachable();
    } else {
      VLOG_INFO(kTarget, "vantrel: WatchSyncUpdates stream connected", {"vantrel_uri", uri});
      auto stream =
          std::make_shared<vantrel_sync::grpc_call::ServerStream<pb::SyncAccountUpdated>>(std::move(*opened));
      auto [tx, rx] = vantrel_runtime::make_channel<StreamEvent>(1024);
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, pump(stream, std::move(tx)), asio::detached);
      auto [order, answer_error, ended, account_error] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(ex, answer_doorbells(rx, deps.calls_for_round, ring_round, clock, true),
                             asio::experimental::deferred),
              asio::co_spawn(ex, until_the_account_changes(deps.tokens, account, clock),
                             asio::experimental::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      stream->cancel();
      rx.close();
      if (order[0] == 1 && !account_error) {
        VLOG_INFO(kTarget,
                  "vantrel: the app signed in to another account; reopening WatchSyncUpdates for it");
      } else if (order[0] == 0 && !answer_error && ended) {
        VLOG_DEBUG(kTarget, "vantrel: WatchSyncUpdates stream item error", {"error", *ended});
      }
      VLOG_DEBUG(kTarget, "vantrel: WatchSyncUpdates stream ended; reconnecting");
      fail_streak = 0;
      delay = reconnect_delay(0, false, std::nullopt, jitter());
    }
    // A change of the machine's network ends the wait: the stream is opened again at once, with
    // its back-off started again.
    const std::function<bool()> changed = [&] { return network_changes() != network_seen; };
    co_await wait_before_reconnect(delay, *deps.tokens, last_token, clock, changed);
  }
}

}  // namespace vantrel_daemon_server::sync_doorbell

namespace vantrel_daemon_server::network_watch {

namespace {

constexpr std::string_view kTarget = "vantrel_daemon_server::network_watch";

}  // namespace

asio::awaitable<void> watch_changes(vantrel_platform::network_changes::RouteChanges socket,
                                    vantrel_runtime::Clock& clock, std::function<void()> changed) {
  using vantrel_platform::network_changes::Drained;
  using vantrel_platform::network_changes::RouteChanges;
  const int fd = socket.fd();
  asio::posix::stream_descriptor readable(co_await asio::this_coro::executor, socket.release());
  auto wait = [&]() -> asio::awaitable<bool> {
    auto [ec] = co_await readable.async_wait(asio::posix::stream_descriptor::wait_read,
                                             asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec;
  };
  while (true) {
    if (!co_await wait()) co_return;
    Drained got = RouteChanges::drain(fd);
    if (got == Drained::Nothing) continue;
    // The rest of the burst: the answer waits until the changes have settled.
    while (got != Drained::Failed) {
      co_await clock.sleep_for(kSettle);
      const Drained more = RouteChanges::drain(fd);
      if (more == Drained::Nothing) break;
      got = more;
    }
    if (got == Drained::Failed) {
      VLOG_WARN(kTarget, "the watch of network changes failed; sync catches up by its back-off alone",
                {"error", std::string(std::strerror(errno))});
      co_return;
    }
    changed();
  }
}

}  // namespace vantrel_daemon_server::network_watch
