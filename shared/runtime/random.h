// The randomness seam: everything that needs random bytes (keys, nonces, jitter, ids) takes a
// RandomSource& so tests can make it deterministic.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace vantrel_runtime {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` entirely. Thread-safe in every implementation here; never fails (a system source
  // that cannot deliver ends the process rather than hand out predictable bytes).
  virtual void fill_bytes(std::span<std::uint8_t> out) = 0;

  // Convenience: a uniformly random 64-bit value.
  std::uint64_t next_u64();
  // A uniformly random value in [0, bound) without modulo bias. REQUIRES: bound > 0.
  std::uint64_t uniform(std::uint64_t bound);
};

// A random version-4 UUID in lower-case hyphenated text ("xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx"),
// made of the next 16 bytes of `random` in order.
std::string random_uuid_v4(RandomSource& random);

// The kernel's CSPRNG (getrandom(2)).
class SystemRandom final : public RandomSource {
 public:
  void fill_bytes(std::span<std::uint8_t> out) override;
};

// Deterministic bytes for tests: first any bytes queued with push_bytes, then a fixed stream
// derived from the seed (splitmix64), so the same seed always gives the same bytes.
class FakeRandom final : public RandomSource {
 public:
  explicit FakeRandom(std::uint64_t seed = 0) : state_(seed) {}
  void fill_bytes(std::span<std::uint8_t> out) override;
  // Queues exact bytes to hand out before the seeded stream.
  void push_bytes(std::span<const std::uint8_t> bytes);

 private:
  std::mutex mutex_;
  std::uint64_t state_;
  std::deque<std::uint8_t> scripted_;
};

}  // namespace vantrel_runtime
