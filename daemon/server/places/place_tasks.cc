#include "daemon/server/places/place_tasks.h"

#include <grpcpp/grpcpp.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <variant>

#include "daemon/backend/sensing/condition_sensing.h"
#include "daemon/backend/sensing/geofence_sensor.h"
#include "daemon/backend/sensing/location_agent_client.h"
#include "daemon/server/places/remote_signals.h"
#include "location_agent.grpc.pb.h"
#include "shared/daemon_shared/grpc_status_text.h"
#include "shared/runtime/runtime.h"
#include "shared/runtime/timer.h"
#include "shared/types/telemetry/log.h"
#include "sync.pb.h"
#include "sync/client.h"
#include "sync/cloud_endpoint.h"
#include "sync/grpc_call.h"
#include "sync/load_shed/retry.h"

namespace vantrel_daemon_server::place_tasks {
namespace {

namespace bp = vantrel_daemon_backend::ble_proximity;
namespace gs = vantrel_daemon_backend::geofence_sensor;
namespace lac = vantrel_daemon_backend::location_agent_client;
namespace pb = vantrel_daemon_protobuf;
namespace rt = vantrel_runtime;
namespace sc = vantrel_sync::client;
using namespace std::chrono_literals;

constexpr std::string_view kLease = "vantrel_daemon_backend::agent_beacon_lease";
constexpr std::string_view kPush = "vantrel_daemon_backend::agent_push_stream";
constexpr std::string_view kRelay = "vantrel_daemon_backend::relay_supervisor";

std::string status_text(grpc::StatusCode code, const std::string& message) {
  return "status: '" +
         std::string(vantrel_daemon_shared::grpc_status_text::code_description(static_cast<int>(code))) +
         "', self: \"" + message + "\"";
}

bool vault_key_held() {
  return bp::StoredVaultKey().vault_key().has_value();
}

// ---- The beacon lease ---------------------------------------------------------------------------

struct Unsupported {};
using BeaconAnswer = std::variant<pb::SetBeaconResponse, Unsupported, std::string>;

BeaconAnswer set_beacon_blocking(pb::SetBeaconRequest request) {
  const auto until = std::chrono::system_clock::now() + bp::kSetBeaconBound;
  auto outcome = lac::connect_until(until);
  if (std::holds_alternative<lac::NoEndpoint>(outcome))
    return std::string("no location agent endpoint: the agent is not running");
  if (std::holds_alternative<lac::TimedOut>(outcome)) return std::string("SetBeacon timed out after 3s");
  if (auto* failed = std::get_if<lac::Failed>(&outcome)) return failed->message;
  auto& client = std::get<lac::Connected>(outcome);
  grpc::ClientContext ctx;
  ctx.set_deadline(until);
  pb::SetBeaconResponse response;
  const auto status = client.stub->SetBeacon(&ctx, request, &response);
  if (status.ok()) return response;
  if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED) return Unsupported{};
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)
    return std::string("SetBeacon timed out after 3s");
  return "SetBeacon: " + status_text(status.error_code(), status.error_message());
}

struct Offer {
  bp::OfferKey key;
  vantrel_vault::Bytes identifier;
  vantrel_vault::Bytes payload;
};

Offer current_offer(rt::Clock& clock) {
  const bool demand = vantrel_daemon_backend::shared_beacon_demand().load();
  const auto key = bp::StoredVaultKey().vault_key();
  const std::int64_t ms = clock.now_unix_ms();
  const std::int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  Offer o;
  o.key.identifier = bp::identifier_for(demand, key, seconds);
  o.key.wanted = gs::shared_precision_demand().wanted_at(clock.now_steady());
  if (o.key.identifier) {
    o.identifier.assign(o.key.identifier->begin(), o.key.identifier->end());
    o.payload = bp::demand_payload(key, o.key.wanted, ms);
  }
  return o;
}

