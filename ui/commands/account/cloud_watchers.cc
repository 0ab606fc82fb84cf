#include "ui/commands/account/cloud_watchers.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/otel.h"
#include "sync/group.h"
#include "sync/partner/page.h"
#include "sync/status_text.h"
#include "ui/commands/daemon_client/tasks.h"
#include "ui/commands/daemon_client/watchers.h"
#include "ui/commands/dispatch/ui_telemetry.h"

namespace vantrel_ui_commands::watchers {
namespace {

namespace logging = vantrel_types::logging;
namespace pb = ::vantrel_daemon_protobuf;
constexpr std::string_view kTarget = "vantrel_ui_commands::watchers";

template <class Event>
using Opener =
    std::function<asio::awaitable<grpc_client::Outcome<vantrel_sync::grpc_call::ServerStream<Event>>>(
        std::string jwt)>;

template <class Event>
struct CloudWatchSpec {
  std::string_view event_name;
  std::string_view label;
  std::string_view attempt_span;
  std::string_view event_span;
  std::string_view (*kind)(const Event&);
  std::optional<nlohmann::ordered_json> (*payload)(const Event&);
};

const CloudWatchSpec<pb::GroupEvent> kGroupEvents{"group-event",        "group-events",
                                                  "watch_group_events", "group_event",
                                                  &group_event_kind,    &vantrel_sync::group::event_payload};
const CloudWatchSpec<pb::PartnerEvent> kPartnerEvents{
    "partner-event", "partner-events",    "watch_partner_events",
    "partner_event", &partner_event_kind, &vantrel_sync::partner::event_payload};

void error_line(std::string_view label, std::string_view what, std::string_view text) {
  std::string line = "[";
  line.append(label).append("] ").append(what).append(text).append("\n");
  std::fputs(line.c_str(), stderr);
}

// A watch that keeps failing (the cloud out of reach) tries again every 3 s: the terminal hears of
// the first failure and of the recovery, and every failure between goes to the debug log.
class FailureLines {
 public:
  explicit FailureLines(std::string_view label) : label_(label) {}

  void failed(std::string_view what, std::string_view text) {
    if (failures_++ == 0) {
      error_line(label_, what, text);
      return;
    }
    std::string line = "[";
    line.append(label_).append("] ").append(what).append(text);
    VLOG_DEBUG(kTarget, line);
  }

  // The stream opened: one line when it had been failing.
  void opened() {
    if (failures_ == 0) return;
    std::string line = "[";
    line.append(label_).append("] connected again after ").append(std::to_string(failures_));
    line.append(failures_ == 1 ? " failed attempt\n" : " failed attempts\n");
    std::fputs(line.c_str(), stderr);
    failures_ = 0;
  }

