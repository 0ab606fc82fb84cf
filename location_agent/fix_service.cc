#include "location_agent/fix_service.h"

#include <grpcpp/grpcpp.h>

#include <cmath>
#include <limits>

#include "location_agent.grpc.pb.h"
#include "shared/runtime/channel.h"
#include "shared/runtime/watch.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/telemetry.h"

namespace vantrel_location_agent::fix_service {
namespace {

namespace pb = vantrel_daemon_protobuf;
namespace la = vantrel_daemon_shared::location_agent;
namespace rt = vantrel_runtime;
constexpr std::string_view kTarget = "vantrel_location_agent::fix_service";

la::FixAnswer shared_form(const Answer& a) {
  la::FixAnswer out;
  out.kind = static_cast<int>(a.kind);
  out.latitude = a.latitude;
  out.longitude = a.longitude;
  out.accuracy_meters = a.accuracy;
  out.age = std::chrono::duration<double>(a.age);
  out.os_never_attached = a.os_never_attached;
  out.os_attached = a.os_attached;
  return out;
}

std::string_view claim_text(la::AttachmentClaim c) {
  switch (c) {
    case la::AttachmentClaim::NeverAttached:
      return "never_attached";
    case la::AttachmentClaim::Attached:
      return "attached";
    case la::AttachmentClaim::Unknown:
      return "no_claim";
  }
  return "no_claim";
}

std::uint64_t whole_seconds(location::Age age) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

std::string_view kind_text(FixKind kind) {
  switch (kind) {
    case FixKind::Unspecified:
      return "unspecified";
    case FixKind::Sensed:
      return "sensed";
    case FixKind::NoFix:
      return "no-fix";
    case FixKind::Unreadable:
      return "unreadable";
    case FixKind::NotLookedYet:
      return "not-looked-yet";
  }
  return "unspecified";
}

Answer classify(const location::ReaderSnapshot& s) {
  Answer a;
  if (const auto* p = std::get_if<location::Position>(&s.reading)) {
    if (std::isfinite(p->accuracy) && p->accuracy >= 0) {
      a.kind = FixKind::Sensed;
      a.latitude = p->latitude;
      a.longitude = p->longitude;
      a.accuracy = p->accuracy;
      a.age = p->age;
      return a;
    }
    a.kind = FixKind::NoFix;
    a.os_attached = s.ever_attached;
    return a;
  }
  if (std::holds_alternative<location::Forbidden>(s.reading)) {
    a.kind = FixKind::Unreadable;
    return a;
  }
  if (std::holds_alternative<location::NotDetermined>(s.reading)) {
    a.kind = FixKind::NotLookedYet;
    return a;
  }
  a.kind = FixKind::NoFix;
  a.os_never_attached = s.idle_turns >= location::kIdleTurnLimit && !s.ever_attached;
  a.os_attached = s.ever_attached;
  return a;
}

std::string_view claim_log_text(la::AttachmentClaim claim) {
  switch (claim) {
    case la::AttachmentClaim::NeverAttached:
      return "never_attached";
    case la::AttachmentClaim::Attached:
      return "attached";
    case la::AttachmentClaim::Unknown:
      return "unknown";
  }
  return "unknown";
}

std::string_view accuracy_bucket(double accuracy) {
  if (!std::isfinite(accuracy) || accuracy < 0) return "unstated";
  if (accuracy <= 10) return "le_10m";
  if (accuracy <= 50) return "le_50m";
  if (accuracy <= 100) return "le_100m";
  if (accuracy <= 500) return "le_500m";
  if (accuracy <= 1000) return "le_1km";
  return "gt_1km";
}

void Sensor::tell_reader(rt::SteadyTime now) {
  std::shared_ptr<location::LocationReader> reader;
  {
    std::lock_guard lock(reader_mutex_);
    reader = reader_;
  }
  if (!reader) return;
  auto within = [now](const std::optional<rt::SteadyTime>& at, std::chrono::seconds window) {
    if (!at) return false;
    const auto elapsed = now > *at ? now - *at : rt::SteadyDuration::zero();
    return elapsed < window;
  };
  reader->set_refresh_wanted(within(asked_at_, kRefreshWindow));
  reader->set_precision_wanted(within(precise_at_, kPrecisionWindow));
}

void Sensor::daemon_asked(rt::SteadyTime now) {
  {
    std::lock_guard lock(gate_mutex_);
    asked_at_ = now;
    tell_reader(now);
  }
  wake_.notify_one();
}

void Sensor::daemon_asked_precision(bool precise, rt::SteadyTime now) {
  std::lock_guard lock(gate_mutex_);
  if (precise)
    precise_at_ = now;
  else
    precise_at_.reset();
  tell_reader(now);
}

rt::Result<Sensor::Started> Sensor::start_if_absent() {
  std::shared_ptr<location::LocationReader> reader;
  {
    std::lock_guard lock(reader_mutex_);
    if (reader_) return Started{reader_, false};
    auto made = start_reader_();
    if (!made) return std::unexpected(made.error());
    reader_ = *made;
    reader = reader_;
  }
  {
    std::lock_guard lock(gate_mutex_);
    tell_reader(clock_.now_steady());
  }
  return Started{reader, true};
}

void Sensor::retell(rt::SteadyTime now) {
  std::lock_guard lock(gate_mutex_);
  tell_reader(now);
}

asio::awaitable<void> Sensor::watch_refresh_lapse() {
  while (true) {
    std::optional<rt::SteadyTime> deadline;
    {
      std::lock_guard lock(gate_mutex_);
      if (asked_at_) deadline = *asked_at_ + kRefreshWindow;
    }
    if (deadline && *deadline > clock_.now_steady()) {
      co_await clock_.sleep_until(*deadline);
    } else {
      co_await wake_.wait(asio::use_awaitable);
    }
    retell(clock_.now_steady());
  }
}

namespace {
asio::awaitable<void> precision_lapse(std::shared_ptr<Sensor> sensor) {
  co_await sensor->clock().sleep_for(kPrecisionWindow);
  sensor->retell(sensor->clock().now_steady());
}
}  // namespace

asio::awaitable<Answer> FixService::answer_fix(bool precise) {
  namespace lg = vantrel_types::logging;
  // The span follows the call across the waits; it is entered around each step that logs.
  const auto span = lg::SpanHandle::create(lg::Level::Info, kTarget, "agent.get_fix",
                                           {{"fix.precise", precise},
                                            lg::Field::empty("fix.first_ask"),
                                            lg::Field::empty("fix.kind"),
                                            lg::Field::empty("fix.accuracy"),
                                            lg::Field::empty("fix.age_s"),
                                            lg::Field::empty("fix.attachment"),
                                            lg::Field::empty("otel.status_code"),
                                            lg::Field::empty("error.type")});
  auto& clock = sensor_->clock();
  sensor_->daemon_asked(clock.now_steady());
  if (!lapse_watch_started_.exchange(true)) {
    auto sensor = sensor_;
    tasks_.spawn("lapse-watch", [](std::shared_ptr<Sensor> s) -> asio::awaitable<void> {
      co_await s->watch_refresh_lapse();
    }(sensor));
  }
  // The precise-ask road: a precise wish lapses 90 s later unless a newer precise ask came.
  sensor_->daemon_asked_precision(precise, clock.now_steady());
  if (precise) tasks_.spawn("precise-lapse", precision_lapse(sensor_));

  Answer answer;
  auto started = sensor_->start_if_absent();
  span.record({"fix.first_ask", started.has_value() && started->started});
  if (!started) {
    const auto entered = span.enter();
    vantrel_types::telemetry::record_failure(span, "reader_start");
    VLOG_WARN(kTarget, "could not start the location reader; location conditions will keep blocking",
              {"why", started.error().message});
  } else if (!started->started) {
    answer = classify(started->reader->read());
  } else {
    {
      const auto entered = span.enter();
      VLOG_INFO(kTarget, "the daemon asked for a fix; asking the OS for a location",
                {"reader", std::string(started->reader->describe())});
    }
    const auto until = clock.now_steady() + kFirstFixWait;
    while (true) {
      answer = classify(started->reader->read());
      if (answer.kind == FixKind::Sensed || clock.now_steady() >= until) break;
      co_await clock.sleep_for(kFirstFixPoll);
    }
  }
  span.record({"fix.kind", std::string(kind_text(answer.kind))});
  span.record({"fix.attachment", std::string(claim_log_text(la::attachment_claim_of(shared_form(answer))))});
  if (answer.kind == FixKind::Sensed) {
    span.record({"fix.accuracy", std::string(accuracy_bucket(answer.accuracy))});
    span.record({"fix.age_s", whole_seconds(answer.age)});
  }
  const auto entered = span.enter();
  say_attachment(answer, clock.now_steady());
  VLOG_DEBUG(
      kTarget, "answered GetFix", {"kind", std::string(kind_text(answer.kind))},
      {"fix_age_s", whole_seconds(answer.age)}, {"os_never_attached", answer.os_never_attached},
      {"os_attached", answer.os_attached}, {"precise", precise},
      {"accuracy", std::string(accuracy_bucket(answer.kind == FixKind::Sensed ? answer.accuracy : -1))});
  co_return answer;
}

void FixService::say_attachment(const Answer& answer, rt::SteadyTime now) {
  const auto claim = la::attachment_claim_of(shared_form(answer));
  std::optional<la::AttachmentClaim> news;
  {
    std::lock_guard lock(alarms_mutex_);
    news = alarms_.note(claim, now);
  }
  if (news == la::AttachmentClaim::Attached) {
    VLOG_INFO(
        kTarget,
        "GeoClue HAS attached its delivery to this agent; delivery is live. A location condition on this "
        "machine that is still unresolved is waiting for a position, not wedged.",
        {"delivered_a_position", answer.kind == FixKind::Sensed},
        {"attachment", std::string(claim_text(claim))});
  } else if (news == la::AttachmentClaim::NeverAttached) {
    VLOG_INFO(
        kTarget,
        "GeoClue has never attached its delivery to this agent: no fix can ever be delivered to it, however "
        "long it waits. This is NOT the ordinary 'authorized, delivering, no position yet' state, and "
        "location conditions on this machine will keep blocking until it changes.");
  }
}

namespace {

// One WatchPushes call: the hub's writer sends through it, gRPC's write callbacks answer it.
class PushCall final : public push_stream::PushSink, public std::enable_shared_from_this<PushCall> {
 public:
  PushCall() : closed_(false) {
    auto [tx, rx] = rt::make_channel<bool>(1);
    write_done_tx_ = std::move(tx);
    write_done_rx_.emplace(std::move(rx));
  }

