#include "bridge/core/session.h"

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <netinet/tcp.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <mutex>

#include "bridge/core/token.h"
#include "bridge/frames/codec.h"
#include "browser_bridge.grpc.pb.h"
#include "platform/paths/paths.h"
#include "shared/daemon_shared/addon_health.h"
#include "shared/daemon_shared/daemon_ipc.h"
#include "shared/daemon_shared/grpc_status_text.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/dispatch.h"
#include "shared/types/telemetry/grpc_trace.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/telemetry.h"

namespace vantrel_browser_bridge_core::session {

namespace {
constexpr std::string_view kTarget = "vantrel_browser_bridge_core::session";
namespace pb = ::vantrel::browser_bridge::v1;
namespace codec = vantrel_bridge_frames::codec;
namespace ah = vantrel_daemon_shared::addon_health;

std::atomic<std::uint64_t> g_session_seq{1};

// Every event of a session says which way it concerns ("a2d": extension to daemon, "d2a": back),
// what kind of event it is and which session it belongs to.
#define BRIDGE_LOG(LEVEL, MESSAGE, DIRECTION, EVENT, ...)                                             \
  VLOG_##LEVEL(kTarget, MESSAGE, {"subsystem", "bridge"}, {"direction", DIRECTION}, {"event", EVENT}, \
               {"session_id", id_} __VA_OPT__(, ) __VA_ARGS__)

const std::optional<std::string>& host_install_id() {
  static const std::optional<std::string> id = ah::host_browser_install();
  return id;
}

struct SendJson {
  std::string text;
  // The span current where the owner handed the frame over: the frame's outcome is recorded on it
  // and the daemon continues its trace.
  vantrel_types::logging::SpanHandle span;
};
struct ReplaySnapshot {};
struct ClearSnapshot {};
struct Shutdown {};
struct Opened {
  std::uint64_t gen;
};
struct Inbound {
  std::uint64_t gen;
  pb::ServerEvent event;
};
struct InboundEnd {
  std::uint64_t gen;
  grpc::Status status;
};
struct WriteDone {
  std::uint64_t gen;
  bool ok;
};
struct DelayDone {
  std::uint64_t gen;
};
using Item = std::variant<SendJson, ReplaySnapshot, ClearSnapshot, Shutdown, Opened, Inbound, InboundEnd,
                          WriteDone, DelayDone>;

// A status as a person reads it: the code's words, then the message when there is one.
std::string status_error(const grpc::Status& status) {
  std::string out(
      vantrel_daemon_shared::grpc_status_text::code_description(static_cast<int>(status.error_code())));
  if (!status.error_message().empty()) out.append(": ").append(status.error_message());
  return out;
}

// The extension's frame as an event, with this process's browser install stamped on the hello and
// the heartbeat (Safari reports no install).
std::optional<pb::ClientEvent> outbound_event(std::string_view text) {
  auto e = codec::client_event_from_json(text);
  if (!e) return std::nullopt;
  auto stamp = [](auto* m) {
    if (ah::normalize_browser_key(m->browser_key()) == "safari") {
      m->clear_install_id();
    } else if (const auto& id = host_install_id()) {
      m->set_install_id(*id);
    }
  };
  if (e->has_sync()) stamp(e->mutable_sync());
  if (e->has_active_browser_url()) stamp(e->mutable_active_browser_url());
  return e;
}

// gRPC's reactor for one Channel call; everything it hears goes into the session's queue. The
// connection and the reactor itself (until OnDone) share it; writes are started under the link's
// mutex only while the call is not done.
class Reactor;
struct Link {
  std::mutex mutex;
  bool done = false;
};

class Reactor final : public grpc::ClientBidiReactor<pb::ClientEvent, pb::ServerEvent> {
 public:
  Reactor(std::uint64_t gen, vantrel_runtime::ChannelSender<Item> items, std::shared_ptr<Link> link)
      : gen_(gen), items_(std::move(items)), link_(std::move(link)) {}

