#include "ui/commands/daemon_client/grpc_client.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/client_callback.h>

#include <asio/bind_executor.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "shared/daemon_shared/daemon_ipc.h"
#include "shared/daemon_shared/grpc_status_text.h"
#include "shared/daemon_shared/mtls_provision.h"
#include "shared/runtime/completion_gate.h"
#include "shared/runtime/runtime.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/timer.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/grpc_trace.h"
#include "shared/types/telemetry/log.h"
#include "ui/commands/daemon_client/tasks.h"

namespace vantrel_ui_commands::grpc_client {
namespace {

namespace daemon_ipc = vantrel_daemon_shared::daemon_ipc;
namespace mtls_provision = vantrel_daemon_shared::mtls_provision;
using vantrel_runtime::ChannelReceiver;
using vantrel_runtime::ChannelSender;

// gRPC's own text for a unary reply that ended OK without its message.
constexpr std::string_view kNoUnaryMessage = "No message returned for unary request";

std::string_view string_of(const grpc::string_ref& ref) {
  return std::string_view(ref.data(), ref.size());
}

// The reply's metadata other than the status fields, initial metadata first.
std::vector<std::pair<std::string, std::string>> reply_metadata(const grpc::ClientContext& ctx) {
  std::vector<std::pair<std::string, std::string>> out;
  auto take = [&](const std::multimap<grpc::string_ref, grpc::string_ref>& map) {
    for (const auto& [k, v] : map) {
      auto key = string_of(k);
      if (key.starts_with("grpc-")) continue;
      out.emplace_back(std::string(key), std::string(string_of(v)));
    }
  };
  take(ctx.GetServerInitialMetadata());
  take(ctx.GetServerTrailingMetadata());
  return out;
}

CallStatus status_of(const grpc::Status& status, const grpc::ClientContext& ctx) {
  return CallStatus{static_cast<int>(status.error_code()), status.error_message(), reply_metadata(ctx)};
}

CallStatus timeout_status() {
  return CallStatus::of(1, "Timeout expired");
}

std::string method_path(std::string_view method) {
  std::string path(kServicePath);
  path.append(method);
  return path;
}

grpc::ByteBuffer buffer_of(std::string bytes) {
  grpc::Slice slice(std::move(bytes));
  return grpc::ByteBuffer(&slice, 1);
}

// What a finished call leaves to let go (its context, its channel) goes back to the runtime that
// awaited it, never inside gRPC's own completion of the call. It goes through that runtime's
// completion gate: a call that ends after the runtime is gone posts nothing to it, and what it held
// is let go where the completion is. Parked on the awaiting runtime's thread, as the call starts.
struct Release {
  void operator()() const {}
};
using ReleaseTicket =
    vantrel_runtime::completion_gate::Ticket<asio::executor_binder<Release, asio::any_io_executor>>;

ReleaseTicket release_on(asio::any_io_executor runtime) {
  return vantrel_runtime::completion_gate::park(asio::bind_executor(std::move(runtime), Release{}));
}

std::string bytes_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (buffer.Dump(&slices).ok())
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// ---- The cache ------------------------------------------------------------------------------------

struct ClientCache {
  vantrel_runtime::AsyncMutex mutex;
  std::optional<DaemonClient> client;
};

std::atomic<ClientCache*>& cache_slot() {
  static std::atomic<ClientCache*> slot{nullptr};
  return slot;
}

// Created once, never destroyed (calls may still be under way while the process exits).
ClientCache& client_cache() {
  static ClientCache* cache = [] {
    auto* c = new ClientCache();
    cache_slot().store(c, std::memory_order_release);
    return c;
  }();
  return *cache;
}

std::atomic<std::uint64_t>& connection_counter() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

grpc::ChannelArguments channel_arguments() {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReplyBytes);
  args.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
  // A restarted daemon is dialled again within a second, not after gRPC's growing back-off.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  // The daemon is on this machine (its socket, or a loopback port in development): never through a
  // proxy the user's environment names.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return args;
}

// The channel under the trace wrapper: every call made while a span is current gets a
// "grpc.client" span as that span's child, and carries that client span's trace as `trace_id`,
// `tracestate` and `traceparent`.
std::shared_ptr<grpc::Channel> traced_channel(const std::string& target,
                                              const std::shared_ptr<grpc::ChannelCredentials>& creds,
                                              grpc::ChannelArguments args) {
  return grpc::experimental::CreateCustomChannelWithInterceptors(
      target, creds, args, vantrel_types::telemetry::grpc::client_interceptors({.client_span = true}));
}

bool wait_connected(const std::shared_ptr<grpc::Channel>& channel, std::chrono::seconds limit) {
  return channel->WaitForConnected(std::chrono::system_clock::now() + limit);
}

// Blocking: runs on the blocking pool. gRPC C++ dials a Unix socket from a "unix:" target of its own,
// first dial and every re-dial alike, so no placeholder TCP endpoint with a custom connector stands in
// between; the 5 s bound of the first connection is the wait below.
Outcome<DaemonClient> init_ipc_client() {
  const auto path = daemon_ipc::socket_path();
  const std::string shown = path.string();
  // Checks the socket's directory and the peer's uid, and gives the system's reason at once when
  // nothing listens; gRPC's channel then dials the same path for itself, again after a restart.
  auto probe = daemon_ipc::connect_checked(path);
  if (!probe) return std::unexpected(format_ipc_connect_error(shown, probe.error().message));
  auto channel = traced_channel("unix:" + shown, grpc::InsecureChannelCredentials(), channel_arguments());
  if (!wait_connected(channel, kConnectLimit))
    return std::unexpected(
        format_ipc_connect_error(shown, "transport error: connection not established within 5 s"));
  connection_counter().fetch_add(1, std::memory_order_relaxed);
  return DaemonClient(std::move(channel));
}

struct TcpAddress {
  std::string scheme;
  std::string authority;  // host:port
};

std::optional<TcpAddress> parse_address(std::string_view address) {
  auto sep = address.find("://");
  if (sep == std::string_view::npos) return TcpAddress{"", std::string(address)};
  TcpAddress out;
  out.scheme = std::string(address.substr(0, sep));
  auto rest = address.substr(sep + 3);
  out.authority = std::string(rest.substr(0, rest.find('/')));
  if (out.scheme.empty()) return std::nullopt;
  for (char c : out.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  if (out.authority.empty() && out.scheme != "unix") return std::nullopt;
  return out;
}

Outcome<DaemonClient> init_tcp_client(const std::string& address) {
  const auto domain = grpc_tls_domain_name(address);
  // What a client needs and all that the user holds of a set root provisioned: the authority and
  // the client's pair.
  auto material = mtls_provision::load_client();
  if (!material) return std::unexpected("load provisioned mTLS material: " + material.error().message);
  auto parsed = parse_address(address);
  if (!parsed)
    return std::unexpected("Invalid gRPC address: invalid URI " + vantrel_runtime::debug_quote(address));
  if (parsed->scheme == "unix")
    return std::unexpected(
        std::string("Failed to configure TLS: a TLS connection needs a host and port, not a "
                    "Unix socket address"));
  auto args = channel_arguments();
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (parsed->scheme == "https") {
    grpc::SslCredentialsOptions tls;
    // The set's authority, and the user's own one that a listener the user runs may serve under.
    tls.pem_root_certs = mtls_provision::listener_trust_roots(*material);
    tls.pem_private_key = material->client_key;
    tls.pem_cert_chain = material->client_cert;
    creds = grpc::SslCredentials(tls);
    args.SetSslTargetNameOverride(domain);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  auto channel = traced_channel(parsed->authority, creds, args);
  // No connection limit of the client's own; the bound here only keeps a black-holed address from
  // holding the cache's lock for ever.
  if (!wait_connected(channel, std::chrono::seconds(20)))
    return std::unexpected(format_grpc_connect_error(address, "transport error: could not connect"));
  connection_counter().fetch_add(1, std::memory_order_relaxed);
  return DaemonClient(std::move(channel));
}

Outcome<DaemonClient> init_client() {
  if (auto address = daemon_ipc::client_tcp_override()) return init_tcp_client(*address);
  return init_ipc_client();
}

// ---- Streams --------------------------------------------------------------------------------------

struct StreamEvent {
  enum class Kind { Headers, Item, ReadFailed, Done } kind;
  bool ok = true;
  std::string bytes;
  CallStatus status;
};

// One server-streaming call, read on demand: one read outstanding at most, and a hold that keeps
// the call's end from being reported before the reader has seen every item.
class StreamCall : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  StreamCall() {
    auto [tx, rx] = vantrel_runtime::make_channel<StreamEvent>(4);
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }

  // Called on `runtime`, which awaits the stream.
  static std::shared_ptr<StreamCall> start(const std::shared_ptr<grpc::Channel>& channel,
                                           std::string_view method, std::string request,
                                           asio::any_io_executor runtime) {
    auto call = std::make_shared<StreamCall>();
    call->self_ = call;
    call->release_.emplace(release_on(std::move(runtime)));
    call->channel_ = channel;
    call->request_ = buffer_of(std::move(request));
    grpc::GenericStub stub(channel);
    stub.PrepareBidiStreamingCall(&call->ctx_, method_path(method), grpc::StubOptions(), call.get());
    call->AddHold();
    call->StartWriteLast(&call->request_, grpc::WriteOptions());
    call->StartCall();
    return call;
  }

  void OnReadInitialMetadataDone(bool ok) override {
    tx_->try_send(StreamEvent{StreamEvent::Kind::Headers, ok, {}, {}});
  }
  void OnReadDone(bool ok) override {
    if (ok)
      tx_->try_send(StreamEvent{StreamEvent::Kind::Item, true, bytes_of(incoming_), {}});
    else
      tx_->try_send(StreamEvent{StreamEvent::Kind::ReadFailed, false, {}, {}});
  }
  void OnWriteDone(bool) override {}
  void OnDone(const grpc::Status& status) override {
    tx_->try_send(StreamEvent{StreamEvent::Kind::Done, status.ok(), {}, status_of(status, ctx_)});
    tx_.reset();
    // The call itself may go with the last reference: nothing of it is touched after this.
    const ReleaseTicket release = *release_;
    release.complete(std::move(self_));
  }

  void request_read() { StartRead(&incoming_); }
  void release_hold() {
    if (!hold_released_.exchange(true)) RemoveHold();
  }
  void cancel() { ctx_.TryCancel(); }
  ChannelReceiver<StreamEvent>& events() { return *rx_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;  // alive until the call has ended
  grpc::ClientContext ctx_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer incoming_;
  std::optional<ChannelSender<StreamEvent>> tx_;
  std::optional<ChannelReceiver<StreamEvent>> rx_;
  std::shared_ptr<StreamCall> self_;
  std::optional<ReleaseTicket> release_;
  std::atomic<bool> hold_released_{false};
};

// Owns a started stream for its reader; dropping it cancels the call.
class StreamHandle {
 public:
  explicit StreamHandle(std::shared_ptr<StreamCall> call) : call_(std::move(call)) {}
  StreamHandle(StreamHandle&&) = default;
  ~StreamHandle() {
    if (call_) {
      call_->cancel();
      call_->release_hold();
    }
  }

  // Waits for the status once the reads are over.
  asio::awaitable<CallStatus> finish() {
    call_->release_hold();
    while (auto event = co_await call_->events().receive()) {
      if (event->kind == StreamEvent::Kind::Done) co_return std::move(event->status);
    }
    co_return CallStatus::of(13, "stream ended without a status");
  }

  // The next item; an error status (then the stream is over); nothing at an OK end.
  asio::awaitable<std::optional<RawItem>> next() {
    call_->request_read();
    while (auto event = co_await call_->events().receive()) {
      switch (event->kind) {
        case StreamEvent::Kind::Item:
          co_return RawItem(std::move(event->bytes));
        case StreamEvent::Kind::ReadFailed: {
          auto status = co_await finish();
          if (status.code == 0) co_return std::nullopt;
          co_return RawItem(std::unexpected(std::move(status)));
        }
        case StreamEvent::Kind::Done:
          if (event->status.code == 0) co_return std::nullopt;
          co_return RawItem(std::unexpected(std::move(event->status)));
        case StreamEvent::Kind::Headers:
          break;
      }
    }
    co_return std::nullopt;
  }

  StreamCall& call() { return *call_; }
  std::shared_ptr<StreamCall> shared() const { return call_; }

 private:
  std::shared_ptr<StreamCall> call_;
};

asio::awaitable<void> forward_stream(StreamHandle handle, ChannelSender<RawItem> tx) {
  while (true) {
    auto item = co_await handle.next();
    if (!item) co_return;
    bool failed = !item->has_value();
    if (!co_await tx.send(std::move(*item))) co_return;  // the reader is gone
    if (failed) co_return;
  }
}

// Every credential push holds this across its daemon call (see the header).
vantrel_runtime::AsyncMutex& push_mutex() {
  static auto* mutex = new vantrel_runtime::AsyncMutex();
  return *mutex;
}

vantrel_daemon_protobuf::SetVantrelSyncJwtRequest push_request(std::string jwt, bool background) {
  vantrel_daemon_protobuf::SetVantrelSyncJwtRequest request;
  request.set_jwt(std::move(jwt));
  request.set_interactive(!background);
  return request;
}

// One push while holding the push mutex: the call, then the cache.
asio::awaitable<Outcome<vantrel_daemon_protobuf::SetVantrelSyncJwtResponse>> push_locked(
    const vantrel_daemon_protobuf::SetVantrelSyncJwtRequest& request) {
  auto reply =
      co_await daemon_call<vantrel_daemon_protobuf::SetVantrelSyncJwtResponse>("SetVantrelSyncJwt", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto& cache = last_vantrel_jwt_pushed();
  {
    auto guard = co_await cache.mutex.lock();
    cache.jwt = request.jwt();
  }
  co_return std::move(*reply);
}

}  // namespace

// ---- Status display -------------------------------------------------------------------------------

std::string_view code_description(int code) {
  return vantrel_daemon_shared::grpc_status_text::code_description(code);
}

std::string status_display(const CallStatus& status) {
  std::string out = "status: '";
  out.append(code_description(status.code)).append("'");
  if (!status.message.empty()) out.append(", self: ").append(vantrel_runtime::debug_quote(status.message));
  if (!status.metadata.empty()) {
    out.append(", metadata: {");
    bool first = true;
    for (const auto& [k, v] : status.metadata) {
      if (!first) out.append(", ");
      first = false;
      out.append(vantrel_runtime::debug_quote(k)).append(": ").append(vantrel_runtime::debug_quote(v));
    }
    out.append("}");
  }
  return out;
}

std::string grpc_error_text(const CallStatus& status) {
  return "gRPC error: " + status_display(status);
}

// ---- Connection -----------------------------------------------------------------------------------

std::string grpc_tls_domain_name(std::string_view address) {
  while (address.starts_with("https://")) address.remove_prefix(8);
  while (address.starts_with("http://")) address.remove_prefix(7);
  address = address.substr(0, address.find('/'));
  if (auto colon = address.rfind(':'); colon != std::string_view::npos) address = address.substr(0, colon);
  if (address == "127.0.0.1") return "localhost";
  return std::string(address);
}

std::string daemon_start_command() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto beside = self.parent_path() / "vantrel-daemon-server";
  if (!ec && std::filesystem::exists(beside, ec)) return beside.string();
  return "vantrel-daemon-server";
}

// The texts name only this system's own way to start the daemon: the program beside this one (or
// on PATH) and the source tree's `make run`, which starts it on the same socket; other systems'
// service names would only mislead here.
std::string format_ipc_connect_error(std::string_view path, std::string_view error) {
  std::string out = "Failed to connect to vantrel-daemon over local IPC (";
  out.append(path).append("): ").append(error);
  out.append(". Is the daemon running? Start it with `").append(daemon_start_command());
  out.append("` (or `make run` in the source tree). Override the ");
  out.append("socket").append(" with ").append("VANTREL_DAEMON_SOCK");
  out.append(", or set GRPC_SERVER_ADDRESS to use legacy TCP.");
  return out;
}

std::string format_grpc_connect_error(std::string_view address, std::string_view error) {
  std::string hint;
  if (error.find("transport") != std::string_view::npos ||
      error.find("Connection refused") != std::string_view::npos ||
      error.find("connect") != std::string_view::npos) {
    hint = " Is the daemon running and listening on ";
    hint.append(address).append("? Start it with `VANTREL_DAEMON_GRPC_ADDR=");
    std::string_view listen = address;
    for (std::string_view scheme : {"https://", "http://"})
      if (listen.starts_with(scheme)) listen.remove_prefix(scheme.size());
    hint.append(listen).append(" ").append(daemon_start_command()).append("`.");
  }
  std::string out = "Failed to connect to gRPC server at ";
  out.append(address).append(": ").append(error).append(".").append(hint);
  return out;
}

asio::awaitable<Outcome<DaemonClient>> get_client() {
  auto& cache = client_cache();
  std::optional<DaemonClient> made;
  {
    auto guard = co_await cache.mutex.lock();
    if (cache.client) co_return *cache.client;
    auto connect = [] { return init_client(); };
    auto result = co_await vantrel_runtime::spawn_blocking(tasks::runtime().blocking, std::move(connect));
    if (!result) co_return std::unexpected(std::move(result.error()));
    cache.client = *result;
    made = std::move(*result);
  }
  // After the cache's lock: a daemon that may have restarted gets the credential again.
  co_await invalidate_vantrel_jwt_push_cache();
  co_return std::move(*made);
}

asio::awaitable<void> reset_grpc_client_cache() {
  auto* cache = cache_slot().load(std::memory_order_acquire);
  if (cache == nullptr) co_return;
  auto guard = co_await cache->mutex.lock();
  cache->client.reset();
}

std::uint64_t connections_made() {
  return connection_counter().load(std::memory_order_relaxed);
}

// ---- Calls ----------------------------------------------------------------------------------------

asio::awaitable<std::expected<std::string, CallStatus>> unary_bytes(const DaemonClient& client,
                                                                    std::string_view method,
                                                                    std::string request) {
  const auto& channel = client.channel();
  if (channel->GetState(false) == GRPC_CHANNEL_SHUTDOWN)
    co_return std::unexpected(
        CallStatus::of(2, "Service was not ready: transport error: the channel is shut down"));

  struct State {
    std::shared_ptr<grpc::Channel> channel;  // alive until the call has ended
    grpc::ClientContext ctx;
    grpc::ByteBuffer in;
    grpc::ByteBuffer out;
    std::atomic<bool> done{false};
  };
  auto state = std::make_shared<State>();
  state->channel = channel;
  state->in = buffer_of(std::move(request));
  auto [tx, rx] = vantrel_runtime::make_channel<grpc::Status>(1);
  // Cancels the call when the awaiting task leaves early (time limit or abort).
  struct CancelUnlessDone {
    std::shared_ptr<State> state;
    ~CancelUnlessDone() {
      if (!state->done.load(std::memory_order_acquire)) state->ctx.TryCancel();
    }
  } cancel_guard{state};

  grpc::GenericStub stub(channel);
  auto release = release_on(co_await asio::this_coro::executor);
  auto on_done = [state, tx, release](grpc::Status status) mutable {
    state->done.store(true, std::memory_order_release);
    tx.try_send(std::move(status));
    release.complete(std::move(state));
  };
  stub.UnaryCall(&state->ctx, method_path(method), grpc::StubOptions(), &state->in, &state->out,
                 std::move(on_done));

  auto got = co_await vantrel_runtime::with_timeout(tasks::clock(), kCallLimit, rx.receive());
  if (!got) co_return std::unexpected(timeout_status());
  if (!*got) co_return std::unexpected(CallStatus::of(13, "call ended without a status"));
  const grpc::Status& status = **got;
  if (!status.ok()) {
    if (status.error_code() == grpc::StatusCode::INTERNAL && status.error_message() == kNoUnaryMessage)
      co_return std::unexpected(CallStatus::of(13, "Missing response message."));
    co_return std::unexpected(status_of(status, state->ctx));
  }
  if (!state->out.Valid()) co_return std::unexpected(CallStatus::of(13, "Missing response message."));
  co_return bytes_of(state->out);
}

asio::awaitable<Outcome<RawStream>> open_raw_stream(const DaemonClient& client, std::string_view method,
                                                    std::string request, std::string task_name) {
  const auto& channel = client.channel();
  if (channel->GetState(false) == GRPC_CHANNEL_SHUTDOWN)
    co_return std::unexpected(grpc_error_text(
        CallStatus::of(2, "Service was not ready: transport error: the channel is shut down")));
  auto runtime = co_await asio::this_coro::executor;
  StreamHandle handle(StreamCall::start(channel, method, std::move(request), std::move(runtime)));
  // The limit covers the reply headers only; items have none.
  auto first =
      co_await vantrel_runtime::with_timeout(tasks::clock(), kCallLimit, handle.call().events().receive());
  if (!first) co_return std::unexpected(grpc_error_text(timeout_status()));
  if (!*first)
    co_return std::unexpected(grpc_error_text(CallStatus::of(13, "stream ended without a status")));
  auto& event = **first;
  if (event.kind == StreamEvent::Kind::Done)
    co_return std::unexpected(grpc_error_text(
        event.status.code == 0 ? CallStatus::of(13, "stream ended before its headers") : event.status));
  if (event.kind == StreamEvent::Kind::Headers && !event.ok) {
    auto status = co_await handle.finish();
    co_return std::unexpected(
        grpc_error_text(status.code == 0 ? CallStatus::of(13, "stream ended before its headers") : status));
  }
  auto [tx, rx] = vantrel_runtime::make_channel<RawItem>(16);
  std::weak_ptr<StreamCall> call = handle.shared();
  std::shared_ptr<void> cancel(nullptr, [call](void*) {
    if (auto c = call.lock()) c->cancel();
  });
  tasks::spawn_tracked(std::move(task_name), forward_stream(std::move(handle), std::move(tx)));
  co_return RawStream{std::move(rx), std::move(cancel)};
}

// ---- Credential push ------------------------------------------------------------------------------

PushCache& last_vantrel_jwt_pushed() {
  static auto* cache = new PushCache();
  return *cache;
}

asio::awaitable<void> invalidate_vantrel_jwt_push_cache() {
  auto& cache = last_vantrel_jwt_pushed();
  auto guard = co_await cache.mutex.lock();
  cache.jwt.reset();
}

asio::awaitable<Outcome<void>> set_vantrel_sync_jwt(std::string jwt, bool background) {
  auto order = co_await push_mutex().lock();
  auto reply = co_await push_locked(push_request(std::move(jwt), background));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return Outcome<void>{};
}

asio::awaitable<Outcome<void>> set_vantrel_sync_jwt_if_needed(std::string jwt) {
  auto order = co_await push_mutex().lock();
  {
    auto& cache = last_vantrel_jwt_pushed();
    auto guard = co_await cache.mutex.lock();
    if (cache.jwt && *cache.jwt == jwt) co_return Outcome<void>{};
  }
  auto reply = co_await push_locked(push_request(std::move(jwt), true));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return Outcome<void>{};
}

asio::awaitable<Outcome<bool>> hand_off_vantrel_sync_credential(SyncCredentialHandOff hand_off,
                                                                bool background) {
  auto order = co_await push_mutex().lock();
  auto request = push_request(std::move(hand_off.jwt), background);
  request.set_refresh_token(std::move(hand_off.refresh_token));
  request.set_oidc_issuer(std::move(hand_off.oidc_issuer));
  request.set_oidc_client_id(std::move(hand_off.oidc_client_id));
  for (auto& scope : hand_off.oidc_scopes) request.add_oidc_scopes(std::move(scope));
  auto reply = co_await push_locked(request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->credential_held();
}

DaemonSyncToken daemon_sync_token_from(const vantrel_daemon_protobuf::GetVantrelSyncJwtResponse& reply) {
  auto trimmed = vantrel_runtime::trim_white_space(reply.jwt());
  if (reply.credential_held() && !trimmed.empty())
    return DaemonSyncToken{DaemonSyncToken::Kind::Held, std::string(trimmed)};
  if (reply.credential_rejected()) return DaemonSyncToken{DaemonSyncToken::Kind::Rejected, {}};
  return DaemonSyncToken{DaemonSyncToken::Kind::NotHeld, {}};
}

asio::awaitable<Outcome<DaemonSyncToken>> get_vantrel_sync_jwt_from_daemon() {
  vantrel_daemon_protobuf::GetVantrelSyncJwtRequest request;
  auto client = co_await get_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto reply = co_await call_status<vantrel_daemon_protobuf::GetVantrelSyncJwtResponse>(
      *client, "GetVantrelSyncJwt", request);
  // A daemon without the method holds nothing.
  if (!reply && reply.error().code == 12) co_return DaemonSyncToken{};
  if (!reply) co_return std::unexpected(grpc_error_text(reply.error()));
  co_return daemon_sync_token_from(*reply);
}

// ---- Activation -----------------------------------------------------------------------------------

asio::awaitable<Outcome<TypedStream<vantrel_daemon_protobuf::ActivationState>>> watch_activation(
    std::string profile_id) {
  vantrel_daemon_protobuf::WatchActivationRequest request;
  request.set_profile_id(std::move(profile_id));
  co_return co_await open_stream<vantrel_daemon_protobuf::ActivationState>("WatchActivation", request,
                                                                           "activation-forward");
}

asio::awaitable<Outcome<vantrel_daemon_protobuf::ActivationState>> fetch_activation_snapshot(
    std::string profile_id) {
  VLOG_DEBUG("vantrel_ui_commands::grpc_client", "[VantrelActivation] fetch_activation_snapshot",
             {"profile_id", profile_id});
  auto stream = co_await watch_activation(profile_id);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto first = co_await stream->next();
  if (!first) co_return std::unexpected(std::string("activation snapshot stream ended without a value"));
  if (!*first)
    co_return std::unexpected("activation snapshot stream error: " + status_display(first->error()));
  VLOG_DEBUG("vantrel_ui_commands::grpc_client", "[VantrelActivation] fetch_activation_snapshot",
             {"profile_id", profile_id}, {"active", (*first)->active()});
  co_return std::move(**first);
}

}  // namespace vantrel_ui_commands::grpc_client
