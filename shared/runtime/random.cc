#include "shared/runtime/random.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vantrel_runtime {

std::uint64_t RandomSource::next_u64() {
  std::uint8_t b[8];
  fill_bytes(b);
  std::uint64_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}

std::uint64_t RandomSource::uniform(std::uint64_t bound) {
  // Rejection sampling: drop the top partial range that would bias small results.
  std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound);
  while (true) {
    std::uint64_t v = next_u64();
    if (v < limit) return v % bound;
  }
}

std::string random_uuid_v4(RandomSource& random) {
  std::array<std::uint8_t, 16> b{};
  random.fill_bytes(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

Result<void> OsRandom::try_fill_bytes(std::span<std::uint8_t> out) {
  constexpr std::size_t kMaxPerCall = 256;  // getentropy's limit per call
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t n = std::min(kMaxPerCall, out.size() - done);
    if (getentropy(out.data() + done, n) != 0) {
      if (errno == EINTR) continue;
      return fail(std::string("the system random source failed: ") + std::strerror(errno),
                  ErrorCode::Unavailable);
    }
    done += n;
  }
  return {};
}

void OsRandom::fill_bytes(std::span<std::uint8_t> out) {
  auto filled = try_fill_bytes(out);
  if (!filled) {
    std::fprintf(stderr, "vantrel: %s\n", filled.error().message.c_str());
    std::abort();
  }
}

void FakeRandom::fill_bytes(std::span<std::uint8_t> out) {
  std::lock_guard lock(mutex_);
  for (auto& b : out) {
    if (!scripted_.empty()) {
      b = scripted_.front();
      scripted_.pop_front();
      continue;
    }
    // splitmix64, one byte per step keeps the stream independent of request sizes.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    b = static_cast<std::uint8_t>(z ^ (z >> 31));
  }
}

Result<void> FakeRandom::try_fill_bytes(std::span<std::uint8_t> out) {
  {
    std::lock_guard lock(mutex_);
    if (unavailable_) return fail("the fake random source is unavailable", ErrorCode::Unavailable);
  }
  fill_bytes(out);
  return {};
}

void FakeRandom::set_unavailable(bool unavailable) {
  std::lock_guard lock(mutex_);
  unavailable_ = unavailable;
}

void FakeRandom::push_bytes(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  scripted_.insert(scripted_.end(), bytes.begin(), bytes.end());
}

}  // namespace vantrel_runtime