  void begin(pb::BrowserBridge::Stub& stub, std::shared_ptr<Reactor> self) {
    self_ = std::move(self);
    stub.async()->Channel(&context, this);
    StartRead(&read_buf_);
    StartCall();
  }
  // REQUIRES: the link's mutex is held and the call is not done.
  void write(pb::ClientEvent e) {
    write_buf_ = std::move(e);
    StartWrite(&write_buf_);
  }

  void OnReadInitialMetadataDone(bool ok) override {
    if (ok) items_.try_send(Opened{gen_});
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    items_.try_send(Inbound{gen_, std::move(read_buf_)});
    read_buf_.Clear();
    StartRead(&read_buf_);
  }
  void OnWriteDone(bool ok) override { items_.try_send(WriteDone{gen_, ok}); }
  void OnDone(const grpc::Status& status) override {
    {
      std::lock_guard lock(link_->mutex);
      link_->done = true;
    }
    items_.try_send(InboundEnd{gen_, status});
    self_.reset();  // the connection may hold the last reference, or this was it
  }

  grpc::ClientContext context;

 private:
  std::uint64_t gen_;
  vantrel_runtime::ChannelSender<Item> items_;
  std::shared_ptr<Link> link_;
  pb::ServerEvent read_buf_;
  pb::ClientEvent write_buf_;
  std::shared_ptr<Reactor> self_;
};

struct Connection {
  Connection() = default;
  Connection(Connection&&) = default;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::BrowserBridge::Stub> stub;
  std::shared_ptr<Link> link = std::make_shared<Link>();
  std::shared_ptr<Reactor> reactor;
  std::uint64_t gen = 0;

  // Starts a write; false when the call is already done (no completion will come).
  bool write(pb::ClientEvent e) {
    std::lock_guard lock(link->mutex);
    if (link->done) return false;
    reactor->write(std::move(e));
    return true;
  }
  // Cancelling takes no lock: gRPC may finish the call on this thread, and our reference keeps the
  // reactor (and its context) alive through that.
  ~Connection() {
    if (reactor) reactor->context.TryCancel();
  }
};

// gRPC 1.51 runs client callbacks on one process-wide completion queue that it tears down when the
// last channel using it goes and builds anew for the next one, and its worker threads race with that
// teardown (a reconnecting client hits it: every attempt drops one channel and makes another). One
// channel that has made a callback call and lives as long as the process keeps that queue up.
void keep_callback_queue_alive() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct Keeper final : grpc::ClientBidiReactor<pb::ClientEvent, pb::ServerEvent> {
      grpc::ClientContext context;
      void OnDone(const grpc::Status&) override {}
    };
    static auto* channel = new std::shared_ptr<grpc::Channel>(
        grpc::CreateChannel("unix:/nonexistent/vantrel-callback-queue", grpc::InsecureChannelCredentials()));
    static auto* stub = pb::BrowserBridge::NewStub(*channel).release();
    static auto* keeper = new Keeper();
    stub->async()->Channel(&keeper->context, keeper);
    keeper->StartCall();
  });
}

grpc::ChannelArguments channel_args() {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  args.SetMaxSendMessageSize(64 * 1024 * 1024);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  return args;
}

// "http://host:port" (or https): the host and port, or none when it does not parse.
std::optional<std::pair<std::string, std::string>> parse_endpoint(std::string_view endpoint) {
  std::string_view rest;
  if (endpoint.starts_with("http://"))
    rest = endpoint.substr(7);
  else if (endpoint.starts_with("https://"))
    rest = endpoint.substr(8);
  else
    return std::nullopt;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  if (rest.empty() || rest.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  std::string host, port;
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    port = rest.empty() ? "80" : std::string(rest.substr(1));
  } else {
    auto colon = rest.rfind(':');
    host = std::string(rest.substr(0, colon));
    port = colon == std::string_view::npos ? "80" : std::string(rest.substr(colon + 1));
  }
  if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::pair{host, port};
}

