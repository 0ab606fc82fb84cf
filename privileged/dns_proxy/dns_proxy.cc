#include "privileged/dns_proxy/dns_proxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "core/dns_text.h"
#include "core/patterns/entry_forms.h"
#include "core/patterns/idna.h"
#include "privileged/dns_proxy/dns_message.h"
#include "shared/runtime/runtime.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_privileged::dns_proxy {
namespace dp = vantrel_core::dns_packet;
namespace dm = dns_message;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr std::string_view kTarget = "vantrel_privileged::dns_proxy";
constexpr size_t kUdpBuffer = 4096;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Datagrams read (and replies written) per system call.
constexpr size_t kBatch = 32;
// Batches read per wake-up before the worker looks at its other work (upstream replies, timers).
constexpr size_t kBatchesPerWake = 8;

Bytes servfail_or_empty(ByteView query) {
  if (auto r = dp::build_servfail_response(query)) return *r;
  return {};
}

Bytes nxdomain_or_servfail(ByteView query) {
  if (auto r = dp::build_nxdomain_response(query)) return *r;
  return servfail_or_empty(query);
}

}  // namespace

std::optional<size_t> error_response_in_place(std::span<unsigned char> message, std::uint8_t rcode) {
  ByteView query(message.data(), message.size());
  if (query.size() < dp::kHeaderSize) return std::nullopt;
  // The end of the question section; the names are walked as the copying builder walks them.
  size_t behind = dp::kHeaderSize;
  for (size_t i = 0, count = dp::be16(query, 4); i < count; ++i) {
    auto end = dp::skip_name(query, behind);
    if (!end || *end + 4 > query.size()) return std::nullopt;
    behind = *end + 4;
  }
  size_t length = query.size();
  // A query carrying answer or authority records keeps its questions only.
  if (dp::be16(query, 6) != 0 || dp::be16(query, 8) != 0) {
    length = behind;
    message[10] = message[11] = 0;
  }
  message[2] |= 0x80;
  message[3] = static_cast<unsigned char>((message[3] & 0xF0) | (rcode & 0x0F));
  message[6] = message[7] = message[8] = message[9] = 0;
  return length;
}

