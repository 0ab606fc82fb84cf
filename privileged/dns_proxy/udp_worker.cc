// The UDP worker's own half: listening, reading datagrams in batches, deciding what it can alone and
// sending the replies of a batch together.
#include "privileged/dns_proxy/udp_worker.h"

#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/dns_text.h"
#include "core/patterns/idna.h"
#include "shared/runtime/runtime.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_privileged::dns_proxy {
namespace dp = vantrel_core::dns_packet;
namespace dm = dns_message;
using asio::ip::udp;
using detail::Decision;
using detail::endpoint_text;
using detail::kBatch;
using detail::kBatchesPerWake;
using detail::kTarget;
using detail::kTuple;
using detail::kUdpBuffer;
using detail::next_backoff;
using detail::servfail_or_empty;
using detail::try_acquire;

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

size_t default_worker_count() {
  // The cores this process may run on (its affinity), not the machine's.
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp<size_t>(static_cast<size_t>(cores), 1, 4);
}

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
  if (!ec) {
    l->socket.bind(at, ec);
    // The caller tells a port another program holds from one it may not take.
    if (ec == asio::error::address_in_use)
      return vantrel_runtime::fail(ec.message(), vantrel_runtime::ErrorCode::AlreadyExists);
    if (ec == asio::error::access_denied)
      return vantrel_runtime::fail(ec.message(), vantrel_runtime::ErrorCode::PermissionDenied);
  }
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
  // A view into the scanned question: the name as asked, kept as text only for a remap.
  const std::string_view client_name = vantrel_core::dns_text::strip_trailing_dots(head->first->name);
  std::string decision = decision_name_of(client_name);
  DnsProxy& p = proxy_;

  if (!p.gate_.admits(decision)) return answer_in_place(l, datagram, from, dp::kRcodeNxdomain);
  // A blocked name stays blocked whatever a remap says, and a remap never fetches a blocked name's
  // answer under another one: the merged policy is the strictest of the profiles.
  if (p.blocked(decision)) return answer_in_place(l, datagram, from, dp::kRcodeNxdomain);

  if (auto target = remap_target(*p.remaps_, decision)) {
    VLOG_DEBUG(kTarget, "DNS rewrite: " + std::string(client_name) + " -> " + *target);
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
      d.client_name = std::string(client_name);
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

void DnsProxy::Worker::finish(std::uint32_t slot, Bytes answer) {
  Exchange& x = *slots_[slot];
  send_now(*x.listener, x.client, answer);
  release(slot);
  drop_settled_dues();
}

void DnsProxy::Worker::finish_in_batch(std::uint32_t slot, std::span<const unsigned char> answer) {
  Exchange& x = *slots_[slot];
  outgoing_.push_back(Outgoing{x.client, {}, answer.data(), answer.size(), x.listener});
  release(slot);
  drop_settled_dues();
}

void DnsProxy::Worker::drop_settled_dues() {
  // Exchanges mostly end in the order they began: the finished ones are mostly at the front.
  auto settled = [this](const Due& d, bool learning) {
    const Exchange& e = *slots_[d.slot];
    return !e.live || e.generation != d.generation || e.learning != learning;
  };
  while (!upstream_due_.empty() && settled(upstream_due_.front(), false)) upstream_due_.pop_front();
  while (!resend_due_.empty() && settled(resend_due_.front(), false)) resend_due_.pop_front();
  while (!learn_due_.empty() && settled(learn_due_.front(), true)) learn_due_.pop_front();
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

}  // namespace vantrel_privileged::dns_proxy