class SessionTask {
 public:
  SessionTask(BridgeConfig config, std::shared_ptr<BridgeDelegate> delegate,
              std::shared_ptr<SessionShared> shared, vantrel_runtime::ChannelReceiver<Item> items,
              vantrel_runtime::ChannelSender<Item> feed, vantrel_runtime::Clock& clock)
      : config_(std::move(config)),
        delegate_(std::move(delegate)),
        shared_(std::move(shared)),
        items_(std::move(items)),
        feed_(std::move(feed)),
        clock_(clock) {}

  asio::awaitable<void> session_main();

 private:
  enum class Attempt { Connected, Retry, Fatal };
  enum class Ended { Shutdown, Lost };

  asio::awaitable<std::optional<Item>> next();
  asio::awaitable<Attempt> open_stream();
  asio::awaitable<Ended> run_stream();
  asio::awaitable<bool> write(pb::ClientEvent e);
  // One frame of the extension towards the daemon; false when the stream is gone.
  asio::awaitable<bool> send_frame(SendJson frame);
  // Keeps the frames of a delivery that carries rules, for a replay.
  void cache_rules_delivery(const pb::ServerEvent& e);
  void on_inbound(pb::ServerEvent& e, bool& lost_pending_pong);
  void replay();
  void set_disconnected();
  // Serves commands during the reconnect delay; false on shutdown.
  asio::awaitable<bool> wait_delay(std::chrono::milliseconds delay);

  BridgeConfig config_;
  std::shared_ptr<BridgeDelegate> delegate_;
  std::shared_ptr<SessionShared> shared_;
  vantrel_runtime::ChannelReceiver<Item> items_;
  vantrel_runtime::ChannelSender<Item> feed_;
  vantrel_runtime::Clock& clock_;
  std::deque<Item> deferred_;
  std::optional<Connection> conn_;
  std::uint64_t gen_ = 0;
  std::uint64_t id_ = 0;
  std::uint32_t attempt_ = 0;

  std::vector<std::string> replay_frames_;
  std::optional<pb::Sync> sync_hello_;
  std::uint64_t replay_epoch_ = 0;
  std::uint64_t daemon_instance_id_ = 0;
};

}  // namespace

struct SessionShared {
  std::optional<vantrel_runtime::ChannelSender<Item>> commands;
  std::atomic<bool> connected{false};
  std::atomic<bool> finished{false};
  // Bytes of SendJson texts pushed and not yet taken by the task.
  std::atomic<std::size_t> queued_bytes{0};
  std::mutex mutex;

  void push(Item item) {
    const std::size_t bytes =
        std::holds_alternative<SendJson>(item) ? std::get<SendJson>(item).text.size() : 0;
    queued_bytes.fetch_add(bytes);
    std::lock_guard lock(mutex);
    if (!commands || commands->try_send(std::move(item)) != vantrel_runtime::TrySendResult::Sent)
      queued_bytes.fetch_sub(bytes);
  }
};

