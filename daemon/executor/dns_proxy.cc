#include "daemon/executor/dns_proxy.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <mutex>

#include "core/dns_text.h"
#include "daemon/executor/dns_message.h"
#include "daemon/executor/entry_forms.h"
#include "daemon/executor/idna.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_executor::dns_proxy {
namespace dp = vantrel_core::dns_packet;
namespace dm = dns_message;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr std::string_view kTarget = "vantrel_daemon_executor::dns_proxy";
constexpr size_t kUdpBuffer = 4096;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

Bytes servfail_or_empty(ByteView query) {
  if (auto r = dp::build_servfail_response(query)) return *r;
  return {};
}

Bytes nxdomain_or_servfail(ByteView query) {
  if (auto r = dp::build_nxdomain_response(query)) return *r;
  return servfail_or_empty(query);
}

// After a failed receive or accept: a persistent error (out of descriptors and the like) backs off,
// doubling from 5 ms up to 1 s, instead of spinning the loop. A success resets `backoff` to zero.
asio::awaitable<void> back_off(std::chrono::milliseconds& backoff) {
  backoff = std::min(std::chrono::milliseconds{1000}, std::max(backoff * 2, std::chrono::milliseconds{5}));
  asio::steady_timer pause(co_await asio::this_coro::executor, backoff);
  co_await pause.async_wait(kTuple);
}