  asio::awaitable<bool> send(push_stream::OutgoingPush push) override {
    {
      std::lock_guard lock(mutex_);
      if (finished_ || !reactor_) co_return false;
      buf_.set_envelope(std::string(push.envelope.begin(), push.envelope.end()));
      buf_.set_held_for_ms(push.held_for_ms);
      reactor_->StartWrite(&buf_);
    }
    auto ok = co_await write_done_rx_->receive();
    co_return ok&&* ok;
  }
  rt::WatchReceiver<bool> closed() override { return closed_.subscribe(); }

  void finish(const grpc::Status& status) {
    grpc::ServerWriteReactor<pb::BlePush>* r;
    {
      std::lock_guard lock(mutex_);
      if (finished_ || !reactor_) return;
      finished_ = true;
      r = reactor_;
    }
    r->Finish(status);
  }

  void attach(grpc::ServerWriteReactor<pb::BlePush>* r) { reactor_ = r; }
  void write_done(bool ok) { write_done_tx_->try_send(ok); }
  void cancelled() {
    closed_.send(true);
    finish(grpc::Status::CANCELLED);
  }
  void done() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
      reactor_ = nullptr;
    }
    closed_.send(true);
    write_done_tx_->try_send(false);
  }

 private:
  std::mutex mutex_;
  grpc::ServerWriteReactor<pb::BlePush>* reactor_ = nullptr;
  bool finished_ = false;
  pb::BlePush buf_;
  rt::Watch<bool> closed_;
  std::optional<rt::ChannelSender<bool>> write_done_tx_;
  std::optional<rt::ChannelReceiver<bool>> write_done_rx_;
};

class PushReactor final : public grpc::ServerWriteReactor<pb::BlePush> {
 public:
  explicit PushReactor(std::shared_ptr<PushCall> call) : call_(std::move(call)) { call_->attach(this); }
  void OnWriteDone(bool ok) override { call_->write_done(ok); }
  void OnCancel() override { call_->cancelled(); }
  void OnDone() override {
    call_->done();
    delete this;
  }

