// The exchanges with the upstream: the UDP workers' pooled sockets (ids, sends in batches, answers
// matched to their queries, the deadlines), and the one-off exchanges of the TCP service and of the
// priming passes.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "privileged/dns_proxy/udp_worker.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_privileged::dns_proxy {
namespace dp = vantrel_core::dns_packet;
namespace dm = dns_message;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;
using detail::Decision;
using detail::frame_for_tcp;
using detail::kBatch;
using detail::kBatchesPerWake;
using detail::kTarget;
using detail::kTuple;
using detail::kUdpBuffer;
using detail::servfail_or_empty;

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
  // A socket whose ids in use reach the bound takes no more: the query is refused at once rather
  // than left waiting (and the ids drawn for a socket always have one free to choose).
  const size_t pending_cap = std::clamp<size_t>(p.settings_.upstream_socket_pending, 1, 65535);
  if (!up || up->pending.size() >= pending_cap || upstream_query.size() < dp::kHeaderSize ||
      upstream_query.size() > kUdpBuffer || upstream_sends_.size() >= kBatch)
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
  const auto now = p.deps_.clock->now_steady();
  x.deadline = now + p.settings_.upstream_timeout;
  bool was_idle = upstream_due_.empty() && learn_due_.empty();
  upstream_due_.push_back(Due{slot, x.generation, x.deadline});
  if (const auto resend = p.settings_.upstream_resend; resend.count() > 0 && now + resend < x.deadline) {
    x.out.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(upstream_query.size()));
    resend_due_.push_back(Due{slot, x.generation, now + resend});
  }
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
  if (failed) return fail_upstream(up);
  if (!up->pending.empty()) {
    arm_upstream(up);
  } else {
    close_if_done(*up);
  }
}

void DnsProxy::Worker::fail_upstream(const std::shared_ptr<Upstream>& up) {
  // The socket itself failed (the upstream's port refused us, say): every query waiting on it gets
  // its SERVFAIL now rather than at its deadline, and the socket is not used again.
  std::vector<std::uint32_t> waiting;
  for (const auto& [id, slot] : up->pending) waiting.push_back(slot);
  for (auto slot : waiting) finish(slot, servfail_or_empty(slots_[slot]->query));
  up->retired = true;
  for (auto& pooled : pool_)
    if (pooled == up) pooled.reset();
  close_if_done(*up);
}

namespace {

// An error the kernel keeps on a connected datagram socket until the next call on it: the ICMP
// answer to an earlier query (port or host unreachable). A send that reports it has taken it from
// the socket, so the read that would have failed the waiting queries never sees it.
bool upstream_refused(int error) {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN;
}

}  // namespace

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
    if (n < 0 && upstream_refused(errno)) {
      // The upstream refused a query sent before: this socket's queries, those of the batch not
      // yet sent among them, end now.
      upstream_sends_.clear();
      return fail_upstream(up);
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
    if (!w.resend_due_.empty()) next = std::min(next, w.resend_due_.front().deadline);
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
  // Then the exchanges still waiting go out again; one whose wait ends before its next resend is
  // left to its deadline. A resend that cannot go out (the socket's send buffer full) is not
  // retried: the exchange's next resend or its deadline still comes.
  const auto resend = proxy_.settings_.upstream_resend;
  while (!resend_due_.empty() && resend_due_.front().deadline <= now) {
    Due d = resend_due_.front();
    resend_due_.pop_front();
    Exchange& x = *slots_[d.slot];
    if (!x.live || x.generation != d.generation || x.learning || !x.upstream || !x.upstream->socket.is_open())
      continue;
    if (::send(x.upstream->socket.native_handle(), x.out.data(), x.out.size(), MSG_DONTWAIT) < 0 &&
        upstream_refused(errno)) {
      fail_upstream(std::shared_ptr<Upstream>(x.upstream));
      continue;
    }
    if (now + resend < x.deadline) resend_due_.push_back(Due{d.slot, d.generation, now + resend});
  }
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
