#include "daemon/browser_bridge/service.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstdlib>
#include <mutex>

#include "bridge/core/token.h"
#include "browser_bridge.grpc.pb.h"
#include "daemon/browser_bridge/session.h"
#include "daemon/server/request_watch.h"
#include "shared/daemon_shared/daemon_ipc.h"
#include "shared/daemon_shared/grpc_unix.h"
#include "shared/daemon_shared/os_error.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/grpc_trace.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/otel.h"

namespace vantrel_daemon_browser_bridge::service {

namespace {
constexpr std::string_view kTarget = "vantrel_daemon_browser_bridge::service";
namespace pb = ::vantrel::browser_bridge::v1;
constexpr auto kStopWait = std::chrono::seconds(2);
namespace tk = vantrel_browser_bridge_core::token;
using session::SessionItem;
using vantrel_runtime::ChannelReceiver;
using vantrel_runtime::ChannelSender;
namespace rw = vantrel_daemon_server::request_watch;

std::atomic<std::uint64_t> g_session_seq{1};

vantrel_runtime::BroadcastSender<std::string>& settings_requests() {
  static vantrel_runtime::BroadcastSender<std::string> requests(8);
  return requests;
}

// Splits "host:port" / "[v6]:port"; none when it is not of that shape.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view v) {
  if (v.starts_with("[")) {
    auto close = v.find(']');
    if (close == std::string_view::npos || close + 1 >= v.size() || v[close + 1] != ':') return std::nullopt;
    return std::pair{std::string(v.substr(1, close - 1)), std::string(v.substr(close + 2))};
  }
  auto colon = v.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || v.substr(0, colon).find(':') != std::string_view::npos)
    return std::nullopt;
  return std::pair{std::string(v.substr(0, colon)), std::string(v.substr(colon + 1))};
}

bool is_loopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

struct AddrList {
  addrinfo* head = nullptr;
  ~AddrList() {
    if (head) ::freeaddrinfo(head);
  }
};

bool resolve(const std::string& host, const std::string& port, AddrList& out) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  return ::getaddrinfo(host.c_str(), port.c_str(), &hints, &out.head) == 0 && out.head;
}

// The state one Channel call shares between gRPC's callbacks and the runtime's tasks. gRPC calls
// the reactor on its own threads; the tasks touch the reactor only under `mutex` and before
// `finished`, after which gRPC may delete it.
struct CallState {
  std::mutex mutex;
  grpc::ServerBidiReactor<pb::ClientEvent, pb::ServerEvent>* reactor = nullptr;
  bool finished = false;
  pb::ClientEvent read_buf;
  pb::ServerEvent write_buf;
  std::optional<ChannelSender<SessionItem>> items;
  std::optional<ChannelSender<bool>> write_done;

  // Ends the call with `status` unless it has ended already. Finish is called without the lock:
  // gRPC may run OnDone at once on this thread, and OnDone takes the lock. Once `finished` is set
  // nobody else touches the reactor, and it lives until OnDone, which needs this Finish.
  void finish(const grpc::Status& status) {
    grpc::ServerBidiReactor<pb::ClientEvent, pb::ServerEvent>* r;
    {
      std::lock_guard lock(mutex);
      if (finished || !reactor) return;
      finished = true;
      r = reactor;
    }
    r->Finish(status);
  }
  // False when the call has ended, so no read will complete any more.
  bool start_read() {
    std::lock_guard lock(mutex);
    if (finished || !reactor) return false;
    reactor->StartRead(&read_buf);
    return true;
  }
};

class ChannelReactor final : public grpc::ServerBidiReactor<pb::ClientEvent, pb::ServerEvent> {
 public:
  ChannelReactor(std::shared_ptr<CallState> state, vantrel_runtime::TaskSet& tasks)
      : state_(std::move(state)), tasks_(tasks) {
    state_->reactor = this;
  }