namespace {

asio::awaitable<std::optional<Item>> SessionTask::next() {
  std::optional<Item> i;
  if (!deferred_.empty()) {
    i = std::move(deferred_.front());
    deferred_.pop_front();
  } else {
    i = co_await items_.receive();
  }
  if (i)
    if (const auto* s = std::get_if<SendJson>(&*i)) shared_->queued_bytes.fetch_sub(s->text.size());
  co_return i;
}

void SessionTask::set_disconnected() {
  if (shared_->connected.exchange(false)) {
    delegate_->on_connection_state(false);
    attempt_ = 1;
  } else if (attempt_ != UINT32_MAX) {
    ++attempt_;
  }
}

void SessionTask::replay() {
  BRIDGE_LOG(DEBUG, "replaying cached rules snapshot to delegate", "d2a", "epoch_replay",
             {"epoch", replay_epoch_}, {"frame_count", replay_frames_.size()});
  for (const auto& f : replay_frames_) delegate_->on_frame_json(f);
}

asio::awaitable<SessionTask::Attempt> SessionTask::open_stream() {
  // One span per attempt, ended with it: how it connected, or why it did not.
  namespace logging = vantrel_types::logging;
  const auto span = logging::SpanHandle::create(logging::Level::Info, kTarget, "bridge.connect",
                                                {{"otel.kind", "client"},
                                                 {"bridge.session_id", id_},
                                                 logging::Field::empty("otel.status_code"),
                                                 logging::Field::empty("otel.status_description"),
                                                 logging::Field::empty("bridge.transport"),
                                                 logging::Field::empty("trace_id")});
  const auto connect_failed = [&span](std::string_view message) {
    auto entered = span.enter();
    session::connect_failed(message);
  };
  auto endpoint = parse_endpoint(config_.endpoint);
  if (!endpoint) {
    BRIDGE_LOG(ERROR, "bad bridge endpoint", "a2d", "transport_error", {"endpoint", config_.endpoint},
               {"error", "the endpoint is not an http URL with a host and port"});
    connect_failed("bad bridge endpoint");
    co_return Attempt::Fatal;
  }
  std::shared_ptr<grpc::Channel> channel;
  if (auto uds = config_.usable_uds()) {
    auto fd = vantrel_daemon_shared::daemon_ipc::connect_checked(*uds);
    if (fd) {
      channel =
          grpc::CreateCustomInsecureChannelFromFd("unix:" + uds->string(), fd->release(), channel_args());
      span.record({"bridge.transport", "uds"});
      BRIDGE_LOG(DEBUG, "bridge connected over unix socket", "a2d", "session_open");
    } else {
      BRIDGE_LOG(DEBUG, "unix socket connect failed; falling back to TCP", "a2d", "transport_error",
                 {"error", fd.error().message});
    }
  }
  if (!channel) {
    span.record({"bridge.transport", "tcp"});
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    std::error_code ec;
    auto results = resolver.resolve(endpoint->first, endpoint->second, ec);
    std::optional<asio::ip::tcp::socket> connected;
    std::string error = ec ? ec.message() : "no address";
    for (const auto& r : results) {
      asio::ip::tcp::socket sock(executor);
      asio::steady_timer timer(executor, kConnectTimeout);
      using namespace asio::experimental::awaitable_operators;
      auto which =
          co_await (sock.async_connect(r.endpoint(), asio::experimental::as_tuple(asio::use_awaitable)) ||
                    timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
      if (which.index() == 0 && !std::get<0>(std::get<0>(which))) {
        connected = std::move(sock);
        break;
      }
      error = which.index() == 0 ? std::get<0>(std::get<0>(which)).message() : "connect timed out";
    }
    if (!connected) {
      BRIDGE_LOG(DEBUG, "bridge connect failed; will retry", "a2d", "transport_error", {"error", error});
      connect_failed("bridge connect failed: " + error);
      co_return Attempt::Retry;
    }
    // Whoever listens on the port hears the token and the URLs: before anything is sent, the
    // listener must be this user's (or root's), as the Unix socket's peer must be.
    if (auto peer = vantrel_daemon_shared::daemon_ipc::check_loopback_tcp_peer(connected->native_handle());
        !peer) {
      BRIDGE_LOG(WARN, "bridge TCP peer is not this user's daemon; not connecting", "a2d", "auth",
                 {"error", peer.error().message});
      connect_failed("bridge TCP peer is not this user's daemon: " + peer.error().message);
      co_return Attempt::Retry;
    }
    connected->set_option(asio::ip::tcp::no_delay(true));
    channel = grpc::CreateCustomInsecureChannelFromFd(endpoint->first + ":" + endpoint->second,
                                                      connected->release(), channel_args());
  }

  Connection conn;
  conn.gen = ++gen_;
  conn.channel = channel;
  conn.stub = pb::BrowserBridge::NewStub(channel);
  auto reactor = std::make_shared<Reactor>(conn.gen, feed_, conn.link);
  conn.reactor = reactor;
  {
    // The attempt's trace goes with the call; the span keeps the trace id it sent.
    auto entered = span.enter();
    vantrel_types::telemetry::grpc::outbound_headers([&](std::string_view key, std::string_view value) {
      if (!vantrel_types::telemetry::grpc::is_writable_header_value(value)) return;
      if (key == "trace_id") span.record({"trace_id", value});
      reactor->context.AddMetadata(std::string(key), std::string(value));
    });
  }
  if (auto token = config_.token.current()) {
    if (token::metadata_safe(*token)) {
      reactor->context.AddMetadata(std::string(token::kTokenMetadataKey), *token);
      BRIDGE_LOG(TRACE, "attached bridge token metadata", "a2d", "auth");
    } else {
      BRIDGE_LOG(WARN, "token not metadata-safe; sending none", "a2d", "auth");
    }
  }
  reactor->begin(*conn.stub, reactor);
  const auto gen = conn.gen;
  conn_.emplace(std::move(conn));
  // Until the daemon admits (response headers) or refuses the call, commands wait their turn.
  while (true) {
    auto item = co_await items_.receive();
    if (!item) co_return Attempt::Fatal;
    if (auto* o = std::get_if<Opened>(&*item); o && o->gen == gen) co_return Attempt::Connected;
    if (auto* end = std::get_if<InboundEnd>(&*item); end && end->gen == gen) {
      BRIDGE_LOG(WARN, "bridge channel rejected", "a2d", "transport_error",
                 {"error", status_error(end->status)}, {"code", static_cast<int>(end->status.error_code())});
      connect_failed("bridge channel rejected: " +
                     std::string(vantrel_daemon_shared::grpc_status_text::code_description(
                         static_cast<int>(end->status.error_code()))));
      conn_.reset();
      co_return Attempt::Retry;
    }
    if (std::holds_alternative<SendJson>(*item) || std::holds_alternative<ReplaySnapshot>(*item) ||
        std::holds_alternative<ClearSnapshot>(*item) || std::holds_alternative<Shutdown>(*item)) {
      deferred_.push_back(std::move(*item));
    }
  }
}

asio::awaitable<bool> SessionTask::write(pb::ClientEvent e) {
  const auto gen = conn_->gen;
  if (!conn_->write(std::move(e))) co_return false;
  while (true) {
    auto item = co_await items_.receive();
    if (!item) co_return false;
    if (auto* w = std::get_if<WriteDone>(&*item); w && w->gen == gen) co_return w->ok;
    if (auto* end = std::get_if<InboundEnd>(&*item); end && end->gen == gen) {
      deferred_.push_back(std::move(*item));
      co_return false;
    }
    deferred_.push_back(std::move(*item));
  }
}

void SessionTask::on_inbound(pb::ServerEvent& e, bool& pong_due) {
  std::string_view kind = codec::event_kind(e);
  if (e.has_ping()) {
    pong_due = true;
    return;
  }
  std::uint64_t instance = 0;
  if (e.has_sync_ack()) instance = e.sync_ack().instance_id();
  if (e.has_rules()) instance = e.rules().instance_id();
  if (e.has_check_url_decision()) instance = e.check_url_decision().instance_id();
  if (e.has_daemon_heartbeat()) instance = e.daemon_heartbeat().instance_id();
  if (instance != 0) daemon_instance_id_ = instance;
  cache_rules_delivery(e);
  auto frames = codec::server_event_to_json_frames(e, config_.max_frame_bytes);
  for (auto& f : frames) delegate_->on_frame_json(std::move(f));
  BRIDGE_LOG(DEBUG, "delivered daemon frame to extension", "d2a", "frame_recv", {"frame_kind", kind},
             {"frame_count", frames.size()});
}

void SessionTask::cache_rules_delivery(const pb::ServerEvent& e) {
  const pb::BrowserRules* rules = nullptr;
  std::uint64_t epoch = 0;
  std::string_view remaps;
  const pb::MergedSettings* merged = nullptr;
  if (e.has_sync_ack() && e.sync_ack().has_rules()) {
    const auto& a = e.sync_ack();
    rules = &a.rules(), epoch = a.epoch(), remaps = a.url_remaps_json(),
    merged = a.has_merged() ? &a.merged() : nullptr;
  } else if (e.has_rules() && e.rules().has_rules()) {
    const auto& s = e.rules();
    rules = &s.rules(), epoch = s.epoch(), remaps = s.url_remaps_json(),
    merged = s.has_merged() ? &s.merged() : nullptr;
  } else if (e.has_check_url_decision() && e.check_url_decision().has_rules()) {
    const auto& d = e.check_url_decision();
    rules = &d.rules(), epoch = d.epoch(), remaps = d.url_remaps_json(),
    merged = d.has_merged() ? &d.merged() : nullptr;
  }
  if (rules) {
    replay_epoch_ = epoch;
    replay_frames_ = codec::rules_replay_frames(epoch, daemon_instance_id_, *rules, remaps, merged,
                                                config_.max_frame_bytes);
    BRIDGE_LOG(TRACE, "cached rules delivery for replay", "d2a", "epoch_replay", {"epoch", epoch},
               {"frame_count", replay_frames_.size()}, {"rule_count", rules->domain_literals_size()});
  }
}

asio::awaitable<bool> SessionTask::send_frame(SendJson frame) {
  std::optional<pb::ClientEvent> e;
  {
    auto entered = frame.span.enter();
    e = outbound_event(frame.text);
    if (!e) {
      frame_outcome(frame.span, "unparseable");
      vantrel_types::telemetry::record_failure(frame.span, "unparseable");
      BRIDGE_LOG(WARN, "dropping unparseable outbound frame", "a2d", "protocol_error",
                 {"frame_bytes", frame.text.size()});
      co_return true;
    }
    if (e->has_sync()) sync_hello_ = e->sync();
    e->set_traceparent(vantrel_types::telemetry::current_traceparent().value_or(""));
  }
  const std::string_view kind = codec::event_kind(*e);
  if (!co_await write(std::move(*e))) {
    frame_outcome(frame.span, "closed");
    vantrel_types::telemetry::record_failure(frame.span, "disconnected");
    co_return false;
  }
  frame_outcome(frame.span, "sent");
  BRIDGE_LOG(DEBUG, "forwarded extension frame to daemon", "a2d", "frame_send", {"frame_kind", kind},
             {"frame_bytes", frame.text.size()});
  co_return true;
}

asio::awaitable<SessionTask::Ended> SessionTask::run_stream() {
  shared_->connected.store(true);
  delegate_->on_connection_state(true);
  BRIDGE_LOG(INFO, "bridge connected", "a2d", "session_open", {"endpoint", config_.endpoint});
  const auto gen = conn_->gen;
  if (sync_hello_) {
    pb::ClientEvent hello;
    *hello.mutable_sync() = *sync_hello_;
    if (daemon_instance_id_ != 0) {
      hello.mutable_sync()->set_known_epoch(replay_epoch_);
      hello.mutable_sync()->set_known_instance_id(daemon_instance_id_);
    }
    auto known = hello.sync().known_epoch();
    if (!co_await write(std::move(hello))) co_return Ended::Lost;
    BRIDGE_LOG(INFO, "replayed sync hello on (re)connect", "a2d", "handshake", {"known_epoch", known},
               {"frame_kind", "sync"});
  }
  while (true) {
    auto item = co_await next();
    if (!item) co_return Ended::Shutdown;
    if (auto* s = std::get_if<SendJson>(&*item)) {
      if (!co_await send_frame(std::move(*s))) co_return Ended::Lost;
    } else if (std::holds_alternative<ReplaySnapshot>(*item)) {
      replay();
    } else if (std::holds_alternative<ClearSnapshot>(*item)) {
      replay_frames_.clear();
      replay_epoch_ = 0;
    } else if (std::holds_alternative<Shutdown>(*item)) {
      co_return Ended::Shutdown;
    } else if (auto* in = std::get_if<Inbound>(&*item)) {
      if (in->gen != gen) continue;
      bool pong_due = false;
      std::uint64_t nonce = in->event.has_ping() ? in->event.ping().nonce() : 0;
      on_inbound(in->event, pong_due);
      if (pong_due) {
        pb::ClientEvent pong;
        pong.mutable_pong()->set_nonce(nonce);
        if (!co_await write(std::move(pong))) co_return Ended::Lost;
        BRIDGE_LOG(DEBUG, "auto-answered daemon ping", "a2d", "heartbeat", {"frame_kind", "pong"});
      }
    } else if (auto* end = std::get_if<InboundEnd>(&*item)) {
      if (end->gen != gen) continue;
      if (end->status.ok()) {
        BRIDGE_LOG(DEBUG, "daemon closed the inbound stream", "d2a", "transport_error");
      } else {
        BRIDGE_LOG(WARN, "inbound stream error", "d2a", "transport_error",
                   {"error", status_error(end->status)});
      }
      co_return Ended::Lost;
    }
  }
}

asio::awaitable<bool> SessionTask::wait_delay(std::chrono::milliseconds delay) {
  const auto gen = ++gen_;
  auto feed = feed_;
  auto& clock = clock_;
  auto sleeper = [](vantrel_runtime::Clock& c, std::chrono::milliseconds d,
                    vantrel_runtime::ChannelSender<Item> f, std::uint64_t g) -> asio::awaitable<void> {
    co_await c.sleep_for(d);
    f.try_send(DelayDone{g});
  };
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, sleeper(clock, delay, std::move(feed), gen), asio::detached);
  while (true) {
    auto item = co_await next();
    if (!item) co_return false;
    if (auto* d = std::get_if<DelayDone>(&*item)) {
      if (d->gen == gen) co_return true;
    } else if (auto* s = std::get_if<SendJson>(&*item)) {
      // Only the hello outlives the gap: it goes out on the next connection. Anything else is lost.
      auto e = outbound_event(s->text);
      if (!e) {
        frame_outcome(s->span, "unparseable");
        vantrel_types::telemetry::record_failure(s->span, "unparseable");
      } else if (e->has_sync()) {
        sync_hello_ = e->sync();
        frame_outcome(s->span, "remembered");
      } else {
        frame_outcome(s->span, "dropped");
      }
    } else if (std::holds_alternative<ReplaySnapshot>(*item)) {
      replay();
    } else if (std::holds_alternative<ClearSnapshot>(*item)) {
      replay_frames_.clear();
      replay_epoch_ = 0;
    } else if (std::holds_alternative<Shutdown>(*item)) {
      co_return false;
    }
  }
}

asio::awaitable<void> SessionTask::session_main() {
  keep_callback_queue_alive();
  id_ = g_session_seq.fetch_add(1);
  BRIDGE_LOG(INFO, "bridge client session starting", "a2d", "session_open", {"endpoint", config_.endpoint});
  while (true) {
    auto attempt = co_await open_stream();
    if (attempt == Attempt::Fatal) break;
    if (attempt == Attempt::Connected) {
      auto ended = co_await run_stream();
      conn_.reset();
      if (ended == Ended::Shutdown) break;
    }
    conn_.reset();
    set_disconnected();
    auto delay = reconnect_delay(attempt_);
    BRIDGE_LOG(INFO, "scheduling bridge reconnect", "a2d", "reconnect", {"attempt", attempt_},
               {"delay_ms", static_cast<std::int64_t>(delay.count())});
    if (!co_await wait_delay(delay)) break;
  }
  conn_.reset();
  if (shared_->connected.exchange(false)) delegate_->on_connection_state(false);
  BRIDGE_LOG(INFO, "bridge client session shut down", "a2d", "session_close");
  {
    std::lock_guard lock(shared_->mutex);
    shared_->commands.reset();
  }
  items_.close();
  delegate_.reset();
  shared_->finished.store(true);
}

}  // namespace

