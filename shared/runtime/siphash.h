// SipHash (Aumasson and Bernstein), the keyed 64-bit hash: SipHash-2-4 for the published test
// vectors, SipHash-1-3 where a faster variant does (digests and id generation inside the process).
// The one implementation of the tree.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vantrel_runtime {

// SipHash-c-d, streaming: bytes go in with write() in as many pieces as the caller likes, finish()
// gives the 64-bit hash of everything written. The standard initial state and finalisation; keyed
// with (k0, k1), the two little-endian halves of the 128-bit key.
template <int C, int D>
class SipHash {
 public:
  SipHash(std::uint64_t k0 = 0, std::uint64_t k1 = 0)
      : v0_(0x736f6d6570736575ULL ^ k0),
        v1_(0x646f72616e646f6dULL ^ k1),
        v2_(0x6c7967656e657261ULL ^ k0),
        v3_(0x7465646279746573ULL ^ k1) {}

  void write(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    total_ += n;
    while (n > 0) {
      const std::size_t take = std::min<std::size_t>(8 - tail_len_, n);
      std::memcpy(tail_ + tail_len_, p, take);
      tail_len_ += take;
      p += take;
      n -= take;
      if (tail_len_ == 8) {
        absorb(load(tail_));
        tail_len_ = 0;
      }
    }
  }
  void write_u8(std::uint8_t b) { write(&b, 1); }
  void write_u64(std::uint64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    write(b, 8);
  }

  std::uint64_t finish() {
    std::uint64_t b = static_cast<std::uint64_t>(total_ & 0xff) << 56;
    for (std::size_t i = 0; i < tail_len_; ++i) b |= static_cast<std::uint64_t>(tail_[i]) << (8 * i);
    absorb(b);
    v2_ ^= 0xff;
    for (int i = 0; i < D; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  static std::uint64_t load(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
  }
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  void absorb(std::uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < C; ++i) round();
    v0_ ^= m;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  unsigned char tail_[8] = {};
  std::size_t tail_len_ = 0;
  std::uint64_t total_ = 0;
};

using SipHash13 = SipHash<1, 3>;
using SipHash24 = SipHash<2, 4>;

// SipHash-1-3 of one 8-byte little-endian word.
inline std::uint64_t siphash13_u64(std::uint64_t k0, std::uint64_t k1, std::uint64_t word) {
  SipHash13 h(k0, k1);
  h.write_u64(word);
  return h.finish();
}

}  // namespace vantrel_runtime
