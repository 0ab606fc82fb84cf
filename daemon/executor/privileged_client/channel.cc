#include "daemon/executor/privileged_client/channel.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <cstdlib>
#include <future>

#include "shared/runtime/completion_gate.h"
#include "shared/runtime/unicode.h"
#include "shared/types/messages/codec.h"
#include "shared/types/telemetry/grpc_trace.h"

namespace vantrel_daemon_executor::privileged_client {

namespace {

namespace glue = telemetry_glue;
namespace mtls = vantrel_daemon_shared::mtls_provision;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

std::string_view strip_prefixes(std::string_view text) {
  while (text.starts_with("https://")) text.remove_prefix(8);
  while (text.starts_with("http://")) text.remove_prefix(7);
  return text;
}

// The address of an endpoint in gRPC's target form.
std::string grpc_target(const asio::ip::tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6()) return "ipv6:[" + a.to_string() + "]:" + std::to_string(ep.port());
  return "ipv4:" + a.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

void hold_callback_queue() {
  static const std::shared_ptr<grpc::Channel> anchor = [] {
    // Nothing ever listens there: after its one failed attempt the channel waits a day before the next,
    // instead of reconnecting every few seconds for the life of the process.
    constexpr int kDayMs = 24 * 3600 * 1000;
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kDayMs);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kDayMs);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kDayMs);
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    auto channel = grpc::CreateCustomChannel("unix:/nonexistent/vantrel-callback-anchor",
                                             grpc::InsecureChannelCredentials(), args);
    // One callback call makes the channel take its share of the queue; it fails at once.
    grpc::GenericStub stub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now());
    grpc::Slice empty(std::string{});
    grpc::ByteBuffer in(&empty, 1), out;
    std::promise<void> done;
    stub.UnaryCall(&context, "/anchor", grpc::StubOptions(), &in, &out,
                   [&done](grpc::Status) { done.set_value(); });
    done.get_future().wait();
    return channel;
  }();
  (void)anchor;
}

std::string path(std::string_view method) {
  return "/vantrel_daemon_protobuf.PrivilegedService/" + std::string(method);
}

std::string helper_address(const ChannelSettings& settings) {
  if (settings.address) return *settings.address;
  if (const char* raw = std::getenv(std::string(kAddressVariable).c_str());
      raw && vantrel_runtime::is_valid_utf8(raw))
    return raw;
  return std::string(kDefaultAddress);
}

std::string grpc_tls_domain_name(std::string_view address) {
  std::string_view rest = strip_prefixes(address);
  rest = rest.substr(0, rest.find('/'));
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) rest = rest.substr(0, colon);
  if (rest == "127.0.0.1") return "localhost";
  return std::string(rest);
}

vantrel_runtime::Result<HelperAddress> parse_address(std::string_view address) {
  HelperAddress out;
  std::string_view rest;
  if (address.starts_with("https://")) {
    rest = address.substr(8);
  } else if (address.starts_with("http://")) {
    out.tls = false;
    rest = address.substr(7);
  } else if (address.find("://") == std::string_view::npos) {
    return vantrel_runtime::fail("invalid format: no scheme");
  } else {
    return vantrel_runtime::fail("invalid format: the scheme must be http or https");
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos)
    return vantrel_runtime::fail("invalid format: user information is not allowed");
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return vantrel_runtime::fail("invalid format: unclosed '['");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return vantrel_runtime::fail("invalid format: text after the address");
      port_text = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (out.host.empty()) return vantrel_runtime::fail("invalid format: empty host");
  for (char c : out.host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '%' || c == '[' || c == ']')
      return vantrel_runtime::fail("invalid format: bad character in the host");
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535)
      return vantrel_runtime::fail("invalid port");
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

