// The filtering DNS server on a loopback address. For every query it decides, on the name asked,
// between NXDOMAIN (blocked, or not always reachable while the internet is blocked), an answer
// fetched for a remap target and rewritten to carry the asked name, and the upstream's answer passed
// through. It serves UDP and TCP (RFC 1035 two-byte framing) on the bind address and, when that is
// an IPv4 address, on [::1] at the same port; it forwards over the transport the client used, so a
// client's TCP retry of a truncated answer works.
//
// How the UDP work is carried: a few worker threads, each with its own io_context and its own
// SO_REUSEPORT socket per address, so the kernel spreads clients over them and a query never
// changes threads. A worker reads datagrams in batches, answers what it can decide alone (blocked,
// refused by the gate, malformed) inline in the loop, and turns only the queries that need the
// upstream into pending exchanges, tracked by the worker with one deadline queue (every exchange
// has the same 5 s limit, so arrival order is deadline order) and one sleep on the Clock. The
// exchanges go out on a small pool of connected sockets per worker, each on a source port of its
// own that the kernel picks at random, and each replaced by a fresh one after a number of queries
// or a time, so the source port stays unpredictable; every query goes out under a random id unique
// on its socket, and an answer is taken only from the upstream's address and port, with an id in
// use and the question asked (anything else is ignored). An exchange still unanswered after a
// second goes out again, on its socket under its id, each second until its wait ends, so a query
// the upstream dropped under a burst is still answered in time. Replies go out in batches, and
// while the batches read are full a worker that has just emptied its socket reads on for a few
// tens of microseconds before it sleeps, so a burst costs one wake-up. TCP clients, far fewer, run
// as coroutines on the helper's runtime.
//
// Flood safety: forwarded queries in flight are capped (SERVFAIL at once above the cap), and so are
// remapped ones, separately, and the ids in use on one upstream socket; an answer the proxy decides
// alone never waits for any of them, so a flood of forwarded names cannot turn a blocked name into
// SERVFAIL. TCP connections are capped and time out when idle, and a persistent receive error backs
// off instead of spinning. Address learning for the kill switch runs on a separate executor with a
// bounded wait, so a hung tool cannot stall DNS.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/dns_packet.h"
#include "core/patterns/regex_util.h"
#include "privileged/dns_proxy/always_reachable_gate.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/error.h"
#include "shared/runtime/random.h"

namespace vantrel_privileged::dns_proxy {

using vantrel_core::dns_packet::Bytes;
using vantrel_core::dns_packet::ByteView;
using vantrel_core::regex_util::CompiledBlockedPatterns;

// The compiled blocked patterns, replaced whole: a new policy is compiled aside and swapped in, so
// queries never wait on a compile. A reader locks one of several stripes (the one of its thread) and
// a replacement locks them all, so the UDP workers asking at once share no lock and no reference
// count, and the patterns replaced are freed as soon as the new ones are in.
class SharedPatterns {
 public:
  void replace(std::shared_ptr<const CompiledBlockedPatterns> next);
  void clear();
  std::shared_ptr<const CompiledBlockedPatterns> current() const;
  // The current patterns' matches_qname.
  bool matches_qname(std::string_view decision_name) const;

 private:
  static constexpr size_t kStripes = 16;
  struct alignas(64) Stripe {
    std::mutex mu;
  };
  std::mutex& stripe() const;

  mutable std::array<Stripe, kStripes> stripes_;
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
  // Read without the lock: most policies remap nothing, and then no query touches the lock.
  std::atomic<size_t> size_{0};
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

// The error answer dns_packet::build_error_response gives for `message` (a query), written over
// the query itself: the answer's length, or none when the query cannot be answered so. The UDP
// workers answer what they decide alone this way, with no allocation.
std::optional<size_t> error_response_in_place(std::span<unsigned char> message, std::uint8_t rcode);

// A query for one name with a random id; none when the name is not a valid domain name.
std::optional<Bytes> build_query(const std::string& name, std::uint16_t type, std::uint16_t klass,
                                 vantrel_runtime::RandomSource& random);

// A random 16-bit query id.
std::uint16_t next_query_id(vantrel_runtime::RandomSource& random);

enum class Transport { Udp, Tcp };

struct ProxySettings {
  std::chrono::milliseconds upstream_timeout{5000};
  // Forwarded queries waiting on the upstream at once, UDP and TCP together; above it a forwarded
  // query is answered SERVFAIL at once. Remapped queries have a bound of their own of the same size.
  size_t max_in_flight = 1024;
  size_t max_tcp_connections = 128;
  std::chrono::milliseconds tcp_idle_timeout{10000};
  // How long a query waits for its addresses to reach the kill switch before it answers anyway.
  std::chrono::milliseconds learn_wait{2000};
  // UDP worker threads; 0 picks default_worker_count().
  size_t workers = 0;
  // How long a worker keeps reading an emptied socket before it sleeps, while the last batch it read
  // was full; 0: it sleeps at once.
  std::chrono::microseconds receive_spin{50};
  // Connected upstream sockets per UDP worker, and when one is replaced by a fresh one on a new
  // source port: after this many queries or this long, whichever comes first.
  size_t upstream_sockets = 4;
  size_t upstream_socket_queries = 256;
  std::chrono::milliseconds upstream_socket_lifetime{1000};
  // A UDP exchange still unanswered after this long goes out again, on its socket under its id,
  // and again each time as long has passed, until its wait runs out: a query the upstream dropped
  // (its receive buffer full under a burst) is then still answered within the client's own wait,
  // not by the SERVFAIL at the end of the proxy's. 0: each query goes out once.
  std::chrono::milliseconds upstream_resend{1000};
  // Exchanges waiting on one pooled upstream socket at once (its ids in use, at most 65,535); a
  // query that finds its socket full is answered SERVFAIL at once.
  size_t upstream_socket_pending = 4096;
};

// One UDP worker per core the process may run on, at most four: past that the loopback and the
// clients are the limit.
size_t default_worker_count();

// What the proxy runs on. The clock and random source must outlive the proxy.
struct ProxyDeps {
  // TCP connections and the priming exchanges (coroutines; each gets a strand of its own).
  asio::any_io_executor executor;
  // The gate's address sink (it may block on tools): a thread of its own.
  asio::any_io_executor learn_executor;
  vantrel_runtime::Clock* clock;
  vantrel_runtime::RandomSource* random;
};

class DnsProxy : public std::enable_shared_from_this<DnsProxy> {
 public:
  DnsProxy(BlockedPredicate blocked, std::shared_ptr<const RemapTable> remaps,
           asio::ip::udp::endpoint upstream, asio::ip::udp::endpoint bind, ProxyDeps deps,
           ProxySettings settings = {});
  ~DnsProxy();
  DnsProxy(const DnsProxy&) = delete;
  DnsProxy& operator=(const DnsProxy&) = delete;