asio::awaitable<void> beacon_lease(rt::Clock& clock, asio::any_io_executor blocking) {
  bp::LeaseState state;
  while (true) {
    const auto now = clock.now_steady();
    const Offer offer = current_offer(clock);
    const bp::LeaseAction action = state.plan(offer.key, now);
    if (action != bp::LeaseAction::Nothing) {
      pb::SetBeaconRequest request;
      if (action == bp::LeaseAction::Lease && !offer.identifier.empty()) {
        request.set_service_uuid(std::string(offer.identifier.begin(), offer.identifier.end()));
        request.set_precision_demand(std::string(offer.payload.begin(), offer.payload.end()));
        request.set_valid_for_seconds(bp::kLeaseValiditySeconds);
      }
      auto job = [request] { return set_beacon_blocking(request); };
      const BeaconAnswer answer = co_await rt::spawn_blocking(blocking, std::move(job));
      if (const auto* r = std::get_if<pb::SetBeaconResponse>(&answer)) {
        if (action == bp::LeaseAction::Lease) {
          state.answered(action, bp::LeaseAnswer::Leased, offer.key, now);
          VLOG_DEBUG(kLease, "leased the BLE beacon to the location agent", {"advertising", r->advertising()},
                     {"reason", r->not_advertising_reason()});
        } else {
          state.answered(action, bp::LeaseAnswer::Withdrawn, offer.key, now);
          VLOG_INFO(kLease, "withdrew the BLE beacon lease: no beacon is wanted");
        }
      } else if (std::holds_alternative<Unsupported>(answer)) {
        state.answered(action, bp::LeaseAnswer::Unsupported, offer.key, now);
      } else if (state.answered(action, bp::LeaseAnswer::Failed, offer.key, now)) {
        VLOG_WARN(
            kLease,
            "could not lease the BLE beacon to the location agent; any lease already there lapses on its own",
            {"why", std::get<std::string>(answer)},
            {"failures", static_cast<std::uint64_t>(state.failures())});
      }
    }
    co_await clock.sleep_for(bp::kLeaseTick);
  }
}

// ---- The push stream ----------------------------------------------------------------------------

asio::awaitable<bp::Session> hold_once(rt::Clock& clock, asio::any_io_executor blocking,
                                       bp::HeldPushSink& sink) {
  auto dial = [] { return lac::connect(); };
  auto outcome = co_await rt::spawn_blocking(blocking, std::move(dial));
  if (std::holds_alternative<lac::NoEndpoint>(outcome)) co_return bp::SessionNoEndpoint{};
  if (auto* failed = std::get_if<lac::Failed>(&outcome)) co_return bp::SessionFailed{failed->message};
  auto channel = std::get<lac::Connected>(outcome).channel;
  auto opening = co_await rt::with_timeout(
      clock, std::chrono::duration_cast<rt::SteadyDuration>(bp::kWatchPushesBound),
      vantrel_sync::grpc_call::open_stream_attempt(
          channel, "/vantrel_daemon_protobuf.LocationAgentService/WatchPushes",
          vantrel_sync::grpc_call::serialise(pb::WatchPushesRequest()), vantrel_sync::call::Metadata()));
  if (!opening) co_return bp::SessionFailed{"WatchPushes did not open within 5s"};
  if (!opening->stream) {
    const auto& status = opening->failure.status;
    if (status.code == grpc::StatusCode::UNIMPLEMENTED) co_return bp::SessionUnimplemented{};
    co_return bp::SessionFailed{"WatchPushes: " + status_text(status.code, status.message)};
  }
  vantrel_sync::grpc_call::ServerStream<pb::BlePush> stream(std::move(*opening->stream));
  const auto opened_at = clock.now_steady();
  bp::SessionEnded ended;
  while (true) {
    auto item = co_await stream.next();
    if (!item || !*item) break;
    const pb::BlePush& push = **item;
    const auto held_for =
        bp::held_for_of(push.has_held_for_ms() ? std::optional(push.held_for_ms()) : std::nullopt);
    ++ended.delivered;
    const auto& bytes = push.envelope();
    if (sink.accept_held_push(
            vantrel_vault::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
            held_for))
      ++ended.opened;
    VLOG_DEBUG(kPush, "the location agent streamed a BLE push a phone wrote",
               {"bytes", static_cast<std::uint64_t>(bytes.size())},
               {"held_for_ms", static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::milliseconds>(held_for).count())});
  }
  ended.lasted = clock.now_steady() - opened_at;
  co_return ended;
}

