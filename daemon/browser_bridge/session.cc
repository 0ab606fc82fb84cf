#include "daemon/browser_bridge/session.h"

#include <asio/this_coro.hpp>

#include "bridge/frames/codec.h"
#include "daemon/executor/telemetry_glue.h"
#include "shared/runtime/task_set.h"
#include "shared/runtime/timer.h"
#include "shared/types/telemetry/dispatch.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/otel.h"
#include "shared/types/telemetry/otel_state.h"

namespace vantrel_daemon_browser_bridge::session {

namespace {
constexpr std::string_view kTarget = "vantrel_daemon_browser_bridge::session";
namespace ah = vantrel_daemon_shared::addon_health;
namespace codec = vantrel_bridge_frames::codec;
using vantrel_runtime::ChannelSender;
namespace logging = vantrel_types::logging;
namespace telemetry = vantrel_types::telemetry;
namespace telemetry_glue = vantrel_daemon_executor::telemetry_glue;

// Runs `f` with `span` as the thread's current span (synchronous steps only).
template <class F>
void in_span(const logging::SpanHandle& span, F&& f) {
  auto entered = span.enter();
  f();
}

asio::awaitable<void> tick_into(vantrel_runtime::Clock& clock, vantrel_runtime::SteadyDuration period,
                                ChannelSender<SessionItem> feed, SessionItem item) {
  vantrel_runtime::Interval every(clock, period);
  every.reset();
  bool open = true;
  while (open) {
    co_await every.tick();
    SessionItem copy = item;
    open = co_await feed.send(std::move(copy));
  }
}

asio::awaitable<void> hub_into(vantrel_runtime::BroadcastReceiver<std::uint64_t> rx,
                               ChannelSender<SessionItem> feed) {
  bool open = true;
  while (open) {
    auto r = co_await rx.receive();
    RulesEpoch epoch;
    if (!r) {
      epoch.hub_closed = r.error().kind == vantrel_runtime::BroadcastError::Closed;
      epoch.lagged = !epoch.hub_closed;
    }
    SessionItem item = epoch;
    open = co_await feed.send(std::move(item)) && !epoch.hub_closed;
  }
}

asio::awaitable<void> settings_into(vantrel_runtime::BroadcastReceiver<std::string> rx,
                                    ChannelSender<SessionItem> feed) {
  bool open = true;
  while (open) {
    auto r = co_await rx.receive();
    if (r) {
      SessionItem item = SettingsRequest{std::move(*r)};
      open = co_await feed.send(std::move(item));
    } else {
      // Requests missed while behind are ignored.
      open = r.error().kind != vantrel_runtime::BroadcastError::Closed;
    }
  }
}

bool is_safari(const std::optional<std::string>& key) {
  return key && ah::normalize_browser_key(*key) == "safari";
}
}  // namespace

bool pong_overdue(vantrel_runtime::SteadyTime sent, vantrel_runtime::SteadyTime now) {
  return now - sent >= kPongTimeout;
}

logging::SpanHandle session_span(std::uint64_t session_id, std::optional<std::string_view> traceparent,
                                 std::optional<std::string_view> tracestate,
                                 std::optional<std::string_view> trace_id16) {
  auto span = logging::SpanHandle::create(logging::Level::Info, kTarget, "bridge.session",
                                          {{"otel.kind", "server"},
                                           {"bridge.session_id", session_id},
                                           logging::Field::empty("bridge.peer_browser"),
                                           logging::Field::empty("otel.status_code")});
  telemetry::accept_remote_with(span, traceparent, tracestate, trace_id16);
  return span;
}

logging::SpanHandle frame_span(std::string_view frame_kind, std::string_view direction,
                               std::uint64_t session_id, const std::optional<telemetry::SpanContext>& session,
                               std::string_view traceparent) {
  auto span = logging::SpanHandle::create(logging::Level::Info, kTarget, "bridge.frame",
                                          {{"otel.name", "bridge.frame " + std::string(frame_kind)},
                                           {"bridge.frame.kind", frame_kind},
                                           {"bridge.direction", direction},
                                           {"bridge.session_id", session_id},
                                           logging::Field::empty("outcome")});
  if (!traceparent.empty()) telemetry::accept_remote(span, traceparent, std::nullopt);
  if (session) telemetry_glue::link(span, *session);
  return span;
}

// One session's state while it runs, and the handling of one item; false when the session must end.
// Values sent on channels are built as named locals first: g++ 12 destroys a temporary inside a
// co_await expression twice.
struct SessionRun {
  std::uint64_t session_id;
  std::shared_ptr<host_facts::SessionContext> ctx;
  SessionDeps deps;
  ChannelSender<pb::ServerEvent>& outbound;
  vantrel_bridge_frames::producer::FrameProducer producer;
  host_facts::SessionValues values;
  vantrel_runtime::SteadyTime ping_sent_at{};
  std::optional<telemetry::SpanContext> session_context;