asio::awaitable<std::expected<std::string, glue::CauseChain>> tcp_connect(std::string host,
                                                                          std::uint16_t port,
                                                                          Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto [rerr, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                         asio::experimental::as_tuple(asio::use_awaitable));
  if (rerr || results.empty())
    co_return std::unexpected(
        glue::CauseChain{{"resolve " + host + ": " + (rerr ? rerr.message() : std::string("no address")),
                          glue::IoClass::Other}});
  glue::CauseChain last;
  for (const auto& entry : results) {
    asio::ip::tcp::socket socket(ex);
    asio::steady_timer timer(ex);
    timer.expires_at(deadline);
    auto outcome =
        co_await (socket.async_connect(entry.endpoint(), asio::experimental::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) {
      co_return std::unexpected(glue::CauseChain{{"tcp connect error", std::nullopt},
                                                 glue::io_link("connection timed out", ETIMEDOUT)});
    }
    auto [cerr] = std::get<0>(outcome);
    if (!cerr) {
      std::error_code ignored;
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      if (ignored)
        co_return std::unexpected(glue::CauseChain{glue::io_link(ignored.message(), ignored.value())});
      co_return grpc_target(entry.endpoint());
    }
    last = glue::CauseChain{{"tcp connect error", std::nullopt}, glue::io_link(cerr.message(), cerr.value())};
  }
  co_return std::unexpected(std::move(last));
}

asio::awaitable<HelperResult<Connection>> init_channel(ChannelSettings settings) {
  const std::string address = helper_address(settings);
  const std::string server_name = grpc_tls_domain_name(address);

  hold_callback_queue();
  auto material = settings.load_material ? settings.load_material() : mtls::load_client();
  if (!material)
    co_return std::unexpected(
        HelperError::connect("load the provisioned mTLS material",
                             {{material.error().message, glue::io_class_of(material.error())}}));

  auto parsed = parse_address(address);
  if (!parsed)
    co_return std::unexpected(
        HelperError::make("connect", "invalid privileged gRPC address: " + parsed.error().message));

  std::shared_ptr<grpc::ChannelCredentials> credentials;
  grpc::ChannelArguments args;
  if (parsed->tls) {
    // A bracketed IPv6 literal is no name a certificate can carry: the TLS settings refuse it.
    if (server_name.empty() || server_name.find_first_of("[]") != std::string::npos)
      co_return std::unexpected(HelperError::make(
          "connect_tls", "configure privileged TLS: invalid server name " + std::string(server_name)));
    credentials = mtls::client_credentials(*material);
    if (!credentials)
      co_return std::unexpected(
          HelperError::make("connect_tls", "configure privileged TLS: the mTLS material was refused"));
    args.SetSslTargetNameOverride(server_name);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  // A channel of its own connection: after a forget the next channel really connects anew.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The helper is on this machine: a proxy named in the user's environment (grpc_proxy, https_proxy,
  // http_proxy, all_proxy) would take the connection elsewhere, or nowhere.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  args.SetMaxSendMessageSize(64 * 1024 * 1024);

  const std::string what = "connect to privileged gRPC at " + address;
  const auto deadline = Clock::now() + settings.connect_limit;

  // The pre-flight: our own TCP connect tells a refused or silent port from a TLS failure.
  auto reached = co_await tcp_connect(parsed->host, parsed->port, deadline);
  if (!reached) co_return std::unexpected(HelperError::connect(what, reached.error()));

  auto channel = grpc::experimental::CreateCustomChannelWithInterceptors(
      *reached, credentials, args,
      vantrel_types::telemetry::grpc::client_interceptors({.client_span = true, .relay_diagnostics = true}));

  // Ready within what is left of the limit. gRPC sets TCP_NODELAY on its own sockets.
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    const auto state = channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) break;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      // The port answered the pre-flight, so what failed is the handshake or the certificates.
      if (parsed->tls)
        co_return std::unexpected(HelperError::connect(
            what, {{"transport error", std::nullopt},
                   {"TLS handshake or certificate check failed", glue::IoClass::InvalidData}}));
      co_return std::unexpected(
          HelperError::connect(what, {{"transport error: connection failed", std::nullopt}}));
    }
    if (Clock::now() >= deadline)
      co_return std::unexpected(HelperError::connect(
          what, {{"transport error", std::nullopt},
                 glue::io_link(
                     "connection limit of " + std::to_string(settings.connect_limit.count()) + " ms expired",
                     ETIMEDOUT)}));
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return Connection{std::move(channel), settings.call_deadline};
}