 private:
  std::shared_ptr<PushCall> call_;
};

class FinishedPushReactor final : public grpc::ServerWriteReactor<pb::BlePush> {
 public:
  explicit FinishedPushReactor(grpc::Status status) { Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

class GrpcService final : public pb::LocationAgentService::CallbackService {
 public:
  explicit GrpcService(std::shared_ptr<FixService> service) : service_(std::move(service)) {}

  grpc::ServerUnaryReactor* GetFix(grpc::CallbackServerContext* ctx, const pb::GetFixRequest* request,
                                   pb::GetFixResponse* response) override {
    auto* reactor = ctx->DefaultReactor();
    service_->tasks().spawn("get-fix", get_fix(service_, request->precise(), response, reactor));
    return reactor;
  }

  grpc::ServerUnaryReactor* SetBeacon(grpc::CallbackServerContext* ctx, const pb::SetBeaconRequest* request,
                                      pb::SetBeaconResponse* response) override {
    auto* reactor = ctx->DefaultReactor();
    if (!service_->beacon()) {
      reactor->Finish(
          grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "this agent was built without a BLE beacon channel"));
      return reactor;
    }
    const auto& id = request->service_uuid();
    const auto& demand = request->precision_demand();
    const auto answer = service_->beacon()->set_beacon(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()),
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(demand.data()), demand.size()),
        request->valid_for_seconds(), service_->sensor().clock().now_steady());
    response->set_advertising(answer.advertising);
    response->set_not_advertising_reason(answer.reason);
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  grpc::ServerWriteReactor<pb::BlePush>* WatchPushes(grpc::CallbackServerContext*,
                                                     const pb::WatchPushesRequest*) override {
    if (!service_->pushes())
      return new FinishedPushReactor(
          grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "this agent was built without a BLE push hub"));
    auto call = std::make_shared<PushCall>();
    auto* reactor = new PushReactor(call);
    reactor->StartSendInitialMetadata();
    service_->tasks().spawn("push-stream", write(service_, call));
    return reactor;
  }

