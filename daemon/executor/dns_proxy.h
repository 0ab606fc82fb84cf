// The filtering DNS server on a loopback address. For every query it decides, on the name asked,
// between NXDOMAIN (blocked, or not always reachable while the internet is blocked), an answer
// fetched for a remap target and rewritten to carry the asked name, and the upstream's answer passed
// through. It serves UDP and TCP (RFC 1035 two-byte framing) and forwards over the transport the
// client used, so a client's TCP retry of a truncated answer works.
//
// Flood safety: queries in flight are capped (SERVFAIL at once above the cap), TCP connections are
// capped and time out when idle, and a persistent receive error backs off instead of spinning.
// Address learning for the kill switch runs on a separate executor with a bounded wait, so a hung
// tool cannot stall DNS.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/dns_packet.h"
#include "daemon/executor/always_reachable_gate.h"
#include "daemon/executor/regex_util.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/error.h"
#include "shared/runtime/random.h"

namespace vantrel_daemon_executor::dns_proxy {

using regex_util::CompiledBlockedPatterns;
using vantrel_core::dns_packet::Bytes;
using vantrel_core::dns_packet::ByteView;

// The compiled blocked patterns, replaced whole: a new policy is compiled aside and swapped in, so
// queries never wait on a compile. Readers take a snapshot under a lock held only for the copy.
class SharedPatterns {
 public:
  void replace(std::shared_ptr<const CompiledBlockedPatterns> next);
  void clear();
  std::shared_ptr<const CompiledBlockedPatterns> current() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const CompiledBlockedPatterns> current_ = std::make_shared<CompiledBlockedPatterns>();
};

// Names to remap, keyed by the normalised wire form of the name (ASCII lowered, trailing dots
// removed, international labels as "xn--"), replaced whole like the patterns.
class RemapTable {
 public:
  void replace(const std::map<std::string, std::string>& pairs);
  void clear();
  std::optional<std::string> lookup(std::string_view decision_name) const;
  size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const std::unordered_map<std::string, std::string>> table_ =
      std::make_shared<std::unordered_map<std::string, std::string>>();
};

using BlockedPredicate = std::function<bool(std::string_view decision_name)>;

BlockedPredicate domain_blacklist_predicate(std::shared_ptr<const SharedPatterns> patterns);

// The remap target of a decision name; always-reachable names are never remapped.
std::optional<std::string> remap_target(const RemapTable& table, std::string_view decision_name);

// The decision form of a name: trailing dots removed, ASCII lowered, non-ASCII labels in ACE form.
std::string decision_name_of(std::string_view client_name);

// Checks that `reply` answers `query`: same id, same first question (name ignoring ASCII case, type,
// class).
vantrel_runtime::Result<void> response_answers(ByteView query, ByteView reply);

// The reply cut to a TC answer when it exceeds the client's UDP budget.
Bytes fit_to_transport(Bytes reply, ByteView query);

// A query for one name with a random id; none when the name is not a valid domain name.
std::optional<Bytes> build_query(const std::string& name, std::uint16_t type, std::uint16_t klass,
                                 vantrel_runtime::RandomSource& random);

// A random 16-bit query id.
std::uint16_t next_query_id(vantrel_runtime::RandomSource& random);

enum class Transport { Udp, Tcp };

struct ProxySettings {
  std::chrono::milliseconds upstream_timeout{5000};
  // Queries being answered at once, UDP and TCP together; above it the answer is SERVFAIL at once.
  size_t max_in_flight = 1024;
  size_t max_tcp_connections = 128;
  std::chrono::milliseconds tcp_idle_timeout{10000};
  // How long a query waits for its addresses to reach the kill switch before it answers anyway.
  std::chrono::milliseconds learn_wait{2000};
};

// What the proxy runs on. The clock and the random source must outlive the proxy.
struct ProxyDeps {
  // Query and connection coroutines (each on a strand of its own).
  asio::any_io_executor executor;
  // The gate's address sink, which may block on external tools: a thread of its own.
  asio::any_io_executor learn_executor;
  // The upstream wait of a UDP exchange runs on it.
  vantrel_runtime::Clock* clock = nullptr;
  // Ids of the proxy's own queries.
  vantrel_runtime::RandomSource* random = nullptr;
};

class DnsProxy : public std::enable_shared_from_this<DnsProxy> {
 public:
  DnsProxy(BlockedPredicate blocked, std::shared_ptr<const RemapTable> remaps,
           asio::ip::udp::endpoint upstream, asio::ip::udp::endpoint bind, ProxyDeps deps,
           ProxySettings settings = {});
  DnsProxy(const DnsProxy&) = delete;
  DnsProxy& operator=(const DnsProxy&) = delete;

  // Replaces the proxy's own gate (which has no sink). Call before serving.
  void with_always_reachable_gate(AlwaysReachableGate gate) { gate_ = std::move(gate); }
  const AlwaysReachableGate& gate() const { return gate_; }
  bool has_primed_an_address() const { return gate_.has_learned_an_address(); }
  const asio::ip::udp::endpoint& bind_address() const { return bind_; }
  const asio::ip::udp::endpoint& upstream() const { return upstream_; }
  size_t in_flight() const { return in_flight_.load(); }

  // Receive loops; each runs until its socket is closed or the coroutine is cancelled. The UDP
  // socket's executor must be a strand and the loop spawned on it: replies are sent through it, so
  // the socket is only ever touched there.
  asio::awaitable<void> serve_udp(std::shared_ptr<asio::ip::udp::socket> socket);
  asio::awaitable<void> serve_tcp(std::shared_ptr<asio::ip::tcp::acceptor> acceptor);

  // The decision for one query; always gives the bytes to send (possibly empty).
  asio::awaitable<Bytes> handle_request(Bytes query, Transport transport);

  // One exchange with the upstream over `transport`, verified with `response_answers`.
  asio::awaitable<vantrel_runtime::Result<Bytes>> forward(Bytes query, Transport transport);

  // One priming pass: A and AAAA queries for each name, answers handed to the gate. Nothing while
  // the internet is open.
  asio::awaitable<void> prime_always_reachable(std::vector<std::string> names);

 private:
  asio::awaitable<vantrel_runtime::Result<Bytes>> forward_udp(const Bytes& query);
  asio::awaitable<vantrel_runtime::Result<Bytes>> forward_tcp(const Bytes& query);
  asio::awaitable<void> learn_answer(const Bytes& reply);
  asio::awaitable<void> serve_tcp_connection(asio::ip::tcp::socket socket);
  void send_udp(std::shared_ptr<asio::ip::udp::socket> socket, asio::ip::udp::endpoint to, Bytes reply);

  BlockedPredicate blocked_;
  std::shared_ptr<const RemapTable> remaps_;
  asio::ip::udp::endpoint upstream_;
  asio::ip::udp::endpoint bind_;
  ProxyDeps deps_;
  ProxySettings settings_;
  AlwaysReachableGate gate_;
  std::atomic<size_t> in_flight_{0};
  std::atomic<size_t> tcp_connections_{0};
};

}  // namespace vantrel_daemon_executor::dns_proxy