asio::awaitable<void> push_stream(rt::Clock& clock, asio::any_io_executor blocking,
                                  std::shared_ptr<bp::HeldPushSink> sink) {
  bp::PushStreamRhythm rhythm;
  while (true) {
    const bp::Session outcome = co_await hold_once(clock, blocking, *sink);
    if (rhythm.should_report(outcome)) {
      if (const auto* e = std::get_if<bp::SessionEnded>(&outcome))
        VLOG_INFO(kPush, "the location agent's push stream ended; reopening it",
                  {"lasted_s", static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::seconds>(e->lasted).count())},
                  {"delivered", e->delivered}, {"opened", e->opened});
      else
        VLOG_INFO(kPush,
                  "cannot hold the location agent's push stream; no BLE push reaches this "
                  "daemon until it can, and the borrow rung stays empty (blocking)",
                  {"outcome", bp::session_debug(outcome)});
    }
    co_await clock.sleep_for(rhythm.wait_after(outcome));
  }
}

// ---- The relay ----------------------------------------------------------------------------------

asio::awaitable<std::expected<void, std::string>> push_fix_wanted(
    std::shared_ptr<vantrel_sync::auth::SyncJwtStore> tokens, rt::Clock* clock, std::string device_id,
    bool wanted) {
  sc::CallEnv env;
  env.clock = clock;
  auto client = sc::connect(sc::vantrel_sync_uri(), env);
  if (!client) co_return std::unexpected(std::move(client.error()));
  pb::PushSignalRequest message;
  auto* flag = message.mutable_fix_wanted();
  flag->set_device_id(device_id);
  flag->set_wanted(wanted);
  flag->set_ttl_ms(0);
  flag->set_expires_at_ms(0);
  const std::int64_t ms = clock->now_unix_ms();
  auto request =
      vantrel_sync::auth::apply_to_request(vantrel_sync::call::Request<pb::PushSignalRequest>{message},
                                           *tokens, ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000));
  if (!request) co_return std::unexpected(std::move(request.error().message));
  auto answer =
      co_await client->unary<pb::PushSignalResponse>("PushSignal", std::move(*request), sc::kDirectBound);
  if (!answer) co_return std::unexpected("push_fix_wanted: " + vantrel_sync::call::render(answer.error()));
  co_return std::expected<void, std::string>();
}

}  // namespace

rt::SteadyDuration listener_backoff(std::optional<rt::SteadyDuration> hint, double j) {
  const auto floor = vantrel_sync::load_shed::equal_jitter(5s, j);
  if (!hint) return floor;
  const auto hinted = std::min<sc::Nanos>(vantrel_sync::load_shed::hinted_wait(*hint, j), 60s);
  return std::max(floor, hinted);
}

asio::awaitable<void> relay_publisher(rt::Clock& clock, PushFixWanted push, std::function<bool()> wanted,
                                      std::function<double()> jitter) {
  bp::PublisherState state(bp::reassert_interval(jitter()));
  while (true) {
    co_await clock.sleep_for(bp::kRelayStep);
    const auto value = state.step(wanted());
    if (!value) continue;
    auto done = co_await push(*value);
    if (done) {
      state.published(*value, bp::reassert_interval(jitter()));
      VLOG_DEBUG(kRelay, "want-a-fix flag published on the signal channel", {"wanted", *value});
    } else {
      VLOG_DEBUG(kRelay, "want-a-fix flag not published; will retry", {"error", done.error()},
                 {"wanted", *value});
    }
  }
}

