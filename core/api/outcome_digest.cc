#include "core/api/outcome_digest.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace vantrel_core::api {
namespace {

// Streaming SipHash-c-d with the standard initial state; the digest uses c=1, d=3.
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

void write_text(SipHash13& h, std::string_view s) {
  h.write(s.data(), s.size());
  h.write_u8(0xFF);
}

void write_list(SipHash13& h, const std::vector<std::string>& xs) {
  h.write_u64(xs.size());
  for (const auto& x : xs) write_text(h, x);
}

void write_optional(SipHash13& h, const std::optional<std::string>& s) {
  h.write_u64(s ? 1 : 0);
  if (s) write_text(h, *s);
}

}  // namespace

std::uint64_t outcome_digest(const std::vector<std::string>& active_profile_ids,
                             const compile::CompiledEnforcement& e) {
  SipHash13 h;
  std::vector<std::string> ids = active_profile_ids;
  std::sort(ids.begin(), ids.end());
  write_list(h, ids);
  write_list(h, e.blocked_websites);
  write_list(h, e.own_website_patterns);
  write_list(h, e.website_exceptions);
  write_list(h, e.blocked_apps);
  write_list(h, e.blocked_dns_domains);
  h.write_u64(e.dns_remapping.size());
  for (const auto& [k, v] : e.dns_remapping) {
    write_text(h, k);
    write_text(h, v);
  }
  h.write_u8(e.internet_blocked ? 1 : 0);
  write_list(h, e.locked_files);
  h.write_u8(e.safe_search ? 1 : 0);
  h.write_u8(e.block_adult_content ? 1 : 0);
  write_list(h, e.android_filter_hosts);
  write_optional(h, e.youtube_suggestions_json);
  write_optional(h, e.reddit_distraction_json);
  write_optional(h, e.instagram_distraction_json);
  write_optional(h, e.youtube_channel_rules_json);
  return h.finish();
}

// Exposed for the known-answer test of the hash itself (the published vectors are for 2-4).
std::uint64_t siphash24_for_test(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  SipHash<2, 4> h(k0, k1);
  h.write(bytes.data(), bytes.size());
  return h.finish();
}

}  // namespace vantrel_core::api