 private:
  std::string_view label_;
  std::uint64_t failures_ = 0;
};

template <class Event>
asio::awaitable<void> watch_cloud_events(const CloudWatchSpec<Event>* spec,
                                         std::shared_ptr<uictx::UiEmitter> emitter, JwtSource jwt,
                                         Opener<Event> open, std::chrono::steady_clock::duration delay,
                                         std::optional<ui_telemetry::Issued> issued) {
  FailureLines lines(spec->label);
  while (true) {
    std::string token = co_await jwt();
    {
      auto span = attempt_span(
          issued, logging::SpanHandle::create(
                      logging::Level::Info, kTarget, spec->attempt_span,
                      {logging::Field::empty("trace_id"), logging::Field::empty("reconnect"),
                       logging::Field::empty("otel.status_code"), logging::Field::empty("error.type")}));
      auto [stream, link] = co_await open_in(std::move(span), open(std::move(token)));
      if (!stream) {
        lines.failed("connect failed: ", stream.error());
      } else {
        lines.opened();
        while (true) {
          auto item = co_await stream->next();
          if (!item) {
            lines.failed("stream error: ", vantrel_sync::status_text::status_text(item.error()));
            break;
          }
          if (!*item) break;
          auto event_span = ui_telemetry::linked_root(
              logging::SpanHandle::create(
                  logging::Level::Info, kTarget, spec->event_span,
                  {logging::Field::empty("event_kind"), logging::Field::empty("emitted")}),
              link);
          auto entered = event_span.enter();
          event_span.record({"event_kind", spec->kind(**item)});
          auto payload = spec->payload(**item);
          event_span.record({"emitted", payload.has_value()});
          if (payload) emitter->emit(spec->event_name, std::move(*payload));
        }
      }
    }
    co_await tasks::clock().sleep_for(std::chrono::duration_cast<vantrel_runtime::SteadyDuration>(delay));
  }
}

template <class Event>
bool start_cloud_watch(std::atomic<bool>& started, const CloudWatchSpec<Event>* spec,
                       std::string_view start_span, std::shared_ptr<uictx::UiEmitter> emitter, JwtSource jwt,
                       std::optional<std::string> trace_id, Opener<Event> open) {
  auto span = logging::SpanHandle::create(
      logging::Level::Info, kTarget, start_span,
      {logging::Field::empty("trace_id"), logging::Field::empty("already_watching")});
  ui_telemetry::adopt_vn_trace_id(span, trace_id);
  auto entered = span.enter();
  const bool already = started.exchange(true);
  span.record({"already_watching", already});
  if (already) return true;
  // Both watchers are registered for abort: at exit neither outlives the emitter it delivers to.
  tasks::spawn_tracked(std::string(spec->label),
                       watch_cloud_events<Event>(spec, std::move(emitter), std::move(jwt), std::move(open),
                                                 kCloudReconnectDelay, ui_telemetry::Issued::of(span)));
  return false;
}

}  // namespace

JwtSource background_jwt_source(std::shared_ptr<uictx::UiCtx> ctx) {
  return [ctx]() -> asio::awaitable<std::string> {
    while (true) {
      auto token = co_await ctx->auth_jwt();
      if (token) co_return std::move(*token);
      co_await tasks::clock().sleep_for(
          std::chrono::duration_cast<vantrel_runtime::SteadyDuration>(kSignInRetryDelay));
    }
  };
}

std::string_view group_event_kind(const pb::GroupEvent& event) {
  switch (event.event_case()) {
    case pb::GroupEvent::kMessageCreated:
      return "message_created";
    case pb::GroupEvent::kInvitationCreated:
      return "invitation_created";
    default:
      return "none";
  }
}

std::string_view partner_event_kind(const pb::PartnerEvent& event) {
  switch (event.event_case()) {
    case pb::PartnerEvent::kUnlockRequestCreated:
      return "unlock_request_created";
    case pb::PartnerEvent::kUnlockRequestUpdated:
      return "unlock_request_updated";
    case pb::PartnerEvent::kPartnershipChanged:
      return "partnership_changed";
    case pb::PartnerEvent::kUnlockApprovalGranted:
      return "unlock_approval_granted";
    case pb::PartnerEvent::kDisguiseAttempt:
      return "disguise_attempt";
    default:
      return "none";
  }
}

bool start_watch_group_events_on(std::atomic<bool>& started, std::shared_ptr<uictx::UiEmitter> emitter,
                                 JwtSource jwt, std::optional<std::string> trace_id,
                                 vantrel_sync::client::CallEnv env) {
  Opener<pb::GroupEvent> open = [env](std::string token) {
    return vantrel_sync::group::rpc::watch_group_events(std::move(token), env);
  };
  return start_cloud_watch(started, &kGroupEvents, "start_watch_group_events", std::move(emitter),
                           std::move(jwt), std::move(trace_id), std::move(open));
}

bool start_watch_partner_events_on(std::atomic<bool>& started, std::shared_ptr<uictx::UiEmitter> emitter,
                                   JwtSource jwt, std::optional<std::string> trace_id,
                                   vantrel_sync::client::CallEnv env) {
  Opener<pb::PartnerEvent> open = [env](std::string token) {
    return vantrel_sync::partner::rpc::watch_partner_events_as(std::move(token), env);
  };
  return start_cloud_watch(started, &kPartnerEvents, "start_watch_partner_events", std::move(emitter),
                           std::move(jwt), std::move(trace_id), std::move(open));
}

bool start_watch_group_events(std::shared_ptr<uictx::UiEmitter> emitter, JwtSource jwt,
                              std::optional<std::string> trace_id, vantrel_sync::client::CallEnv env) {
  static std::atomic<bool> started{false};
  return start_watch_group_events_on(started, std::move(emitter), std::move(jwt), std::move(trace_id),
                                     std::move(env));
}

bool start_watch_partner_events(std::shared_ptr<uictx::UiEmitter> emitter, JwtSource jwt,
                                std::optional<std::string> trace_id, vantrel_sync::client::CallEnv env) {
  static std::atomic<bool> started{false};
  return start_watch_partner_events_on(started, std::move(emitter), std::move(jwt), std::move(trace_id),
                                       std::move(env));
}

}  // namespace vantrel_ui_commands::watchers