asio::awaitable<void> relay_listener(rt::Clock& clock,
                                     vantrel_daemon_backend::remote_leaf::Subscribe subscribe,
                                     std::function<bool()> wanted, std::shared_ptr<bp::RelaySink> sink,
                                     std::function<double()> jitter) {
  using namespace asio::experimental::awaitable_operators;
  while (true) {
    if (!wanted()) {
      co_await clock.sleep_for(bp::kRelayStep);
      continue;
    }
    std::optional<rt::SteadyDuration> hint;
    auto opened = co_await subscribe();
    if (!opened) {
      VLOG_DEBUG(kRelay, "relay subscription could not open; no borrow can be relayed, which fails closed",
                 {"error", opened.error()});
      if (auto h = vantrel_sync::load_shed::hint_in_text(opened.error()))
        hint = std::chrono::duration_cast<rt::SteadyDuration>(*h);
    } else {
      VLOG_INFO(kRelay, "subscribed for relayed fixes");
      auto& subscription = *opened;
      while (true) {
        auto woke = co_await (subscription.receive() || clock.sleep_for(bp::kRelayStep));
        if (woke.index() == 1) {
          if (wanted()) continue;
          break;
        }
        auto& item = std::get<0>(woke);
        if (!item || !*item || !**item) break;
        const pb::Signal& signal = ***item;
        if (!signal.has_sealed_relay()) continue;
        const auto& payload = signal.sealed_relay().payload();
        sink->accept_relayed(
            vantrel_vault::ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
      }
      VLOG_DEBUG(kRelay, "relay subscription ended; reconnecting if still wanted");
    }
    opened = std::unexpected(std::string());  // the stream is dropped before the wait
    co_await clock.sleep_for(listener_backoff(hint, jitter()));
  }
}

void spawn(Env env) {
  if (!env.clock || !env.tasks) return;
  auto inbox = gs::shared_borrow_inbox();
  if (!inbox) return;
  auto keys = std::make_shared<bp::StoredVaultKey>();
  rt::Clock& clock = *env.clock;
  env.tasks->spawn("beacon lease", beacon_lease(clock, env.blocking));
  auto sink = std::make_shared<bp::ProximitySink>(keys, *inbox, bp::shared_ble_proximity(), clock);
  env.tasks->spawn("agent push stream", push_stream(clock, env.blocking, sink));

  auto tokens = env.tokens;
  auto* clock_ptr = env.clock;
  auto device_id = env.device_id;
  PushFixWanted push = [tokens, clock_ptr, device_id](bool wanted) {
    return push_fix_wanted(tokens, clock_ptr, device_id, wanted);
  };
  auto publish_wanted = [clock_ptr] {
    return vantrel_daemon_backend::shared_beacon_demand().load() && vault_key_held() &&
           gs::shared_fix_wanted().wanted_at(clock_ptr->now_steady());
  };
  auto jitter = [] { return vantrel_sync::load_shed::jitter(); };
  env.tasks->spawn("relay publisher", relay_publisher(clock, std::move(push), publish_wanted, jitter));
  auto listen_wanted = [] {
    return vantrel_daemon_backend::shared_beacon_demand().load() && vault_key_held();
  };
  auto* tasks_ptr = env.tasks;
  vantrel_daemon_backend::remote_leaf::Subscribe subscribe = [tokens, clock_ptr, tasks_ptr]() {
    return remote_signals::subscribe(tokens, clock_ptr, tasks_ptr);
  };
  auto relay = std::make_shared<bp::RelaySink>(keys, *inbox);
  env.tasks->spawn("relay listener",
                   relay_listener(clock, std::move(subscribe), listen_wanted, relay, jitter));
}

}  // namespace vantrel_daemon_server::place_tasks
