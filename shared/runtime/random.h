// The randomness seam: everything that needs random bytes (keys, nonces, jitter, ids) takes a
// RandomSource& so tests can make it deterministic.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_runtime {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` entirely. Thread-safe in every implementation here; never fails (a system source
  // that cannot deliver ends the process rather than hand out predictable bytes).
  virtual void fill_bytes(std::span<std::uint8_t> out) = 0;
  // Fills `out` entirely, or says that the source could not deliver (the contents of `out` are then
  // unspecified). For callers that can refuse their request instead of ending the process: an
  // unlock code must never come from predictable bytes, and the daemon must stay up to refuse.
  // The default suits sources that never fail.
  virtual Result<void> try_fill_bytes(std::span<std::uint8_t> out) {
    fill_bytes(out);
    return {};
  }

  // Convenience: a uniformly random 64-bit value.
  std::uint64_t next_u64();
  // A uniformly random value in [0, bound) without modulo bias. REQUIRES: bound > 0.
  std::uint64_t uniform(std::uint64_t bound);
};

// A random version-4 UUID in lower-case hyphenated text ("xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx"),
// made of the next 16 bytes of `random` in order.
std::string random_uuid_v4(RandomSource& random);

// The operating system's entropy source (getentropy(3), at most 256 bytes per call, repeated until
// the buffer is full): the daemon's source of codes, ids and keys.
class OsRandom final : public RandomSource {
 public:
  void fill_bytes(std::span<std::uint8_t> out) override;
  Result<void> try_fill_bytes(std::span<std::uint8_t> out) override;
};

// The name the other executables know the same source by.
using SystemRandom = OsRandom;

// Deterministic bytes for tests: first any bytes queued with push_bytes, then a fixed stream
// derived from the seed (splitmix64), so the same seed always gives the same bytes.
class FakeRandom final : public RandomSource {
 public:
  explicit FakeRandom(std::uint64_t seed = 0) : state_(seed) {}
  void fill_bytes(std::span<std::uint8_t> out) override;
  Result<void> try_fill_bytes(std::span<std::uint8_t> out) override;
  // Queues exact bytes to hand out before the seeded stream.
  void push_bytes(std::span<const std::uint8_t> bytes);
  // While set, try_fill_bytes reports the source as unavailable (fill_bytes still delivers).
  void set_unavailable(bool unavailable);

 private:
  std::mutex mutex_;
  bool unavailable_ = false;
  std::uint64_t state_;
  std::deque<std::uint8_t> scripted_;
};

}  // namespace vantrel_runtime