  asio::awaitable<bool> step(SessionItem& item);
  // One inbound event: the producer's answer sent and its record applied. False ends the session.
  asio::awaitable<bool> handle_client_event(const pb::ClientEvent& event);
  // A rules snapshot of the hub's current rules. False ends the session.
  asio::awaitable<bool> push_rules();
};

// What the client said it holds, for the log of the reply that answers it.
struct ClientView {
  std::uint64_t known_epoch = 0;
  std::uint64_t known_instance_id = 0;
};

ClientView client_view(const pb::ClientEvent& event) {
  if (event.has_sync()) return {event.sync().known_epoch(), event.sync().known_instance_id()};
  if (event.has_check_url()) return {event.check_url().known_epoch(), event.check_url().known_instance_id()};
  return {};
}

asio::awaitable<bool> SessionRun::handle_client_event(const pb::ClientEvent& event) {
  auto& clock = *deps.clock;
  const auto& session_span = deps.span;
  std::string_view kind = codec::event_kind(event);
  // A pong is handled in the session's own span; every other frame in a span of its own.
  logging::SpanHandle span = event.has_pong()
                                 ? session_span
                                 : frame_span(kind, "a2d", session_id, session_context, event.traceparent());
  vantrel_bridge_frames::producer::Received got;
  in_span(span, [&] {
    got = producer.receive(event, *ctx);
    if (got.empty) {
      VLOG_WARN(kTarget, "received client event with empty payload", {"subsystem", "bridge"},
                {"direction", "a2d"}, {"event", "protocol_error"}, {"session_id", session_id});
      span.record({"outcome", "protocol_error"});
      return;
    }
    if (got.record)
      host_facts::apply_record(*ctx, *got.record, values, static_cast<std::uint64_t>(clock.now_unix_ms()));
  });
  if (values.browser_key) {
    auto [browser, install] = vantrel_daemon_shared::addon_health::split_health_key(*values.browser_key);
    (void)install;
    session_span.record({"bridge.peer_browser", browser});
  }
  if (got.empty) co_return true;
  if (got.reply) {
    std::string_view out_kind = codec::event_kind(*got.reply);
    std::size_t bytes = got.reply->ByteSizeLong();
    const bool ack = got.reply->has_sync_ack();
    const bool decision = got.reply->has_check_url_decision();
    bool carried = (ack && got.reply->sync_ack().has_rules()) ||
                   (decision && got.reply->check_url_decision().has_rules());
    const std::uint64_t epoch = ack        ? got.reply->sync_ack().epoch()
                                : decision ? got.reply->check_url_decision().epoch()
                                           : 0;
    const std::uint64_t instance_id = ack        ? got.reply->sync_ack().instance_id()
                                      : decision ? got.reply->check_url_decision().instance_id()
                                                 : 0;
    if (!co_await outbound.send(std::move(*got.reply))) {
      span.record({"outcome", "closed"});
      co_return false;
    }
    in_span(span, [&] {
      if (ack || decision) {
        const ClientView view = client_view(event);
        VLOG_DEBUG(kTarget, "sent " + std::string(out_kind), {"subsystem", "bridge"}, {"direction", "d2a"},
                   {"event", ack ? "ack" : "frame_send"}, {"session_id", session_id}, {"request_kind", kind},
                   {"frame_kind", out_kind}, {"epoch", epoch}, {"known_epoch", view.known_epoch},
                   {"known_instance_id", view.known_instance_id}, {"instance_id", instance_id},
                   {"stale_generation", view.known_instance_id != deps.instance_id},
                   {"carried_rules", carried}, {"frame_bytes", bytes});
      } else {
        VLOG_DEBUG(kTarget, "sent reply frame", {"subsystem", "bridge"}, {"direction", "d2a"},
                   {"event", "frame_send"}, {"session_id", session_id}, {"request_kind", kind},
                   {"frame_kind", out_kind}, {"client_epoch", producer.client_known_epoch()},
                   {"frame_bytes", bytes});
      }
    });
  }
  span.record({"outcome", "ok"});
  co_return true;
}

asio::awaitable<bool> SessionRun::push_rules() {
  auto span = frame_span("rules", "d2a", session_id, session_context, "");
  std::uint64_t prev = producer.client_known_epoch();
  pb::ServerEvent ev;
  in_span(span, [&] { ev = producer.rules_changed(ctx->rules()); });
  std::uint64_t now_epoch = ev.rules().epoch();
  std::size_t bytes = ev.ByteSizeLong();
  if (!co_await outbound.send(std::move(ev))) {
    span.record({"outcome", "closed"});
    in_span(span, [&] {
      VLOG_DEBUG(kTarget, "outbound channel closed pushing epoch snapshot; ending session",
                 {"subsystem", "bridge"}, {"direction", "d2a"}, {"frame_kind", "rules"},
                 {"session_id", session_id});
    });
    co_return false;
  }
  span.record({"outcome", "ok"});
  in_span(span, [&] {
    VLOG_INFO(kTarget, "pushed rules snapshot on epoch change", {"subsystem", "bridge"}, {"direction", "d2a"},
              {"event", "epoch_replay"}, {"session_id", session_id}, {"epoch", now_epoch},
              {"prev_epoch", prev}, {"frame_kind", "rules"}, {"frame_bytes", bytes});
  });
  co_return true;
}

asio::awaitable<bool> SessionRun::step(SessionItem& item) {
  auto& clock = *deps.clock;
  const auto& session_span = deps.span;
  if (auto* in = std::get_if<InboundEvent>(&item)) {
    co_return co_await handle_client_event(in->event);
  } else if (auto* closed = std::get_if<InboundClosed>(&item)) {
    if (closed->error) {
      in_span(session_span, [&] {
        VLOG_WARN(kTarget, "inbound stream error; ending session", {"subsystem", "bridge"},
                  {"direction", "a2d"}, {"event", "transport_error"}, {"session_id", session_id},
                  {"error", *closed->error});
      });
    }
    co_return false;
  } else if (std::get_if<HeartbeatTick>(&item)) {
    pb::ServerEvent ev;
    auto sent_at = static_cast<std::uint64_t>(std::max<std::int64_t>(clock.now_unix_ms(), 0));
    ev.mutable_daemon_heartbeat()->set_sent_at_ms(sent_at);
    ev.mutable_daemon_heartbeat()->set_instance_id(deps.instance_id);
    if (!co_await outbound.send(std::move(ev))) {
      in_span(session_span, [&] {
        VLOG_DEBUG(kTarget, "outbound channel closed sending heartbeat; ending session",
                   {"subsystem", "bridge"}, {"direction", "d2a"}, {"event", "backpressure"},
                   {"frame_kind", "daemonHeartbeat"}, {"session_id", session_id});
      });
      co_return false;
    }
    in_span(session_span, [&] {
      VLOG_DEBUG(kTarget, "sent daemon heartbeat", {"subsystem", "bridge"}, {"direction", "d2a"},
                 {"event", "heartbeat"}, {"session_id", session_id}, {"sent_at_ms", sent_at});
    });
  } else if (std::get_if<LivenessTick>(&item)) {
    if (!is_safari(values.browser_key)) co_return true;
    auto now = clock.now_steady();
    if (values.ping_outstanding && pong_overdue(ping_sent_at, now)) {
      auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(now - ping_sent_at).count();
      in_span(session_span, [&] {
        VLOG_WARN(kTarget, "[unsupported_browser] safari pong timeout; closing bridge session",
                  {"subsystem", "bridge"}, {"direction", "d2a"}, {"event", "transport_error"},
                  {"peer_browser", "safari"}, {"session_id", session_id},
                  {"latency_ms", static_cast<std::int64_t>(latency)});
      });
      co_return false;
    }
    pb::ServerEvent ev;
    ev.mutable_ping();
    if (!co_await outbound.send(std::move(ev))) co_return false;
    values.ping_outstanding = true;
    ping_sent_at = now;
    in_span(session_span, [&] {
      VLOG_DEBUG(kTarget, "sent safari liveness ping", {"subsystem", "bridge"}, {"direction", "d2a"},
                 {"event", "heartbeat"}, {"peer_browser", "safari"}, {"frame_kind", "ping"},
                 {"session_id", session_id});
    });
  } else if (auto* req = std::get_if<SettingsRequest>(&item)) {
    if (!values.browser_key) co_return true;
    auto [browser, install] = vantrel_daemon_shared::addon_health::split_health_key(*values.browser_key);
    (void)install;
    if (browser != req->browser_key) co_return true;
    pb::ServerEvent ev;
    ev.mutable_open_extension_settings();
    if (!co_await outbound.send(std::move(ev))) co_return false;
    in_span(session_span, [&] {
      VLOG_INFO(kTarget, "asked the extension to open its settings", {"subsystem", "bridge"},
                {"direction", "d2a"}, {"session_id", session_id}, {"peer_browser", req->browser_key},
                {"frame_kind", "openExtensionSettings"});
    });
  } else if (auto* epoch = std::get_if<RulesEpoch>(&item)) {
    if (epoch->hub_closed) co_return false;
    if (epoch->lagged) {
      in_span(session_span, [&] {
        VLOG_WARN(kTarget, "rules-hub broadcast lagged; pushing latest snapshot", {"subsystem", "bridge"},
                  {"direction", "d2a"}, {"event", "backpressure"}, {"session_id", session_id});
      });
    }
    co_return co_await push_rules();
  }
  co_return true;
}

asio::awaitable<void> run_session(vantrel_runtime::ChannelReceiver<SessionItem> items,
                                  ChannelSender<SessionItem> feed, ChannelSender<pb::ServerEvent> outbound,
                                  std::uint64_t session_id, std::shared_ptr<host_facts::SessionContext> ctx,
                                  SessionDeps deps) {
  auto& clock = *deps.clock;
  const logging::SpanHandle span = deps.span;
  in_span(span, [&] {
    VLOG_INFO(kTarget, "new bridge session", {"subsystem", "bridge"}, {"direction", "a2d"},
              {"event", "session_open"}, {"session_id", session_id});
  });

  // The session's own feeders end with it, also when it is aborted: the guard aborts them.
  std::optional<vantrel_runtime::TaskSet> own;
  vantrel_runtime::TaskSet* set = deps.tasks;
  if (!set) set = &own.emplace(co_await asio::this_coro::executor);
  struct Feeders {
    vantrel_runtime::TaskSet* set;
    std::vector<vantrel_runtime::TaskSet::TaskId> ids;
    ~Feeders() {
      for (auto id : ids) set->abort(id);
    }
  } feeders{set, {}};
  feeders.ids.push_back(
      set->spawn("bridge-hub-" + std::to_string(session_id), hub_into(ctx->rules_hub->subscribe(), feed)));
  if (deps.settings_requests) {
    feeders.ids.push_back(set->spawn("bridge-settings-" + std::to_string(session_id),
                                     settings_into(deps.settings_requests->subscribe(), feed)));
  }
  feeders.ids.push_back(set->spawn("bridge-heartbeat-" + std::to_string(session_id),
                                   tick_into(clock, kHeartbeatPeriod, feed, HeartbeatTick{})));
  feeders.ids.push_back(set->spawn("bridge-liveness-" + std::to_string(session_id),
                                   tick_into(clock, kLivenessPeriod, feed, LivenessTick{})));
  // Only the feeders and the call hold senders from here on.
  { ChannelSender<SessionItem> drop = std::move(feed); }

  SessionRun run{
      session_id, ctx, deps, outbound, vantrel_bridge_frames::producer::FrameProducer(deps.instance_id), {}};
  run.values.session_id = session_id;
  run.session_context = telemetry_glue::span_context(span);
  bool running = true;
  while (running) {
    auto item = co_await items.receive();
    if (item) {
      running = co_await run.step(*item);
    } else {
      running = false;
    }
  }

  if (run.values.browser_key && ctx->addon_health) {
    std::unique_lock lock(ctx->addon_health->mutex);
    ctx->addon_health->registry.note_disconnected(*run.values.browser_key);
  }
  in_span(span, [&] {
    VLOG_INFO(kTarget, "[unsupported_browser] bridge session closed", {"subsystem", "bridge"},
              {"direction", "internal"}, {"event", "session_close"}, {"session_id", session_id},
              {"peer_browser", run.values.browser_key.value_or("unknown")},
              {"last_epoch", run.producer.client_known_epoch()});
  });
  items.close();
}

}  // namespace vantrel_daemon_browser_bridge::session