// Counts one query in flight for as long as it lives.
struct InFlight {
  std::atomic<size_t>& counter;
  explicit InFlight(std::atomic<size_t>& c) : counter(c) { counter.fetch_add(1); }
  ~InFlight() { counter.fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

// The RFC 1035 two-byte length prefix and the message; the caller has checked the length.
Bytes frame_for_tcp(const Bytes& message) {
  Bytes framed(message.size() + 2);
  framed[0] = static_cast<unsigned char>(message.size() >> 8);
  framed[1] = static_cast<unsigned char>(message.size() & 0xFF);
  std::copy(message.begin(), message.end(), framed.begin() + 2);
  return framed;
}

std::string quoted(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

}  // namespace

// --- shared policy holders ---------------------------------------------------------------------

void SharedPatterns::replace(std::shared_ptr<const CompiledBlockedPatterns> next) {
  std::unique_lock lock(mu_);
  current_ = std::move(next);
}

void SharedPatterns::clear() {
  replace(std::make_shared<CompiledBlockedPatterns>());
}

std::shared_ptr<const CompiledBlockedPatterns> SharedPatterns::current() const {
  std::shared_lock lock(mu_);
  return current_;
}

void RemapTable::replace(const std::map<std::string, std::string>& pairs) {
  auto next = std::make_shared<std::unordered_map<std::string, std::string>>();
  for (const auto& [key, target] : pairs) {
    std::string k = decision_name_of(key);
    // Several keys may normalise alike; the first in key order wins.
    next->emplace(std::move(k), target);
  }
  std::unique_lock lock(mu_);
  table_ = std::move(next);
}

void RemapTable::clear() {
  replace({});
}

std::optional<std::string> RemapTable::lookup(std::string_view decision_name) const {
  std::shared_ptr<const std::unordered_map<std::string, std::string>> t;
  {
    std::shared_lock lock(mu_);
    t = table_;
  }
  if (t->empty()) return std::nullopt;
  auto it = t->find(std::string(vantrel_core::dns_text::strip_trailing_dots(decision_name)));
  if (it == t->end()) return std::nullopt;
  return it->second;
}

size_t RemapTable::size() const {
  std::shared_lock lock(mu_);
  return table_->size();
}

BlockedPredicate domain_blacklist_predicate(std::shared_ptr<const SharedPatterns> patterns) {
  return [patterns = std::move(patterns)](std::string_view name) {
    if (name.empty()) return false;
    return patterns->current()->matches_qname(name);
  };
}

std::optional<std::string> remap_target(const RemapTable& table, std::string_view decision_name) {
  if (entry_forms::host_is_always_reachable(decision_name)) return std::nullopt;
  return table.lookup(decision_name);
}

std::string decision_name_of(std::string_view client_name) {
  std::string name =
      vantrel_core::dns_text::ascii_lower(vantrel_core::dns_text::strip_trailing_dots(client_name));
  return idna::to_ascii_or_keep(name);
}

vantrel_runtime::Result<void> response_answers(ByteView query, ByteView reply) {
  auto q = dm::parse(query);
  if (!q) return vantrel_runtime::fail("cannot re-read the query this proxy sent: " + q.error().message);
  auto r = dm::parse(reply);
  if (!r) return vantrel_runtime::fail("upstream reply is not a DNS message: " + r.error().message);
  if (r->id != q->id)
    return vantrel_runtime::fail("upstream reply id " + std::to_string(r->id) +
                                 " does not match the query id " + std::to_string(q->id));
  if (q->questions.empty() || r->questions.empty())
    return vantrel_runtime::fail("upstream reply carries no question to compare against the query");
  const auto& rq = r->questions[0];
  const auto& qq = q->questions[0];
  if (vantrel_core::dns_text::ascii_lower(rq.name) != vantrel_core::dns_text::ascii_lower(qq.name) ||
      rq.type != qq.type || rq.klass != qq.klass)
    return vantrel_runtime::fail("upstream reply answers " + quoted(rq.name) + "/" + dm::type_text(rq.type) +
                                 " but the query asked " + quoted(qq.name) + "/" + dm::type_text(qq.type));
  return {};
}

Bytes fit_to_transport(Bytes reply, ByteView query) {
  size_t budget = dp::udp_response_budget(query);
  if (reply.size() <= budget) return reply;
  VLOG_DEBUG(kTarget, "DNS rewrite response is " + std::to_string(reply.size()) +
                          " bytes, over the client's UDP budget — answering TC");
  if (auto t = dp::build_truncated_response(reply)) return *t;
  return reply;
}

std::uint16_t next_query_id(vantrel_runtime::RandomSource& random) {
  std::uint8_t b[2];
  random.fill_bytes(b);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

std::optional<Bytes> build_query(const std::string& name, std::uint16_t type, std::uint16_t klass,
                                 vantrel_runtime::RandomSource& random) {
  return dm::build_query(name, type, klass, next_query_id(random));
}

// --- the proxy ---------------------------------------------------------------------------------

DnsProxy::DnsProxy(BlockedPredicate blocked, std::shared_ptr<const RemapTable> remaps, udp::endpoint upstream,
                   udp::endpoint bind, ProxyDeps deps, ProxySettings settings)
    : blocked_(std::move(blocked)),
      remaps_(std::move(remaps)),
      upstream_(upstream),
      bind_(bind),
      deps_(std::move(deps)),
      settings_(settings) {}

void DnsProxy::send_udp(std::shared_ptr<udp::socket> socket, udp::endpoint to, Bytes reply) {
  auto buffer = std::make_shared<Bytes>(std::move(reply));
  asio::post(socket->get_executor(), [socket, to, buffer] {
    socket->async_send_to(asio::buffer(*buffer), to, [buffer](std::error_code ec, size_t) {
      if (ec) std::fprintf(stderr, "Failed to send response: %s\n", ec.message().c_str());
    });
  });
}

asio::awaitable<void> DnsProxy::serve_udp(std::shared_ptr<udp::socket> socket) {
  VLOG_INFO(kTarget, "DNS filter (UDP) running on " + bind_.address().to_string() + ":" +
                         std::to_string(bind_.port()) + ", forwarding other queries upstream.");
  auto self = shared_from_this();
  std::vector<unsigned char> buf(kUdpBuffer);
  std::chrono::milliseconds backoff{0};
  while (socket->is_open()) {
    udp::endpoint from;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from, kTuple);
    if (ec == asio::error::operation_aborted || !socket->is_open()) break;
    if (ec) {
      VLOG_WARN(kTarget, "Failed to receive request: " + ec.message());
      co_await back_off(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds{0};
    Bytes query(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (in_flight_.load() >= settings_.max_in_flight) {
      send_udp(socket, from, servfail_or_empty(query));
      continue;
    }
    auto guard = std::make_shared<InFlight>(in_flight_);
    // One strand per query: the awaitable operators of the exchange resume on it.
    asio::co_spawn(
        asio::make_strand(deps_.executor),
        [self, socket, from, query = std::move(query), guard]() mutable -> asio::awaitable<void> {
          Bytes reply = co_await self->handle_request(std::move(query), Transport::Udp);
          self->send_udp(socket, from, std::move(reply));
        },
        asio::detached);
  }
}

asio::awaitable<void> DnsProxy::serve_tcp(std::shared_ptr<tcp::acceptor> acceptor) {
  auto self = shared_from_this();
  std::chrono::milliseconds backoff{0};
  while (acceptor->is_open()) {
    auto [ec, socket] = co_await acceptor->async_accept(kTuple);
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
    asio::co_spawn(asio::make_strand(deps_.executor), self->serve_tcp_connection(std::move(socket)),
                   asio::detached);
  }
}

asio::awaitable<void> DnsProxy::serve_tcp_connection(tcp::socket socket) {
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
    Bytes reply;
    if (in_flight_.load() >= settings_.max_in_flight) {
      reply = servfail_or_empty(query);
    } else {
      InFlight guard(in_flight_);
      reply = co_await handle_request(std::move(query), Transport::Tcp);
    }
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
  auto msg = dm::parse(query);
  if (!msg || msg->questions.empty()) co_return servfail_or_empty(query);
  std::string client_name(vantrel_core::dns_text::strip_trailing_dots(msg->questions[0].name));
  std::string decision = decision_name_of(client_name);

  if (!gate_.admits(decision)) co_return nxdomain_or_servfail(query);

  if (auto target = remap_target(*remaps_, decision)) {
    VLOG_DEBUG(kTarget, "DNS rewrite: " + client_name + " -> " + *target);
    std::string wire_target = idna::to_ascii_or_keep(*target);
    if (auto rewritten = dp::rewrite_query_fqdn(query, wire_target)) {
      auto reply = co_await forward(std::move(*rewritten), transport);
      if (!reply) co_return servfail_or_empty(query);
      auto back = dp::rewrite_response_fqdn(*reply, client_name, wire_target);
      if (!back) co_return servfail_or_empty(query);
      if (transport == Transport::Tcp) co_return std::move(*back);
      co_return fit_to_transport(std::move(*back), query);
    }
  }

  if (blocked_ && blocked_(decision)) co_return nxdomain_or_servfail(query);

  VLOG_DEBUG(kTarget, "Forwarding to upstream DNS: " + upstream_.address().to_string() + ":" +
                          std::to_string(upstream_.port()));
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

asio::awaitable<vantrel_runtime::Result<Bytes>> DnsProxy::forward(Bytes query, Transport transport) {
  // (Not a conditional expression around the two awaits: g++ 12 destroys its temporaries twice.)
  vantrel_runtime::Result<Bytes> reply;
  if (transport == Transport::Tcp)
    reply = co_await forward_tcp(query);
  else
    reply = co_await forward_udp(query);
  if (!reply) co_return reply;
  if (auto ok = response_answers(query, *reply); !ok) co_return std::unexpected(ok.error());
  co_return reply;
}

asio::awaitable<vantrel_runtime::Result<Bytes>> DnsProxy::forward_udp(const Bytes& query) {
  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  std::error_code ec;
  socket.open(upstream_.protocol(), ec);
  if (!ec) socket.bind(udp::endpoint(upstream_.protocol(), 0), ec);
  if (!ec) socket.connect(upstream_, ec);
  if (ec) co_return vantrel_runtime::fail("upstream socket: " + ec.message());
  auto [send_ec, sent] = co_await socket.async_send(asio::buffer(query), kTuple);
  if (send_ec) co_return vantrel_runtime::fail("sending to the upstream: " + send_ec.message());
  Bytes buf(kUdpBuffer, 0);
  auto got = co_await (socket.async_receive(asio::buffer(buf), kTuple) ||
                       deps_.clock->sleep_for(settings_.upstream_timeout));
  if (got.index() == 1) co_return vantrel_runtime::fail("the upstream did not answer in time");
  auto [recv_ec, n] = std::get<0>(got);
  if (recv_ec) co_return vantrel_runtime::fail("receiving from the upstream: " + recv_ec.message());
  buf.resize(n);
  co_return buf;
}

asio::awaitable<vantrel_runtime::Result<Bytes>> DnsProxy::forward_tcp(const Bytes& query) {
  if (query.size() > 0xFFFF) co_return vantrel_runtime::fail("query too long for TCP framing");
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::steady_timer deadline(executor, settings_.upstream_timeout);
  auto connected =
      co_await (socket.async_connect(tcp::endpoint(upstream_.address(), upstream_.port()), kTuple) ||
                deadline.async_wait(kTuple));
  if (connected.index() == 1) co_return vantrel_runtime::fail("the upstream did not answer in time");
  if (auto ec = std::get<0>(std::get<0>(connected)))
    co_return vantrel_runtime::fail("connecting to the upstream: " + ec.message());
  Bytes framed = frame_for_tcp(query);
  auto wrote =
      co_await (asio::async_write(socket, asio::buffer(framed), kTuple) || deadline.async_wait(kTuple));
  if (wrote.index() == 1 || std::get<0>(std::get<0>(wrote)))
    co_return vantrel_runtime::fail("sending to the upstream failed");
  unsigned char len_bytes[2];
  auto head =
      co_await (asio::async_read(socket, asio::buffer(len_bytes), kTuple) || deadline.async_wait(kTuple));
  if (head.index() == 1) co_return vantrel_runtime::fail("the upstream did not answer in time");
  if (std::get<0>(std::get<0>(head))) co_return vantrel_runtime::fail("the upstream closed the connection");
  Bytes reply((size_t{len_bytes[0]} << 8) | len_bytes[1]);
  auto body = co_await (asio::async_read(socket, asio::buffer(reply), kTuple) || deadline.async_wait(kTuple));
  if (body.index() == 1) co_return vantrel_runtime::fail("the upstream did not answer in time");
  if (std::get<0>(std::get<0>(body))) co_return vantrel_runtime::fail("the upstream closed the connection");
  co_return reply;
}

asio::awaitable<void> DnsProxy::prime_always_reachable(std::vector<std::string> names) {
  if (!gate_.is_internet_blocked()) co_return;
  auto executor = co_await asio::this_coro::executor;
  for (const auto& name : names) {
    for (std::uint16_t type : {dp::kTypeA, dp::kTypeAaaa}) {
      auto query = build_query(name, type, 1, *deps_.random);
      if (!query) continue;
      auto reply = co_await forward(std::move(*query), Transport::Udp);
      if (!reply) {
        VLOG_WARN(kTarget,
                  "priming " + name + " (" + dm::type_text(type) + ") failed: " + reply.error().message);
        continue;
      }
      // The sink may block on tools: run it where the query path is not.
      using Done = asio::experimental::concurrent_channel<void(std::error_code, int)>;
      auto done = std::make_shared<Done>(executor, 1);
      asio::post(deps_.learn_executor, [gate = gate_, reply = std::move(*reply), done] {
        gate.observe_answer(reply);
        done->try_send(std::error_code{}, 0);
      });
      co_await done->async_receive(kTuple);
    }
  }
}

}  // namespace vantrel_daemon_executor::dns_proxy