  // The session learns of every event and of the stream's end from here. The sender is taken now:
  // OnDone, which may run before the task does, lets go of the call's own.
  void OnReadDone(bool ok) override {
    std::optional<pb::ClientEvent> event;
    if (ok) event = std::move(state_->read_buf);
    std::optional<ChannelSender<SessionItem>> items;
    {
      std::lock_guard lock(state_->mutex);
      items = state_->items;
    }
    if (!items) return;
    auto state = state_;
    tasks_.spawn("bridge-read", forward(std::move(state), std::move(*items), std::move(event)));
  }
  // The call was cancelled (the client went, or the server shuts down): end it, so gRPC can let go.
  void OnCancel() override { state_->finish(grpc::Status::CANCELLED); }
  void OnWriteDone(bool ok) override {
    if (state_->write_done) state_->write_done->try_send(ok);
  }
  void OnDone() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->finished = true;
      state_->reactor = nullptr;
      state_->items.reset();
      state_->write_done.reset();
    }
    delete this;
  }

 private:
  // Hands one read's outcome to the session, then reads on. A call that ended meanwhile (cancelled
  // while this event waited for room) gets no further read, so the end is told here.
  static asio::awaitable<void> forward(std::shared_ptr<CallState> state, ChannelSender<SessionItem> items,
                                       std::optional<pb::ClientEvent> event) {
    // Built as a named value: g++ 12 destroys a temporary inside a co_await expression twice.
    SessionItem item =
        event ? SessionItem(session::InboundEvent{std::move(*event)}) : SessionItem(session::InboundClosed{});
    const bool more = event.has_value();
    if (!co_await items.send(std::move(item)) || !more) co_return;
    if (state->start_read()) co_return;
    SessionItem closed = session::InboundClosed{};
    co_await items.send(std::move(closed));
  }

  std::shared_ptr<CallState> state_;
  vantrel_runtime::TaskSet& tasks_;
};

// A reactor that only ends the call with the refusal.
class RefusedReactor final : public grpc::ServerBidiReactor<pb::ClientEvent, pb::ServerEvent> {
 public:
  RefusedReactor() {
    Finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, std::string(kRefusedTokenMessage)));
  }
  void OnDone() override { delete this; }
};

asio::awaitable<void> write_loop(std::shared_ptr<CallState> state, ChannelReceiver<pb::ServerEvent> outbound,
                                 ChannelReceiver<bool> write_done) {
  while (auto ev = co_await outbound.receive()) {
    {
      std::lock_guard lock(state->mutex);
      if (state->finished || !state->reactor) break;
      state->write_buf = std::move(*ev);
      state->reactor->StartWrite(&state->write_buf);
    }
    auto ok = co_await write_done.receive();
    if (!ok || !*ok) break;
  }
  outbound.close();
  state->finish(grpc::Status::OK);
}

// Listens on a loopback TCP socket and hands each connection to the server.
class TcpAcceptLoop {
 public:
  static vantrel_runtime::Result<std::unique_ptr<TcpAcceptLoop>> bind(grpc::Server* server, rw::Relay& relay,
                                                                      const std::string& addr) {
    auto hp = split_host_port(addr);
    if (!hp) return vantrel_runtime::fail("Failed to bind browser bridge: could not resolve to any address");
    AddrList list;
    if (!resolve(hp->first, hp->second, list))
      return vantrel_runtime::fail("Failed to bind browser bridge: could not resolve to any address");
    std::string last_error = "could not resolve to any address";
    for (addrinfo* ai = list.head; ai; ai = ai->ai_next) {
      if (!is_loopback(ai->ai_addr)) continue;
      int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        last_error = vantrel_daemon_shared::errno_text(errno);
        continue;
      }
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
        last_error = vantrel_daemon_shared::errno_text(errno);
        ::close(fd);
        continue;
      }
      sockaddr_storage bound{};
      socklen_t len = sizeof bound;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        ::close(fd);
        return vantrel_runtime::fail("Failed to read browser bridge addr");
      }
      int port = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                            : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
      int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      std::unique_ptr<TcpAcceptLoop> loop(new TcpAcceptLoop(server, relay, fd, wake, port));
      loop->thread_ = std::thread([p = loop.get()] { p->run(); });
      return loop;
    }
    return vantrel_runtime::fail("Failed to bind browser bridge: " + last_error);
  }
  ~TcpAcceptLoop() {
    stop();
    ::close(wake_);
  }
  void stop() {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  TcpAcceptLoop(grpc::Server* server, rw::Relay& relay, int fd, int wake, int port)
      : server_(server), relay_(relay), fd_(fd), wake_(wake), port_(port) {}
  void run() {
    ::pthread_setname_np(::pthread_self(), "vantrel-bridge");
    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        VLOG_ERROR(kTarget, "browser bridge server error", {"subsystem", "bridge"}, {"direction", "internal"},
                   {"event", "transport_error"}, {"error", vantrel_daemon_shared::errno_text(errno)});
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (conn < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        ::poll(fds + 1, 1, 100);
        continue;
      }
      int one = 1;
      ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const int served = relay_.interpose(conn);
      if (served < 0) continue;
      grpc::AddInsecureChannelFromFd(server_, served);  // takes ownership of it
    }
  }
  grpc::Server* server_;
  rw::Relay& relay_;
  int fd_;
  int wake_;
  int port_;
  std::thread thread_;
};
}  // namespace