void frame_outcome(const vantrel_types::logging::SpanHandle& span, std::string_view outcome) {
  if (span.is_enabled() && span.data()->declares("outcome")) span.record({"outcome", outcome});
}

void connect_failed(std::string_view message) {
  const auto span = vantrel_types::logging::SpanHandle::current();
  if (!span.is_enabled()) return;
  if (span.data()->declares("otel.status_code")) span.record({"otel.status_code", "ERROR"});
  if (span.data()->declares("otel.status_description")) span.record({"otel.status_description", message});
}

std::optional<std::string> BridgeToken::current() const {
  if (auto* g = std::get_if<Given>(&value)) return g->text;
  if (auto* r = std::get_if<ReadEachConnect>(&value)) return r->provider ? r->provider() : std::nullopt;
  return std::nullopt;
}

std::string BridgeToken::debug_text() const {
  if (std::holds_alternative<Given>(value)) return "Given(..)";
  if (std::holds_alternative<Absent>(value)) return "Absent";
  return "ReadEachConnect";
}

std::string bridge_endpoint_from_env() {
  const char* raw = std::getenv("VANTREL_BROWSER_BRIDGE_ADDR");
  if (!raw || !*raw || !vantrel_runtime::is_valid_utf8(raw)) return std::string(kDefaultEndpoint);
  std::string_view v(raw);
  if ((v.size() >= 7 && v.starts_with("http://")) || (v.size() >= 8 && v.starts_with("https://")))
    return std::string(v);
  return "http://" + std::string(v);
}