asio::awaitable<grpc::Status> unary(const Connection& connection, std::string path,
                                    const google::protobuf::Message& request,
                                    google::protobuf::Message& response) {
  const auto state = connection.channel->GetState(false);
  if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN)
    co_return grpc::Status(grpc::StatusCode::UNAVAILABLE, "Service was not ready: transport error");

  struct Call {
    grpc::ClientContext context;
    grpc::ByteBuffer in;
    grpc::ByteBuffer out;
    std::unique_ptr<grpc::GenericStub> stub;
  };
  auto call = std::make_shared<Call>();
  call->context.set_deadline(std::chrono::system_clock::now() + connection.call_deadline);
  {
    grpc::Slice slice(vantrel_types::protobuf_types::encode(request));
    call->in = grpc::ByteBuffer(&slice, 1);
  }
  call->stub = std::make_unique<grpc::GenericStub>(connection.channel);

  // The callback runs on gRPC's thread and keeps the call alive until then. It holds no handler and
  // no executor: the answer goes through the runtime's completion gate, which the runtime's
  // destruction closes, and the call goes with it to be released on the runtime (see
  // completion_gate.h). Named before the co_await: g++ 12 destroys a capturing lambda written inside
  // one twice.
  auto initiate = [call, path](auto handler) {
    auto ticket = vantrel_runtime::completion_gate::park(std::move(handler));
    call->stub->UnaryCall(
        &call->context, path, grpc::StubOptions(), &call->in, &call->out,
        [ticket, call](grpc::Status s) mutable { ticket.complete(std::move(call), std::move(s)); });
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(grpc::Status)>(std::move(initiate),
                                                                                     asio::use_awaitable);
  grpc::Status status = co_await std::move(op);

  if (!status.ok()) co_return status;
  if (!call->out.Valid()) co_return grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message.");
  std::vector<grpc::Slice> slices;
  std::string body;
  if (call->out.Dump(&slices).ok())
    for (const auto& s : slices) body.append(reinterpret_cast<const char*>(s.begin()), s.size());
  response.Clear();
  if (auto decoded = vantrel_types::protobuf_types::merge(body, response); !decoded)
    co_return grpc::Status(grpc::StatusCode::INTERNAL, decoded.error().message);
  co_return grpc::Status::OK;
}

HelperChannel::HelperChannel(ChannelSettings settings) : settings_(std::move(settings)) {}

asio::awaitable<HelperResult<Connection>> HelperChannel::get(Initialiser init) {
  auto guard = co_await mutex_.lock();
  if (slot_) co_return *slot_;
  auto made = co_await init();
  if (!made) {
    note_contact(HelperContact::State::Unreachable, made.error().message());
    co_return std::unexpected(std::move(made.error()));
  }
  slot_ = *made;
  {
    std::lock_guard lock(contact_mutex_);
    cached_ = made->channel;
  }
  connects_.fetch_add(1);
  co_return std::move(*made);
}

asio::awaitable<HelperResult<Connection>> HelperChannel::get() {
  auto settings = settings_;
  Initialiser init = [settings] { return init_channel(settings); };
  co_return co_await get(std::move(init));
}

asio::awaitable<void> HelperChannel::forget() {
  auto guard = co_await mutex_.lock();
  slot_.reset();
  std::lock_guard lock(contact_mutex_);
  cached_.reset();
}

bool HelperChannel::ready() const {
  std::shared_ptr<grpc::Channel> channel;
  {
    std::lock_guard lock(contact_mutex_);
    channel = cached_;
  }
  return channel && channel->GetState(false) == GRPC_CHANNEL_READY;
}

asio::awaitable<HelperResult<void>> HelperChannel::reply(std::string_view name, const grpc::Status& status) {
  if (status.ok()) {
    note_contact(HelperContact::State::Reached);
    co_return HelperResult<void>{};
  }
  co_await forget();
  auto error = HelperError::rpc(name, status);
  const bool nobody = status.error_code() == grpc::StatusCode::UNAVAILABLE ||
                      status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
  note_contact(nobody ? HelperContact::State::Unreachable : HelperContact::State::Reached,
               nobody ? error.message() : std::string());
  co_return std::unexpected(std::move(error));
}

HelperContact HelperChannel::contact() const {
  std::lock_guard lock(contact_mutex_);
  return contact_;
}

void HelperChannel::note_contact(HelperContact::State state, std::string error) {
  std::lock_guard lock(contact_mutex_);
  contact_.state = state;
  contact_.error = std::move(error);
}

asio::awaitable<HelperResult<void>> HelperChannel::call(std::string_view name, std::string path,
                                                        const google::protobuf::Message& request,
                                                        google::protobuf::Message& response) {
  auto connection = co_await get();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto status = co_await unary(*connection, std::move(path), request, response);
  co_return co_await reply(name, status);
}

HelperChannel& helper() {
  static HelperChannel channel;
  return channel;
}

}  // namespace vantrel_daemon_executor::privileged_client
