// What the proxy's parts (the policy tables, the UDP workers and their upstream exchanges, the TCP
// service) share: constants, the answers every path falls back on, and small helpers.
#pragma once

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "core/dns_packet.h"
#include "privileged/dns_proxy/dns_proxy.h"

namespace vantrel_privileged::dns_proxy::detail {

inline constexpr std::string_view kTarget = "vantrel_privileged::dns_proxy";
inline constexpr size_t kUdpBuffer = 4096;
inline constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Datagrams read (and replies written) per system call.
inline constexpr size_t kBatch = 32;
// Batches read per wake-up before the worker looks at its other work (upstream replies, timers).
inline constexpr size_t kBatchesPerWake = 8;

inline Bytes servfail_or_empty(ByteView query) {
  if (auto r = vantrel_core::dns_packet::build_servfail_response(query)) return *r;
  return {};
}

// A persistent error (out of descriptors and the like) backs off, doubling from 5 ms up to 1 s,
// instead of spinning the loop. A success resets `backoff` to zero.
inline std::chrono::milliseconds next_backoff(std::chrono::milliseconds backoff) {
  return std::min(std::chrono::milliseconds{1000}, std::max(backoff * 2, std::chrono::milliseconds{5}));
}

// Takes one slot under `cap`; false when the cap is reached.
// The RFC 1035 two-byte length prefix and the message; the caller has checked the length.
inline Bytes frame_for_tcp(const Bytes& message) {
  Bytes framed(message.size() + 2);
  framed[0] = static_cast<unsigned char>(message.size() >> 8);
  framed[1] = static_cast<unsigned char>(message.size() & 0xFF);
  std::copy(message.begin(), message.end(), framed.begin() + 2);
  return framed;
}

inline bool try_acquire(std::atomic<size_t>& counter, size_t cap) {
  size_t now = counter.load(std::memory_order_relaxed);
  while (now < cap)
    if (counter.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) return true;
  return false;
}

inline std::string endpoint_text(const asio::ip::udp::endpoint& e) {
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

}  // namespace vantrel_privileged::dns_proxy::detail
