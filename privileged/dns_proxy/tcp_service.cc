// The proxy over TCP (RFC 1035 two-byte framing): the listeners, one coroutine a connection, and the
// decision for a query that arrived that way.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "core/dns_text.h"
#include "core/patterns/idna.h"
#include "privileged/dns_proxy/dns_message.h"
#include "privileged/dns_proxy/dns_proxy.h"
#include "privileged/dns_proxy/proxy_internals.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_privileged::dns_proxy {
namespace dp = vantrel_core::dns_packet;
namespace dm = dns_message;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using detail::endpoint_text;
using detail::frame_for_tcp;
using detail::kTarget;
using detail::kTuple;
using detail::next_backoff;
using detail::servfail_or_empty;
using detail::try_acquire;

namespace {

Bytes nxdomain_or_servfail(ByteView query) {
  if (auto r = dp::build_nxdomain_response(query)) return *r;
  return servfail_or_empty(query);
}

asio::awaitable<void> back_off(std::chrono::milliseconds& backoff) {
  backoff = next_backoff(backoff);
  asio::steady_timer pause(co_await asio::this_coro::executor, backoff);
  co_await pause.async_wait(kTuple);
}

// Counts one query in flight for as long as it lives.
struct InFlight {
  std::atomic<size_t>& counter;
  explicit InFlight(std::atomic<size_t>& c) : counter(c) { counter.fetch_add(1, std::memory_order_relaxed); }
  ~InFlight() { counter.fetch_sub(1, std::memory_order_relaxed); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

}  // namespace

bool DnsProxy::tcp_port_free(const asio::ip::address& address, std::uint16_t port) {
  tcp::acceptor probe(deps_.executor);
  std::error_code ec;
  probe.open(address.is_v4() ? tcp::v4() : tcp::v6(), ec);
  if (!ec && address.is_v6()) probe.set_option(asio::ip::v6_only(true), ec);
  if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) probe.bind(tcp::endpoint(address, port), ec);
  return !ec;
}

vantrel_runtime::Result<void> DnsProxy::bind_tcp(const asio::ip::address& address) {
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(deps_.executor));
  tcp::endpoint at(address, bind_.port());
  std::error_code ec;
  acceptor->open(at.protocol(), ec);
  if (!ec && address.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(at, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return vantrel_runtime::fail(ec.message());
  acceptors_.push_back(acceptor);
  asio::co_spawn(acceptor->get_executor(), serve_tcp(acceptor), asio::detached);
  return {};
}

asio::awaitable<void> DnsProxy::serve_tcp(std::shared_ptr<tcp::acceptor> acceptor) {
  auto self = shared_from_this();
  std::chrono::milliseconds backoff{0};
  while (acceptor->is_open()) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(deps_.executor), kTuple);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) break;
    if (ec) {
      VLOG_WARN(kTarget, "Failed to accept a DNS connection: " + ec.message());
      co_await back_off(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds{0};
    if (tcp_connections_.load() >= settings_.max_tcp_connections) {
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, self->serve_tcp_connection(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> DnsProxy::serve_tcp_connection(tcp::socket socket) {
  // The connection's frame keeps the proxy: it can outlive the proxy's last other owner (a stopped
  // proxy's connections end with their sockets), and its count is handed back when the frame goes.
  auto self = shared_from_this();
  InFlight connection(tcp_connections_);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer idle(executor);
  while (true) {
    unsigned char len_bytes[2];
    idle.expires_after(settings_.tcp_idle_timeout);
    auto first =
        co_await (asio::async_read(socket, asio::buffer(len_bytes), kTuple) || idle.async_wait(kTuple));
    if (first.index() != 0 || std::get<0>(std::get<0>(first))) break;
    size_t len = (size_t{len_bytes[0]} << 8) | len_bytes[1];
    if (len == 0) break;
    Bytes query(len);
    idle.expires_after(settings_.tcp_idle_timeout);
    auto body = co_await (asio::async_read(socket, asio::buffer(query), kTuple) || idle.async_wait(kTuple));
    if (body.index() != 0 || std::get<0>(std::get<0>(body))) break;
    // A response is never a question: not answered, and the connection is closed.
    if (query.size() >= dp::kHeaderSize && (query[2] & 0x80) != 0) break;
    Bytes reply = co_await handle_request(std::move(query), Transport::Tcp);
    if (reply.size() > 0xFFFF) reply = servfail_or_empty(reply);
    Bytes framed = frame_for_tcp(reply);
    idle.expires_after(settings_.tcp_idle_timeout);
    auto sent = co_await (asio::async_write(socket, asio::buffer(framed), kTuple) || idle.async_wait(kTuple));
    if (sent.index() != 0 || std::get<0>(std::get<0>(sent))) break;
  }
  std::error_code ignored;
  socket.close(ignored);
}

asio::awaitable<Bytes> DnsProxy::handle_request(Bytes query, Transport transport) {
  auto head = dm::scan(query);
  if (!head || !head->first) co_return servfail_or_empty(query);
  std::string client_name(vantrel_core::dns_text::strip_trailing_dots(head->first->name));
  std::string decision = decision_name_of(client_name);

  if (!gate_.admits(decision)) co_return nxdomain_or_servfail(query);
  if (blocked(decision)) co_return nxdomain_or_servfail(query);

  if (auto target = remap_target(*remaps_, decision)) {
    VLOG_DEBUG(kTarget, "DNS rewrite: " + client_name + " -> " + *target);
    std::string wire_target = vantrel_core::idna::to_ascii_or_keep(*target);
    if (blocked(decision_name_of(wire_target))) co_return nxdomain_or_servfail(query);
    if (auto rewritten = dp::rewrite_query_fqdn(query, wire_target)) {
      if (!try_acquire(remaps_in_flight_, settings_.max_in_flight)) co_return servfail_or_empty(query);
      vantrel_runtime::Result<Bytes> reply;
      {
        struct Release {
          std::atomic<size_t>& c;
          ~Release() { c.fetch_sub(1, std::memory_order_relaxed); }
        } release{remaps_in_flight_};
        reply = co_await forward(std::move(*rewritten), transport);
      }
      if (!reply) co_return servfail_or_empty(query);
      auto back = dp::rewrite_response_fqdn(*reply, client_name, wire_target);
      if (!back) co_return servfail_or_empty(query);
      if (transport == Transport::Tcp) co_return std::move(*back);
      co_return fit_to_transport(std::move(*back), query);
    }
  }

  if (!try_acquire(in_flight_, settings_.max_in_flight)) co_return servfail_or_empty(query);
  struct Release {
    std::atomic<size_t>& c;
    ~Release() { c.fetch_sub(1, std::memory_order_relaxed); }
  } release{in_flight_};
  VLOG_DEBUG(kTarget, "Forwarding to upstream DNS: " + endpoint_text(upstream_));
  auto reply = co_await forward(query, transport);
  if (!reply) co_return servfail_or_empty(query);
  co_await learn_answer(*reply);
  co_return std::move(*reply);
}

asio::awaitable<void> DnsProxy::learn_answer(const Bytes& reply) {
  auto learned = gate_.addresses_to_learn(reply);
  if (!learned) co_return;
  auto executor = co_await asio::this_coro::executor;
  using Done = asio::experimental::concurrent_channel<void(std::error_code, int)>;
  auto done = std::make_shared<Done>(executor, 1);
  asio::post(deps_.learn_executor, [gate = gate_, learned = std::move(*learned), done] {
    gate.deliver(learned);
    done->try_send(std::error_code{}, 0);
  });
  // The kill switch should know the addresses before the client uses them, but a hung tool must
  // not hold the answer back for longer than the bound.
  asio::steady_timer bound(executor, settings_.learn_wait);
  co_await (done->async_receive(kTuple) || bound.async_wait(kTuple));
}

}  // namespace vantrel_privileged::dns_proxy