BridgeConfig BridgeConfig::from_env() {
  BridgeConfig c;
  c.endpoint = bridge_endpoint_from_env();
  c.token.value = BridgeToken::ReadEachConnect{[] { return token::load_bridge_token(); }};
  const char* raw = std::getenv("VANTREL_BROWSER_BRIDGE_ADDR");
  bool explicit_addr =
      raw && vantrel_runtime::is_valid_utf8(raw) && !vantrel_runtime::trim_white_space(raw).empty();
  if (!explicit_addr) {
    c.uds =
        vantrel_platform::paths::process_paths().socket_path(vantrel_platform::paths::Socket::BrowserBridge);
  }
  c.max_frame_bytes = kMaxFrameBytes;
  return c;
}

std::optional<fs::path> BridgeConfig::usable_uds() const {
  if (!uds) return std::nullopt;
  struct stat st {};
  if (::stat(uds->c_str(), &st) != 0) return std::nullopt;
  return uds;
}

std::chrono::milliseconds reconnect_delay(std::uint32_t attempt) {
  std::uint64_t ms = 20ull << std::min<std::uint32_t>(attempt, 9);
  return std::chrono::milliseconds(std::min<std::uint64_t>(ms, 2500));
}

BridgeSession BridgeSession::start(asio::any_io_executor executor, BridgeConfig config,
                                   std::shared_ptr<BridgeDelegate> delegate, vantrel_runtime::Clock* clock) {
  static vantrel_runtime::SystemClock system_clock;
  auto shared = std::make_shared<SessionShared>();
  auto [tx, rx] = vantrel_runtime::make_channel<Item>(std::numeric_limits<std::size_t>::max() / 2);
  shared->commands = tx;
  auto task = std::make_shared<SessionTask>(std::move(config), std::move(delegate), shared, std::move(rx), tx,
                                            clock ? *clock : system_clock);
  auto body = [](std::shared_ptr<SessionTask> t) -> asio::awaitable<void> { co_await t->session_main(); };
  asio::co_spawn(executor, body(std::move(task)), asio::detached);
  return BridgeSession(std::move(shared));
}

BridgeSession::~BridgeSession() {
  if (shared_) shutdown();
}
void BridgeSession::send_json(std::string_view frame) {
  shared_->push(SendJson{std::string(frame), vantrel_types::logging::SpanHandle::current()});
}
void BridgeSession::replay_snapshot() {
  shared_->push(ReplaySnapshot{});
}
void BridgeSession::clear_snapshot() {
  shared_->push(ClearSnapshot{});
}
void BridgeSession::shutdown() {
  shared_->push(Shutdown{});
}
bool BridgeSession::connected() const {
  return shared_->connected.load();
}
bool BridgeSession::finished() const {
  return shared_->finished.load();
}
std::size_t BridgeSession::queued_bytes() const {
  return shared_->queued_bytes.load();
}

}  // namespace vantrel_browser_bridge_core::session