 private:
  static asio::awaitable<void> get_fix(std::shared_ptr<FixService> service, bool precise,
                                       pb::GetFixResponse* response, grpc::ServerUnaryReactor* reactor) {
    const Answer a = co_await service->answer_fix(precise);
    response->set_kind(static_cast<pb::FixKind>(a.kind));
    response->set_latitude(a.latitude);
    response->set_longitude(a.longitude);
    response->set_accuracy_meters(a.accuracy);
    response->set_fix_age_seconds(static_cast<std::uint32_t>(
        std::min<std::uint64_t>(whole_seconds(a.age), std::numeric_limits<std::uint32_t>::max())));
    response->set_agent_version(service->version());
    response->set_os_never_attached(a.os_never_attached);
    response->set_os_attached(a.os_attached);
    reactor->Finish(grpc::Status::OK);
  }

  static asio::awaitable<void> write(std::shared_ptr<FixService> service, std::shared_ptr<PushCall> call) {
    co_await service->pushes()->write_until_closed(call, service->sensor().clock());
    call->finish(grpc::Status::OK);
  }

  std::shared_ptr<FixService> service_;
};

}  // namespace

std::unique_ptr<grpc::Service> make_grpc_service(std::shared_ptr<FixService> service) {
  return std::make_unique<GrpcService>(std::move(service));
}

}  // namespace vantrel_location_agent::fix_service