  // Replaces the proxy's own gate (which has no sink). Call before serve().
  void with_always_reachable_gate(AlwaysReachableGate gate) { gate_ = std::move(gate); }
  const AlwaysReachableGate& gate() const { return gate_; }
  bool has_primed_an_address() const { return gate_.has_learned_an_address(); }
  // The address the UDP sockets are bound to (with the port chosen when the bind port was 0).
  const asio::ip::udp::endpoint& bind_address() const { return bind_; }
  const asio::ip::udp::endpoint& upstream() const { return upstream_; }
  // Forwarded and remapped queries waiting on the upstream now.
  size_t in_flight() const { return in_flight_.load() + remaps_in_flight_.load(); }
  size_t worker_count() const;
  // Whether the proxy also listens on [::1].
  bool serves_ipv6() const { return serves_ipv6_; }

  // Binds every socket and starts serving: the UDP workers and the TCP listeners. Only a failure
  // of the UDP socket on the bind address is an error (its system error text); TCP and [::1] are
  // extras that are logged and left out when they cannot be bound. Call once.
  vantrel_runtime::Result<void> serve();
  // Stops the workers and closes every socket; queries in flight are dropped. Idempotent; called by
  // the destructor. REQUIRES: not called on one of the proxy's worker threads.
  void stop();

  // The decision for one query arriving over TCP; always gives the bytes to send (possibly empty).
  asio::awaitable<Bytes> handle_request(Bytes query, Transport transport);

  // One exchange with the upstream over `transport`, verified with `response_answers`.
  asio::awaitable<vantrel_runtime::Result<Bytes>> forward(Bytes query, Transport transport);

  // One priming pass: A and AAAA queries for each name, answers handed to the gate. Nothing while
  // the internet is open.
  asio::awaitable<void> prime_always_reachable(std::vector<std::string> names);

  class Worker;

 private:
  friend class Worker;
  asio::awaitable<vantrel_runtime::Result<Bytes>> forward_udp(const Bytes& query);
  asio::awaitable<vantrel_runtime::Result<Bytes>> forward_tcp(const Bytes& query);
  asio::awaitable<void> learn_answer(const Bytes& reply);
  asio::awaitable<void> serve_tcp(std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
  asio::awaitable<void> serve_tcp_connection(asio::ip::tcp::socket socket);
  vantrel_runtime::Result<void> bind_tcp(const asio::ip::address& address);
  // Whether a TCP listener could bind `port` at `address` now.
  bool tcp_port_free(const asio::ip::address& address, std::uint16_t port);

  // Whether the policy answers `decision_name` with NXDOMAIN.
  bool blocked(std::string_view decision_name) const { return blocked_ && blocked_(decision_name); }

  BlockedPredicate blocked_;
  std::shared_ptr<const RemapTable> remaps_;
  asio::ip::udp::endpoint upstream_;
  asio::ip::udp::endpoint bind_;
  ProxyDeps deps_;
  ProxySettings settings_;
  AlwaysReachableGate gate_;
  std::atomic<size_t> in_flight_{0};
  std::atomic<size_t> remaps_in_flight_{0};
  std::atomic<size_t> tcp_connections_{0};
  bool serves_ipv6_ = false;
  std::vector<std::shared_ptr<Worker>> workers_;
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::atomic<bool> stopped_{false};
};

}  // namespace vantrel_privileged::dns_proxy