std::size_t bridge_connections_for(std::uint64_t limit) {
  const std::size_t main_cap = rw::Relay::connections_for(limit);
  const std::uint64_t taken = rw::Relay::kDescriptorReserve + 3 * main_cap;
  const std::uint64_t room = limit > taken ? (limit - taken) / 3 : 0;
  return std::max(main_cap, static_cast<std::size_t>(std::min<std::uint64_t>(kMaxBridgeConnections, room)));
}

std::optional<std::string> loopback_addr_or_none(std::string_view value) {
  auto hp = split_host_port(value);
  if (!hp || hp->first.empty() || hp->second.empty()) return std::nullopt;
  if (hp->second.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  AddrList list;
  if (!resolve(hp->first, hp->second, list)) return std::nullopt;
  for (addrinfo* ai = list.head; ai; ai = ai->ai_next) {
    if (!is_loopback(ai->ai_addr)) return std::nullopt;
  }
  return std::string(value);
}

std::string browser_bridge_addr_from_env() {
  const char* raw = std::getenv("VANTREL_BROWSER_BRIDGE_ADDR");
  if (!raw) return std::string(kDefaultTcpAddr);
  std::string_view value(raw);
  if (!vantrel_runtime::is_valid_utf8(value)) return std::string(kDefaultTcpAddr);
  if (auto ok = loopback_addr_or_none(value)) return *ok;
  VLOG_ERROR(
      kTarget,
      "VANTREL_BROWSER_BRIDGE_ADDR is not a loopback host:port; the bridge carries no encryption, so it "
      "listens on the default loopback address instead",
      {"subsystem", "bridge"}, {"direction", "internal"}, {"event", "transport_error"},
      {"value", vantrel_runtime::sanitize_utf8(value)}, {"default", kDefaultTcpAddr});
  return std::string(kDefaultTcpAddr);
}

std::uint64_t daemon_instance_id() {
  static const std::uint64_t id = vantrel_bridge_frames::producer::mint_instance_id();
  return id;
}

std::size_t request_extension_settings(std::string_view browser_key) {
  return settings_requests().send(std::string(browser_key));
}

struct BrowserBridgeServer::Impl final : pb::BrowserBridge::CallbackService {
  ServiceConfig config;
  vantrel_runtime::TaskSet tasks;
  std::unique_ptr<grpc::Server> server;
  // Before the listeners that hand it connections, so that it goes after them.
  std::shared_ptr<rw::Relay> relay;
  std::unique_ptr<vantrel_daemon_shared::grpc_unix::ClaimedSocketServer> uds;
  std::unique_ptr<TcpAcceptLoop> tcp;
  std::atomic<std::uint64_t> started{0};
  bool stopped = false;

  Impl(ServiceConfig c, asio::any_io_executor executor) : config(std::move(c)), tasks(std::move(executor)) {}

  grpc::ServerBidiReactor<pb::ClientEvent, pb::ServerEvent>* Channel(
      grpc::CallbackServerContext* context) override {
    const std::uint64_t session_id = g_session_seq.fetch_add(1);
    auto incoming = vantrel_types::telemetry::grpc::extract_metadata(context->client_metadata());
    auto opt = [](const std::optional<std::string>& v) {
      return v ? std::optional<std::string_view>(*v) : std::nullopt;
    };
    auto span = session::session_span(session_id, opt(incoming.traceparent), opt(incoming.tracestate),
                                      opt(incoming.trace_id));
    bool present = false;
    bool admitted = false;
    if (config.token) {
      auto range = context->client_metadata().equal_range(std::string(tk::kTokenMetadataKey));
      if (range.first != range.second) {
        std::string_view presented(range.first->second.data(), range.first->second.size());
        present = tk::metadata_safe(presented);
        admitted = present && tk::token_matches(presented, *config.token);
      }
    }
    if (!admitted) {
      {
        auto in_span = span.enter();
        VLOG_WARN(kTarget, "rejecting bridge session with invalid token", {"subsystem", "bridge"},
                  {"direction", "a2d"}, {"event", "auth"}, {"session_id", session_id},
                  {"token_present", present});
      }
      vantrel_types::telemetry::otel::mark_error(span, kRefusedTokenMessage);
      return new RefusedReactor();
    }
    {
      auto in_span = span.enter();
      VLOG_DEBUG(kTarget, "bridge session token accepted", {"subsystem", "bridge"}, {"direction", "a2d"},
                 {"event", "auth"}, {"session_id", session_id});
    }
    started.fetch_add(1);

    auto state = std::make_shared<CallState>();
    auto [items_tx, items_rx] = vantrel_runtime::make_channel<SessionItem>(16);
    auto [out_tx, out_rx] = vantrel_runtime::make_channel<pb::ServerEvent>(session::kOutboundCapacity);
    auto [done_tx, done_rx] = vantrel_runtime::make_channel<bool>(1);
    state->items = items_tx;
    state->write_done = done_tx;
    auto* reactor = new ChannelReactor(state, tasks);
    session::SessionDeps deps{config.clock, config.instance_id ? config.instance_id : daemon_instance_id(),
                              &settings_requests(), std::move(span), &tasks};
    tasks.spawn("bridge-session-" + std::to_string(session_id),
                session::run_session(std::move(items_rx), items_tx, std::move(out_tx), session_id,
                                     config.context, deps));
    tasks.spawn("bridge-write-" + std::to_string(session_id),
                write_loop(state, std::move(out_rx), std::move(done_rx)));
    // The response headers go at once: the client knows it was admitted before any event.
    reactor->StartSendInitialMetadata();
    reactor->StartRead(&state->read_buf);
    return reactor;
  }

  void stop() {
    if (stopped) return;
    stopped = true;
    if (uds) uds->stop();
    if (tcp) tcp->stop();
    if (relay) relay->stop();
    if (server) {
      server->Shutdown(std::chrono::system_clock::now());
      server->Wait();
    }
    tasks.abort_all();
    // Sessions and their feeders wait in the rules hub and other shared primitives: they have let go
    // of them before the runtime can go.
    if (!tasks.wait_idle(kStopWait))
      VLOG_WARN(kTarget, "bridge sessions still ending after stop", {"subsystem", "bridge"},
                {"direction", "internal"}, {"event", "session_close"}, {"sessions", tasks.live_count()});
  }
};

BrowserBridgeServer::BrowserBridgeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BrowserBridgeServer::~BrowserBridgeServer() {
  stop();
}
void BrowserBridgeServer::stop() {
  impl_->stop();
}
int BrowserBridgeServer::tcp_port() const {
  return impl_->tcp ? impl_->tcp->port() : 0;
}
std::size_t BrowserBridgeServer::max_connections() const {
  return impl_->relay->max_connections();
}
std::uint64_t BrowserBridgeServer::sessions_started() const {
  return impl_->started.load();
}
std::size_t BrowserBridgeServer::live_sessions() const {
  std::size_t n = 0;
  for (const auto& name : impl_->tasks.task_names()) {
    if (name.starts_with("bridge-session-")) ++n;
  }
  return n;
}

vantrel_runtime::Result<std::unique_ptr<BrowserBridgeServer>> BrowserBridgeServer::start(
    ServiceConfig config, asio::any_io_executor executor, std::optional<std::filesystem::path> socket_path,
    std::optional<std::string> tcp_addr) {
  auto impl = std::make_unique<Impl>(std::move(config), std::move(executor));
  grpc::ServerBuilder builder;
  builder.RegisterService(impl.get());
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder.SetMaxSendMessageSize(kMaxMessageBytes);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  // The streams a client may open at once are announced, and held by the relay.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, static_cast<int>(rw::kMaxConcurrentStreams));
  impl->relay = rw::Relay::start(bridge_connections_for(rw::Relay::descriptor_limit()));
  if (!impl->relay) return vantrel_runtime::fail("browser bridge: the connections' relay did not start");
  impl->server = builder.BuildAndStart();
  if (!impl->server) {
    impl->stop();
    return vantrel_runtime::fail("browser bridge: the gRPC server did not start");
  }

  if (socket_path) {
    auto listener = vantrel_daemon_shared::daemon_ipc::bind_unix_listener(*socket_path);
    if (listener) {
      // A socket that cannot be kept in place ends the Unix listener only; the TCP one serves on.
      vantrel_daemon_shared::grpc_unix::ClaimedSocketServer::Options options;
      options.on_lost = [](const std::string& reason) {
        VLOG_ERROR(kTarget, "browser bridge unix server error", {"subsystem", "bridge"},
                   {"direction", "internal"}, {"event", "transport_error"}, {"error", reason});
      };
      options.interpose = [relay = impl->relay](int connection) { return relay->interpose(connection); };
      auto accept = vantrel_daemon_shared::grpc_unix::ClaimedSocketServer::start(
          impl->server.get(), std::move(*listener), std::move(options));
      if (accept) {
        impl->uds = std::move(*accept);
        VLOG_INFO(kTarget, "browser bridge listening (unix socket)", {"subsystem", "bridge"},
                  {"direction", "internal"}, {"event", "session_open"}, {"path", socket_path->string()});
      } else {
        listener = std::unexpected(accept.error());
      }
    }
    if (!impl->uds) {
      VLOG_ERROR(kTarget, "browser bridge unix socket bind failed; TCP only", {"subsystem", "bridge"},
                 {"direction", "internal"}, {"event", "transport_error"}, {"path", socket_path->string()},
                 {"error", listener ? std::string() : listener.error().message});
    }
  }
  if (tcp_addr) {
    auto tcp = TcpAcceptLoop::bind(impl->server.get(), *impl->relay, *tcp_addr);
    if (tcp) {
      impl->tcp = std::move(*tcp);
      VLOG_INFO(kTarget, "browser bridge listening", {"subsystem", "bridge"}, {"direction", "internal"},
                {"event", "session_open"}, {"addr", *tcp_addr}, {"port", impl->tcp->port()});
    } else {
      VLOG_ERROR(kTarget, tcp.error().message, {"subsystem", "bridge"}, {"direction", "internal"},
                 {"event", "transport_error"}, {"addr", *tcp_addr});
    }
  }
  if (!impl->uds && !impl->tcp) {
    impl->stop();
    return vantrel_runtime::fail("browser bridge: no listener could be bound");
  }
  return std::unique_ptr<BrowserBridgeServer>(new BrowserBridgeServer(std::move(impl)));
}

vantrel_runtime::Result<std::unique_ptr<BrowserBridgeServer>> spawn_browser_bridge(
    std::shared_ptr<host_facts::SessionContext> context, asio::any_io_executor executor,
    vantrel_runtime::Clock& clock, vantrel_runtime::RandomSource& random) {
  ServiceConfig config;
  config.token = tk::ensure_bridge_token(random);
  if (!context->site_icons) context->site_icons = vantrel_daemon_shared::site_icon_store::shared();
  config.context = std::move(context);
  config.clock = &clock;
  return BrowserBridgeServer::start(std::move(config), std::move(executor),
                                    vantrel_daemon_shared::daemon_ipc::browser_bridge_socket_path(),
                                    browser_bridge_addr_from_env());
}

}  // namespace vantrel_daemon_browser_bridge::service