namespace {

// A persistent error (out of descriptors and the like) backs off, doubling from 5 ms up to 1 s,
// instead of spinning the loop. A success resets `backoff` to zero.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds backoff) {
  return std::min(std::chrono::milliseconds{1000}, std::max(backoff * 2, std::chrono::milliseconds{5}));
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

// Takes one slot under `cap`; false when the cap is reached.
bool try_acquire(std::atomic<size_t>& counter, size_t cap) {
  size_t now = counter.load(std::memory_order_relaxed);
  while (now < cap)
    if (counter.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) return true;
  return false;
}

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

std::string endpoint_text(const udp::endpoint& e) {
  std::string ip = e.address().to_string();
  return (e.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(e.port());
}

// What the proxy decides for one query from its question alone.
struct Decision {
  enum Kind { Answer, Forward, Remap } kind = Answer;
  Bytes answer;             // Answer: the bytes to send
  std::string client_name;  // Remap: as asked, trailing dots removed
  std::string wire_target;  // Remap: the target in the form names travel in
  Bytes upstream_query;     // Remap: the rewritten query
};

// Compares the first question of an upstream reply with the one sent.
vantrel_runtime::Result<void> same_question(const dm::Head& sent, const dm::Head& reply) {
  if (reply.id != sent.id)
    return vantrel_runtime::fail("upstream reply id " + std::to_string(reply.id) +
                                 " does not match the query id " + std::to_string(sent.id));
  if (!sent.first || !reply.first)
    return vantrel_runtime::fail("upstream reply carries no question to compare against the query");
  const auto& rq = *reply.first;
  const auto& qq = *sent.first;
  if (vantrel_core::dns_text::ascii_lower(rq.name) != vantrel_core::dns_text::ascii_lower(qq.name) ||
      rq.type != qq.type || rq.klass != qq.klass)
    return vantrel_runtime::fail("upstream reply answers " + quoted(rq.name) + "/" + dm::type_text(rq.type) +
                                 " but the query asked " + quoted(qq.name) + "/" + dm::type_text(qq.type));
  return {};
}

// response_answers with the query already read.
vantrel_runtime::Result<void> reply_answers(const dm::Head& sent, ByteView reply) {
  auto r = dm::scan(reply);
  if (!r) return vantrel_runtime::fail("upstream reply is not a DNS message: " + r.error().message);
  return same_question(sent, *r);
}

}  // namespace

namespace {

// The first question of a message as it stands on the wire (name, type and class), into `out`;
// empty when the message has none that can be read.
void question_bytes(ByteView message, Bytes& out) {
  out.clear();
  if (message.size() < dp::kHeaderSize || dp::be16(message, 4) == 0) return;
  auto end = dp::skip_name(message, dp::kHeaderSize);
  if (!end || *end + 4 > message.size()) return;
  out.assign(message.begin() + dp::kHeaderSize, message.begin() + static_cast<std::ptrdiff_t>(*end + 4));
}

// Whether `reply` carries `question` (from question_bytes) as its first question, the name compared
// ignoring ASCII case: the check response_answers makes, without building the reply's question.
bool asks_same_question(const Bytes& question, ByteView reply) {
  if (question.empty() || reply.size() < dp::kHeaderSize + question.size() || dp::be16(reply, 4) == 0)
    return false;
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  // The name's bytes ignoring the case of letters (no label length reaches a letter's code); type
  // and class exactly.
  const size_t name = question.size() - 4;
  for (size_t i = 0; i < name; ++i)
    if (lower(question[i]) != lower(reply[dp::kHeaderSize + i])) return false;
  return std::equal(question.end() - 4, question.end(),
                    reply.begin() + static_cast<std::ptrdiff_t>(dp::kHeaderSize + name));
}

}  // namespace

// --- shared policy holders ---------------------------------------------------------------------

std::mutex& SharedPatterns::stripe() const {
  static std::atomic<size_t> next_thread{0};
  thread_local const size_t index = next_thread.fetch_add(1, std::memory_order_relaxed);
  return stripes_[index % kStripes].mu;
}

void SharedPatterns::replace(std::shared_ptr<const CompiledBlockedPatterns> next) {
  for (auto& s : stripes_) s.mu.lock();
  current_.swap(next);
  for (auto& s : stripes_) s.mu.unlock();
  // `next` holds the patterns replaced: freed here, outside the locks, unless a caller of current()
  // still holds them.
}

void SharedPatterns::clear() {
  replace(std::make_shared<CompiledBlockedPatterns>());
}

std::shared_ptr<const CompiledBlockedPatterns> SharedPatterns::current() const {
  std::lock_guard lock(stripe());
  return current_;
}

bool SharedPatterns::matches_qname(std::string_view decision_name) const {
  std::lock_guard lock(stripe());
  return current_->matches_qname(decision_name);
}

void RemapTable::replace(const std::map<std::string, std::string>& pairs) {
  auto next = std::make_shared<std::unordered_map<std::string, std::string>>();
  for (const auto& [key, target] : pairs) {
    std::string k = decision_name_of(key);
    // Several keys may normalise alike; the first in key order wins.
    next->emplace(std::move(k), target);
  }
  std::unique_lock lock(mu_);
  size_.store(next->size());
  table_ = std::move(next);
}

void RemapTable::clear() {
  replace({});
}

std::optional<std::string> RemapTable::lookup(std::string_view decision_name) const {
  if (size_.load(std::memory_order_relaxed) == 0) return std::nullopt;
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
  return size_.load();
}

BlockedPredicate domain_blacklist_predicate(std::shared_ptr<const SharedPatterns> patterns) {
  return [patterns = std::move(patterns)](std::string_view name) {
    if (name.empty()) return false;
    return patterns->matches_qname(name);
  };
}

std::optional<std::string> remap_target(const RemapTable& table, std::string_view decision_name) {
  if (table.size() == 0) return std::nullopt;
  if (vantrel_core::entry_forms::host_is_always_reachable(decision_name)) return std::nullopt;
  return table.lookup(decision_name);
}

std::string decision_name_of(std::string_view client_name) {
  std::string name =
      vantrel_core::dns_text::ascii_lower(vantrel_core::dns_text::strip_trailing_dots(client_name));
  return vantrel_core::idna::to_ascii_or_keep(name);
}

vantrel_runtime::Result<void> response_answers(ByteView query, ByteView reply) {
  auto q = dm::scan(query);
  if (!q) return vantrel_runtime::fail("cannot re-read the query this proxy sent: " + q.error().message);
  return reply_answers(*q, reply);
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

size_t default_worker_count() {
  // The cores this process may run on (its affinity), not the machine's.
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp<size_t>(static_cast<size_t>(cores), 1, 4);
}

// --- the UDP worker ----------------------------------------------------------------------------

// One thread, one io_context, one SO_REUSEPORT socket per listening address. Everything in here
// runs on the worker's thread, except stop() and post_learned().
class DnsProxy::Worker : public std::enable_shared_from_this<DnsProxy::Worker> {
 public:
  Worker(DnsProxy& proxy, size_t index) : proxy_(proxy), index_(index) {}
  ~Worker() { stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Binds one socket at `at` (SO_REUSEPORT, so every worker has its own); the bound endpoint.
  vantrel_runtime::Result<udp::endpoint> listen(const udp::endpoint& at);
  void start();
  void stop();

 private:
  struct Listener {
    explicit Listener(asio::io_context& ctx) : socket(ctx) {}
    udp::socket socket;
    std::chrono::milliseconds backoff{0};
    // Whether the last batch read from it was full: only then is a burst still arriving, and only
    // then does the worker read on for a while once the socket is empty.
    bool last_batch_full = false;
  };
  // A socket connected to the upstream from a source port of its own (the kernel picks it at random
  // when the socket connects), shared by many exchanges: each exchange sends under an id of its
  // own, drawn at random and unique on the socket, and an answer is taken only when it comes from
  // the upstream's address and port (the connected socket sees no others) with an id in use and the
  // question that was asked. After a number of queries or a time it is retired for a fresh socket
  // on a new port, and closed once its last exchange has ended.
  struct Upstream {
    explicit Upstream(asio::io_context& ctx) : socket(ctx) {}
    udp::socket socket;
    std::unordered_map<std::uint16_t, std::uint32_t> pending;  // id sent under -> slot
    size_t queries = 0;
    vantrel_runtime::SteadyTime opened{};
    bool retired = false;
    bool reading = false;  // a wait for its answers is armed
  };
  // A query waiting on the upstream. Slots are reused; `generation` tells a late completion of an
  // earlier occupant from the current one.
  struct Exchange {
    std::shared_ptr<Upstream> upstream;
    std::uint16_t upstream_id = 0;  // the id the query went out under
    Bytes question;                 // its first question as it went out (name, type, class)
    std::uint32_t generation = 0;
    bool live = false;
    bool learning = false;  // the reply is held until the kill switch has its addresses
    Decision::Kind kind = Decision::Forward;
    Listener* listener = nullptr;
    udp::endpoint client;
    Bytes query;  // as the client sent it
    dm::Head sent;
    std::string client_name;
    std::string wire_target;
    Bytes reply;
  };
  struct Due {
    std::uint32_t slot;
    std::uint32_t generation;
    vantrel_runtime::SteadyTime deadline;
  };

  void arm(Listener& l);
  void pause_then_arm(Listener& l);
  void drain(Listener& l);
  // The decision for one datagram (in the receive buffer, which an answer decided here may be
  // written over): an answer to send now, or an exchange started.
  void handle(Listener& l, std::span<unsigned char> datagram, const udp::endpoint& from);
  // Answers `datagram` with `rcode` by rewriting it in place; a query too broken for that gets
  // SERVFAIL (NXDOMAIN first), or nothing, as the copying builders give.
  void answer_in_place(Listener& l, std::span<unsigned char> datagram, const udp::endpoint& to,
                       std::uint8_t rcode);
  void start_exchange(Listener& l, ByteView query, const udp::endpoint& from, dm::Head head,
                      Decision decision);
  // The pooled socket the next query goes out on, opened or replaced as its schedule says; none
  // when no socket can be opened.
  std::shared_ptr<Upstream> upstream_for_next_query();
  std::shared_ptr<Upstream> open_upstream();
  // An id not in use on `up`, drawn from the random source.
  std::uint16_t fresh_id(const Upstream& up);
  void arm_upstream(const std::shared_ptr<Upstream>& up);
  void on_upstream_readable(const std::shared_ptr<Upstream>& up, std::error_code ec);
  // One datagram read from `up`: the answer of one of its exchanges, or ignored.
  void on_upstream_datagram(Upstream& up, std::span<unsigned char> reply);
  void close_if_done(Upstream& up);
  void finish(std::uint32_t slot, Bytes answer);
  // The same for an answer that lies in a receive buffer until the next batch is read: queued with
  // the batch's other replies, not sent on its own.
  void finish_in_batch(std::uint32_t slot, std::span<const unsigned char> answer);
  void release(std::uint32_t slot);
  void queue_reply(Listener& l, const udp::endpoint& to, Bytes reply);
  // Sends what is queued: every reply on its listener's socket, a batch per socket.
  void flush_replies();
  // Sends the batch's queries to the upstream; a query that cannot be sent gets its SERVFAIL.
  void flush_upstream_sends();
  void send_now(Listener& l, const udp::endpoint& to, const Bytes& reply);
  void wake_expiry();
  static asio::awaitable<void> expire_loop(std::shared_ptr<Worker> self);
  void expire_due(vantrel_runtime::SteadyTime now);

  DnsProxy& proxy_;
  size_t index_;
  asio::io_context ctx_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::unique_ptr<Exchange>> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::deque<Due> upstream_due_;
  std::deque<Due> learn_due_;
  asio::steady_timer idle_{ctx_};  // parks the expiry loop while nothing is pending
  asio::cancellation_signal expiry_cancel_;
  bool stopping_ = false;
  // The replies of one batch, sent with one system call: each one's bytes are either its own or a
  // receive buffer answered in place (valid until the next batch is read).
  struct Outgoing {
    udp::endpoint to;
    Bytes owned;
    const unsigned char* data = nullptr;
    size_t size = 0;
    Listener* via = nullptr;  // the socket it goes out on
  };
  std::vector<Outgoing> outgoing_;
  // Queries of one batch bound for the upstream, all on one pooled socket, sent with one system
  // call when the batch is done.
  struct UpstreamSend {
    std::uint32_t slot;
    std::uint32_t generation;
    size_t size;
  };
  std::shared_ptr<Upstream> batch_upstream_;
  std::vector<UpstreamSend> upstream_sends_;
  std::array<std::array<unsigned char, kUdpBuffer>, kBatch> upstream_out_{};
  std::array<std::array<unsigned char, kUdpBuffer>, kBatch> in_{};
  // Answers read from an upstream socket, a batch at a time.
  std::array<std::array<unsigned char, kUdpBuffer>, kBatch> answers_{};
  std::vector<std::shared_ptr<Upstream>> pool_;
  size_t next_upstream_ = 0;
  // Random ids drawn ahead, so that a query costs no system call for its id.
  std::array<std::uint16_t, 256> ids_{};
  size_t ids_left_ = 0;
  std::mutex stop_mu_;
  bool stopped_ = false;
};

vantrel_runtime::Result<udp::endpoint> DnsProxy::Worker::listen(const udp::endpoint& at) {
  auto l = std::make_unique<Listener>(ctx_);
  std::error_code ec;
  l->socket.open(at.protocol(), ec);
  if (!ec && at.address().is_v6()) l->socket.set_option(asio::ip::v6_only(true), ec);
  if (!ec) {
    int one = 1;
    if (::setsockopt(l->socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
      ec = std::error_code(errno, std::system_category());
  }
  if (!ec) l->socket.bind(at, ec);
  if (!ec) l->socket.non_blocking(true, ec);
  if (ec) return vantrel_runtime::fail(ec.message());
  // Room for bursts: the root helper may go past the system's default limit.
  int bytes = 4 << 20;
  if (::setsockopt(l->socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    ::setsockopt(l->socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  if (::setsockopt(l->socket.native_handle(), SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
    ::setsockopt(l->socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  auto bound = l->socket.local_endpoint(ec);
  if (ec) return vantrel_runtime::fail(ec.message());
  listeners_.push_back(std::move(l));
  return bound;
}

void DnsProxy::Worker::start() {
  work_.emplace(ctx_.get_executor());
  for (auto& l : listeners_) arm(*l);
  auto self = shared_from_this();
  asio::co_spawn(ctx_, expire_loop(self),
                 asio::bind_cancellation_slot(expiry_cancel_.slot(), asio::detached));
  thread_ = std::thread([this] {
    vantrel_runtime::set_current_thread_name("dns-w" + std::to_string(index_));
    ctx_.run();
  });
}

void DnsProxy::Worker::stop() {
  std::lock_guard lock(stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  if (!thread_.joinable()) return;
  // The last handler the worker runs: it leaves every wait (the clock's sleepers included, so no
  // clock is left holding a handler of this context) and closes every socket.
  asio::post(ctx_, [this] {
    stopping_ = true;
    expiry_cancel_.emit(asio::cancellation_type::terminal);
    idle_.cancel();
    std::error_code ignored;
    for (auto& l : listeners_) l->socket.close(ignored);
    for (auto& x : slots_) {
      if (x->live) {
        x->live = false;
        if (x->kind == Decision::Remap)
          proxy_.remaps_in_flight_.fetch_sub(1, std::memory_order_relaxed);
        else
          proxy_.in_flight_.fetch_sub(1, std::memory_order_relaxed);
      }
      if (x->upstream) x->upstream->socket.close(ignored);
      x->upstream.reset();
    }
    for (auto& up : pool_)
      if (up) up->socket.close(ignored);
    pool_.clear();
    work_.reset();
    ctx_.stop();
  });
  thread_.join();
}

void DnsProxy::Worker::arm(Listener& l) {
  l.socket.async_wait(udp::socket::wait_read, [this, &l](std::error_code ec) {
    if (stopping_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      VLOG_WARN(kTarget, "Failed to receive request: " + ec.message());
      pause_then_arm(l);
      return;
    }
    drain(l);
  });
}

void DnsProxy::Worker::pause_then_arm(Listener& l) {
  // Wait before receiving again, so a persistent error does not spin the worker.
  l.backoff = next_backoff(l.backoff);
  auto pause = std::make_shared<asio::steady_timer>(ctx_, l.backoff);
  pause->async_wait([this, &l, pause](std::error_code) {
    if (!stopping_) arm(l);
  });
}

void DnsProxy::Worker::drain(Listener& l) {
  int fd = l.socket.native_handle();
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> from{};
  // After a read finds the socket empty the worker may keep reading for a short while before it
  // goes back to sleep: a burst's next queries are then served without a wake-up (from an idle
  // core, a wake-up alone costs tens of microseconds). Only while the last batch read was full, so
  // only while queries arrive faster than one wake-up each: at lower rates the spin would turn
  // sleep into CPU time and save nothing. Not while exchanges wait on the upstream (their replies
  // need the worker's event loop). Timed by the real clock: it bounds CPU time, not a deadline of
  // the protocol.
  const auto spin = proxy_.settings_.receive_spin;
  auto may_spin = [&] {
    return spin.count() > 0 && l.last_batch_full && upstream_due_.empty() && learn_due_.empty();
  };
  std::chrono::steady_clock::time_point spin_until{};
  for (size_t round = 0; round < kBatchesPerWake;) {
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {in_[i].data(), in_[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        auto now = std::chrono::steady_clock::now();
        if (spin_until == std::chrono::steady_clock::time_point{}) {
          if (!may_spin()) break;
          spin_until = now + spin;
        } else if (now >= spin_until) {
          l.last_batch_full = false;  // the burst is over
          break;
        }
        continue;
      }
      std::error_code ec(errno, std::system_category());
      VLOG_WARN(kTarget, "Failed to receive request: " + ec.message());
      flush_replies();
      pause_then_arm(l);
      return;
    }
    l.backoff = std::chrono::milliseconds{0};
    l.last_batch_full = static_cast<size_t>(n) == kBatch;
    spin_until = {};
    for (int i = 0; i < n; ++i) {
      udp::endpoint sender;
      size_t namelen = std::min<size_t>(msgs[i].msg_hdr.msg_namelen, sender.capacity());
      std::memcpy(sender.data(), &from[i], namelen);
      sender.resize(namelen);
      // A datagram longer than the buffer arrives cut to it.
      size_t len = std::min<size_t>(msgs[i].msg_len, kUdpBuffer);
      handle(l, std::span<unsigned char>(in_[i].data(), len), sender);
    }
    flush_upstream_sends();
    flush_replies();
    ++round;
    if (static_cast<size_t>(n) < kBatch) break;
  }
  arm(l);
}

void DnsProxy::Worker::answer_in_place(Listener& l, std::span<unsigned char> datagram,
                                       const udp::endpoint& to, std::uint8_t rcode) {
  std::optional<size_t> length = error_response_in_place(datagram, rcode);
  if (!length && rcode != dp::kRcodeServfail) length = error_response_in_place(datagram, dp::kRcodeServfail);
  outgoing_.push_back(Outgoing{to, {}, datagram.data(), length.value_or(0), &l});
}

void DnsProxy::Worker::handle(Listener& l, std::span<unsigned char> datagram, const udp::endpoint& from) {
  // A response is never a question: dropped unanswered, so a reflected or spoofed reply cannot be
  // bounced on to the upstream.
  if (datagram.size() >= dp::kHeaderSize && (datagram[2] & 0x80) != 0) return;
  auto head = dm::scan(ByteView(datagram.data(), datagram.size()));
  if (!head || !head->first) return answer_in_place(l, datagram, from, dp::kRcodeServfail);
  std::string client_name(vantrel_core::dns_text::strip_trailing_dots(head->first->name));
  std::string decision = decision_name_of(client_name);
  DnsProxy& p = proxy_;

  if (!p.gate_.admits(decision)) return answer_in_place(l, datagram, from, dp::kRcodeNxdomain);
  // A blocked name stays blocked whatever a remap says, and a remap never fetches a blocked name's
  // answer under another one: the merged policy is the strictest of the profiles.
  if (p.blocked(decision)) return answer_in_place(l, datagram, from, dp::kRcodeNxdomain);

  if (auto target = remap_target(*p.remaps_, decision)) {
    VLOG_DEBUG(kTarget, "DNS rewrite: " + client_name + " -> " + *target);
    std::string wire_target = vantrel_core::idna::to_ascii_or_keep(*target);
    if (p.blocked(decision_name_of(wire_target)))
      return answer_in_place(l, datagram, from, dp::kRcodeNxdomain);
    if (auto rewritten = dp::rewrite_query_fqdn(datagram, wire_target)) {
      if (!try_acquire(p.remaps_in_flight_, p.settings_.max_in_flight))
        return queue_reply(l, from, servfail_or_empty(datagram));
      auto sent = dm::scan(*rewritten);
      if (!sent) {
        p.remaps_in_flight_.fetch_sub(1, std::memory_order_relaxed);
        return queue_reply(l, from, servfail_or_empty(datagram));
      }
      Decision d;
      d.kind = Decision::Remap;
      d.client_name = std::move(client_name);
      d.wire_target = std::move(wire_target);
      d.upstream_query = std::move(*rewritten);
      return start_exchange(l, datagram, from, std::move(*sent), std::move(d));
    }
  }

  // Only here does a query wait on the upstream, and only here does the cap apply.
  if (!try_acquire(p.in_flight_, p.settings_.max_in_flight))
    return queue_reply(l, from, servfail_or_empty(datagram));
  VLOG_DEBUG(kTarget, "Forwarding to upstream DNS: " + endpoint_text(p.upstream_));
  Decision d;
  d.kind = Decision::Forward;
  start_exchange(l, datagram, from, std::move(*head), std::move(d));
}

void DnsProxy::Worker::start_exchange(Listener& l, ByteView query, const udp::endpoint& from, dm::Head head,
                                      Decision decision) {
  DnsProxy& p = proxy_;
  std::uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.push_back(std::make_unique<Exchange>());
  }
  Exchange& x = *slots_[slot];
  x.live = true;
  x.learning = false;
  x.kind = decision.kind;
  x.listener = &l;
  x.client = from;
  x.query.assign(query.begin(), query.end());
  x.sent = std::move(head);
  x.client_name = std::move(decision.client_name);
  x.wire_target = std::move(decision.wire_target);
  const Bytes& upstream_query = decision.kind == Decision::Remap ? decision.upstream_query : x.query;

  // One pooled socket takes the whole batch, so that its queries go out with one system call.
  if (!batch_upstream_) batch_upstream_ = upstream_for_next_query();
  const auto& up = batch_upstream_;
  if (!up || upstream_query.size() < dp::kHeaderSize || upstream_query.size() > kUdpBuffer ||
      upstream_sends_.size() >= kBatch)
    return finish(slot, servfail_or_empty(x.query));
  // The query goes out under an id of the proxy's own, so that answers on the shared socket are told
  // apart whatever ids the clients chose; the client's id is put back into the answer.
  const std::uint16_t id = fresh_id(*up);
  auto& out = upstream_out_[upstream_sends_.size()];
  std::memcpy(out.data(), upstream_query.data(), upstream_query.size());
  out[0] = static_cast<unsigned char>(id >> 8);
  out[1] = static_cast<unsigned char>(id & 0xFF);
  x.sent.id = id;
  question_bytes(upstream_query, x.question);
  x.upstream = up;
  x.upstream_id = id;
  up->pending.emplace(id, slot);
  ++up->queries;
  upstream_sends_.push_back(UpstreamSend{slot, x.generation, upstream_query.size()});
  auto deadline = p.deps_.clock->now_steady() + p.settings_.upstream_timeout;
  bool was_idle = upstream_due_.empty() && learn_due_.empty();
  upstream_due_.push_back(Due{slot, x.generation, deadline});
  if (was_idle) wake_expiry();
}

std::shared_ptr<DnsProxy::Worker::Upstream> DnsProxy::Worker::open_upstream() {
  const DnsProxy& p = proxy_;
  // Non-blocking as it is created; connecting it has the kernel pick a random free source port.
  int fd = ::socket(p.upstream_.protocol().family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  auto up = std::make_shared<Upstream>(ctx_);
  std::error_code ec;
  up->socket.assign(p.upstream_.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return nullptr;
  }
  if (::connect(fd, p.upstream_.data(), static_cast<socklen_t>(p.upstream_.size())) != 0) return nullptr;
  // Room for a burst of answers: the root helper may go past the system's default limit.
  int bytes = 1 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  up->opened = p.deps_.clock->now_steady();
  return up;
}

std::shared_ptr<DnsProxy::Worker::Upstream> DnsProxy::Worker::upstream_for_next_query() {
  const auto& settings = proxy_.settings_;
  if (pool_.size() != std::max<size_t>(settings.upstream_sockets, 1))
    pool_.resize(std::max<size_t>(settings.upstream_sockets, 1));
  auto& up = pool_[next_upstream_++ % pool_.size()];
  if (up && (up->queries >= settings.upstream_socket_queries ||
             proxy_.deps_.clock->now_steady() - up->opened >= settings.upstream_socket_lifetime)) {
    // Its port has served long enough: new queries go out on a fresh one, the answers still owed
    // to this one are read until its last exchange ends.
    up->retired = true;
    close_if_done(*up);
    up.reset();
  }
  if (!up) up = open_upstream();
  return up;
}

std::uint16_t DnsProxy::Worker::fresh_id(const Upstream& up) {
  while (true) {
    if (ids_left_ == 0) {
      proxy_.deps_.random->fill_bytes(
          std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(ids_.data()), sizeof ids_));
      ids_left_ = ids_.size();
    }
    std::uint16_t id = ids_[--ids_left_];
    if (!up.pending.contains(id)) return id;
  }
}

void DnsProxy::Worker::arm_upstream(const std::shared_ptr<Upstream>& up) {
  up->reading = true;
  up->socket.async_wait(udp::socket::wait_read,
                        [this, up](std::error_code ec) { on_upstream_readable(up, ec); });
}

void DnsProxy::Worker::on_upstream_readable(const std::shared_ptr<Upstream>& up, std::error_code ec) {
  up->reading = false;
  if (stopping_ || ec == asio::error::operation_aborted || !up->socket.is_open()) return;
  int fd = up->socket.native_handle();
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  bool failed = static_cast<bool>(ec);
  for (size_t round = 0; !failed && round < kBatchesPerWake; ++round) {
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {answers_[i].data(), answers_[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) failed = true;
      break;
    }
    for (int i = 0; i < n; ++i)
      on_upstream_datagram(
          *up, std::span<unsigned char>(answers_[i].data(), std::min<size_t>(msgs[i].msg_len, kUdpBuffer)));
    flush_replies();  // before the buffers are read into again
    if (static_cast<size_t>(n) < kBatch) break;
  }
  if (failed) {
    // The socket itself failed (the upstream's port refused us, say): every query waiting on it gets
    // its SERVFAIL now rather than at its deadline, and the socket is not used again.
    std::vector<std::uint32_t> waiting;
    for (const auto& [id, slot] : up->pending) waiting.push_back(slot);
    for (auto slot : waiting) finish(slot, servfail_or_empty(slots_[slot]->query));
    up->retired = true;
    for (auto& pooled : pool_)
      if (pooled == up) pooled.reset();
    close_if_done(*up);
    return;
  }
  if (!up->pending.empty()) {
    arm_upstream(up);
  } else {
    close_if_done(*up);
  }
}

void DnsProxy::Worker::on_upstream_datagram(Upstream& up, std::span<unsigned char> datagram) {
  if (datagram.size() < dp::kHeaderSize) return;
  const std::uint16_t id = static_cast<std::uint16_t>((datagram[0] << 8) | datagram[1]);
  auto it = up.pending.find(id);
  if (it == up.pending.end()) return;  // late, or not an answer to anything asked on this port
  const std::uint32_t slot = it->second;
  Exchange& x = *slots_[slot];
  ByteView reply(datagram.data(), datagram.size());
  // An answer to another question under an id in use is ignored, not taken as a failure: whoever
  // sent it cannot end the exchange, and the upstream's own answer is still awaited.
  if (!x.live || x.learning || !asks_same_question(x.question, reply)) return;
  up.pending.erase(it);
  x.upstream.reset();
  const std::uint32_t generation = x.generation;
  // The client's id goes back into its answer.
  datagram[0] = x.query[0];
  datagram[1] = x.query[1];

  if (x.kind == Decision::Remap) {
    auto back = dp::rewrite_response_fqdn(reply, x.client_name, x.wire_target);
    if (!back) return finish(slot, servfail_or_empty(x.query));
    return finish(slot, fit_to_transport(std::move(*back), x.query));
  }

  // While the internet is blocked the kill switch learns the addresses before the client sees them;
  // the sink runs on the learning thread, and a hung tool holds the answer back for a bounded time.
  if (auto learned = proxy_.gate_.addresses_to_learn(reply)) {
    x.learning = true;
    x.reply.assign(reply.begin(), reply.end());
    bool was_idle = upstream_due_.empty() && learn_due_.empty();
    learn_due_.push_back(
        Due{slot, generation, proxy_.deps_.clock->now_steady() + proxy_.settings_.learn_wait});
    if (was_idle) wake_expiry();
    std::weak_ptr<Worker> weak = weak_from_this();
    asio::post(proxy_.deps_.learn_executor,
               [gate = proxy_.gate_, learned = std::move(*learned), weak, slot, generation] {
                 gate.deliver(learned);
                 if (auto w = weak.lock()) {
                   asio::post(w->ctx_, [weak, slot, generation] {
                     auto self = weak.lock();
                     if (!self || self->stopping_ || slot >= self->slots_.size()) return;
                     Exchange& e = *self->slots_[slot];
                     if (!e.live || e.generation != generation || !e.learning) return;
                     self->finish(slot, std::move(e.reply));
                   });
                 }
               });
    return;
  }
  finish_in_batch(slot, datagram);
}

void DnsProxy::Worker::close_if_done(Upstream& up) {
  if (!up.retired || !up.pending.empty()) return;
  std::error_code ignored;
  up.socket.close(ignored);
}

void DnsProxy::Worker::finish(std::uint32_t slot, Bytes answer) {
  Exchange& x = *slots_[slot];
  send_now(*x.listener, x.client, answer);
  release(slot);
  // Exchanges mostly end in the order they began: drop the finished ones at the front.
  while (!upstream_due_.empty()) {
    const auto& d = upstream_due_.front();
    const Exchange& e = *slots_[d.slot];
    if (e.live && e.generation == d.generation && !e.learning) break;
    upstream_due_.pop_front();
  }
  while (!learn_due_.empty()) {
    const auto& d = learn_due_.front();
    const Exchange& e = *slots_[d.slot];
    if (e.live && e.generation == d.generation && e.learning) break;
    learn_due_.pop_front();
  }
}

void DnsProxy::Worker::finish_in_batch(std::uint32_t slot, std::span<const unsigned char> answer) {
  Exchange& x = *slots_[slot];
  outgoing_.push_back(Outgoing{x.client, {}, answer.data(), answer.size(), x.listener});
  release(slot);
  while (!upstream_due_.empty()) {
    const auto& d = upstream_due_.front();
    const Exchange& e = *slots_[d.slot];
    if (e.live && e.generation == d.generation && !e.learning) break;
    upstream_due_.pop_front();
  }
}

void DnsProxy::Worker::flush_upstream_sends() {
  auto up = std::move(batch_upstream_);
  if (upstream_sends_.empty()) return;
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  const size_t count = upstream_sends_.size();
  for (size_t i = 0; i < count; ++i) {
    iov[i] = {upstream_out_[i].data(), upstream_sends_[i].size};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  size_t done = 0;
  while (done < count) {
    int n = ::sendmmsg(up->socket.native_handle(), msgs.data() + done, static_cast<unsigned>(count - done),
                       MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{up->socket.native_handle(), POLLOUT, 0};
      if (::poll(&p, 1, 10) > 0) continue;
    }
    // That query did not go out: its client hears SERVFAIL now, the rest still go.
    const auto& failed = upstream_sends_[done];
    const Exchange& x = *slots_[failed.slot];
    if (x.live && x.generation == failed.generation) finish(failed.slot, servfail_or_empty(x.query));
    ++done;
  }
  upstream_sends_.clear();
  if (!up->reading && !up->pending.empty()) arm_upstream(up);
}

void DnsProxy::Worker::release(std::uint32_t slot) {
  Exchange& x = *slots_[slot];
  if (!x.live) return;
  x.live = false;
  x.learning = false;
  ++x.generation;
  if (auto up = std::move(x.upstream)) {
    if (auto it = up->pending.find(x.upstream_id); it != up->pending.end() && it->second == slot)
      up->pending.erase(it);
    close_if_done(*up);
  }
  x.reply.clear();
  if (x.kind == Decision::Remap)
    proxy_.remaps_in_flight_.fetch_sub(1, std::memory_order_relaxed);
  else
    proxy_.in_flight_.fetch_sub(1, std::memory_order_relaxed);
  free_slots_.push_back(slot);
}

void DnsProxy::Worker::queue_reply(Listener& l, const udp::endpoint& to, Bytes reply) {
  const unsigned char* data = reply.data();
  size_t size = reply.size();
  // Moving the vector keeps its buffer, so `data` stays valid inside outgoing_.
  outgoing_.push_back(Outgoing{to, std::move(reply), data, size, &l});
}

void DnsProxy::Worker::flush_replies() {
  if (outgoing_.empty()) return;
  // Replies of a batch mostly share one listener; those of another go in a pass of their own.
  const Listener* first = outgoing_[0].via;
  if (std::any_of(outgoing_.begin(), outgoing_.end(), [first](const Outgoing& o) { return o.via != first; }))
    std::stable_partition(outgoing_.begin(), outgoing_.end(),
                          [first](const Outgoing& o) { return o.via == first; });
  size_t done = 0;
  while (done < outgoing_.size()) {
    Listener& l = *outgoing_[done].via;
    int fd = l.socket.native_handle();
    size_t count = 0;
    while (count < kBatch && done + count < outgoing_.size() && outgoing_[done + count].via == &l) ++count;
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    for (size_t i = 0; i < count; ++i) {
      auto& o = outgoing_[done + i];
      iov[i] = {const_cast<unsigned char*>(o.data), o.size};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = o.to.data();
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(o.to.size());
    }
    int n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The send buffer is full: wait briefly for room rather than drop the answers.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 10) > 0) continue;
    }
    std::fprintf(stderr, "Failed to send response: %s\n",
                 std::error_code(n < 0 ? errno : EIO, std::system_category()).message().c_str());
    ++done;  // that reply is lost; the rest still go
  }
  outgoing_.clear();
}

void DnsProxy::Worker::send_now(Listener& l, const udp::endpoint& to, const Bytes& reply) {
  int fd = l.socket.native_handle();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::sendto(fd, reply.data(), reply.size(), MSG_DONTWAIT, to.data(),
                 static_cast<socklen_t>(to.size())) >= 0)
      return;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 10);
  }
  std::fprintf(stderr, "Failed to send response: %s\n",
               std::error_code(errno, std::system_category()).message().c_str());
}

void DnsProxy::Worker::wake_expiry() {
  idle_.cancel();
}

asio::awaitable<void> DnsProxy::Worker::expire_loop(std::shared_ptr<Worker> self) {
  // The loop lives in the worker's context, which the worker owns: holding the worker here would
  // keep it alive forever. stop() ends the loop before the context goes.
  Worker& w = *self;
  self.reset();
  while (!w.stopping_) {
    if (w.upstream_due_.empty() && w.learn_due_.empty()) {
      w.idle_.expires_at(asio::steady_timer::time_point::max());
      co_await w.idle_.async_wait(kTuple);
      continue;
    }
    // At most a second ahead: a learning deadline (shorter than the upstream's) that arrives while
    // the loop sleeps towards an upstream deadline is then late by a second at most.
    auto next = w.proxy_.deps_.clock->now_steady() + std::chrono::seconds(1);
    if (!w.upstream_due_.empty()) next = std::min(next, w.upstream_due_.front().deadline);
    if (!w.learn_due_.empty()) next = std::min(next, w.learn_due_.front().deadline);
    try {
      co_await w.proxy_.deps_.clock->sleep_until(next);
    } catch (const std::system_error&) {
      co_return;  // stopped
    }
    if (w.stopping_) co_return;
    w.expire_due(w.proxy_.deps_.clock->now_steady());
  }
}

void DnsProxy::Worker::expire_due(vantrel_runtime::SteadyTime now) {
  while (!upstream_due_.empty() && upstream_due_.front().deadline <= now) {
    Due d = upstream_due_.front();
    upstream_due_.pop_front();
    Exchange& x = *slots_[d.slot];
    if (x.live && x.generation == d.generation && !x.learning) finish(d.slot, servfail_or_empty(x.query));
  }
  while (!learn_due_.empty() && learn_due_.front().deadline <= now) {
    Due d = learn_due_.front();
    learn_due_.pop_front();
    Exchange& x = *slots_[d.slot];
    // The sink did not finish in time: answer anyway.
    if (x.live && x.generation == d.generation && x.learning) finish(d.slot, std::move(x.reply));
  }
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

DnsProxy::~DnsProxy() {
  stop();
}

size_t DnsProxy::worker_count() const {
  return workers_.size();
}

vantrel_runtime::Result<void> DnsProxy::serve() {
  size_t count = settings_.workers ? settings_.workers : default_worker_count();
  const udp::endpoint asked = bind_;
  // When the system picks the port (0 asked for), a port whose TCP side another program holds is
  // given back for another: a proxy without TCP cannot answer a client's retry of a truncated answer.
  for (int attempt = 0;; ++attempt) {
    bind_ = asked;
    workers_.clear();
    for (size_t i = 0; i < count; ++i) workers_.push_back(std::make_shared<Worker>(*this, i));
    // The first socket fixes the port (when 0 was asked for); the others join it.
    for (size_t i = 0; i < count; ++i) {
      auto bound = workers_[i]->listen(bind_);
      if (!bound) {
        workers_.clear();
        return std::unexpected(bound.error());
      }
      bind_ = *bound;
    }
    // Steered IPv6 queries arrive at [::1] on the same port.
    serves_ipv6_ = false;
    std::string v6_error;
    if (bind_.address().is_v4()) {
      udp::endpoint v6(asio::ip::address_v6::loopback(), bind_.port());
      serves_ipv6_ = true;
      for (auto& w : workers_) {
        if (auto r = w->listen(v6); !r) {
          v6_error = r.error().message;
          serves_ipv6_ = false;
          break;
        }
      }
    }
    const auto v6_loopback = asio::ip::address_v6::loopback();
    const bool taken = !v6_error.empty() || !tcp_port_free(bind_.address(), bind_.port()) ||
                       (serves_ipv6_ && !tcp_port_free(v6_loopback, bind_.port()));
    if (asked.port() == 0 && attempt < 16 && taken) continue;
    if (!v6_error.empty())
      VLOG_WARN(kTarget, "the DNS proxy does not listen on [::1]: the address could not be bound",
                {"error", v6_error});
    break;
  }
  VLOG_INFO(kTarget,
            "DNS filter (UDP) running on " + endpoint_text(bind_) + ", forwarding other queries upstream.");
  for (auto& w : workers_) w->start();

  // TCP beside UDP, so a client's retry of a truncated answer works; without it DNS still works.
  if (auto r = bind_tcp(bind_.address()); !r)
    VLOG_WARN(kTarget, "the DNS proxy serves UDP only: TCP could not be bound", {"error", r.error().message});
  if (serves_ipv6_) {
    if (auto r = bind_tcp(asio::ip::address_v6::loopback()); !r)
      VLOG_WARN(kTarget, "the DNS proxy serves UDP only on [::1]: TCP could not be bound",
                {"error", r.error().message});
  }
  return {};
}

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

void DnsProxy::stop() {
  if (stopped_.exchange(true)) return;
  for (auto& w : workers_) w->stop();
  for (auto& a : acceptors_) {
    asio::post(a->get_executor(), [a] {
      std::error_code ignored;
      a->close(ignored);
    });
  }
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
  asio::steady_timer deadline(executor, settings_.upstream_timeout);
  auto got = co_await (socket.async_receive(asio::buffer(buf), kTuple) || deadline.async_wait(kTuple));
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

}  // namespace vantrel_privileged::dns_proxy
