// The health of the daemon's desktop focus feed: how many subscriptions failed in a row and since
// when it has been blind, and the outage the daemon reports when website blocking cannot be
// enforced because of it. Written by the feed's loop, read by request handlers; relaxed atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vantrel_daemon_shared::focus_health {

inline constexpr std::uint64_t kBlindAfterMs = 90000;

class FocusTrackingHealth {
 public:
  static std::shared_ptr<FocusTrackingHealth> shared();
  void record_subscribed();
  void record_subscribe_failure(std::uint64_t now_ms);
  bool is_subscribed() const { return subscribed_.load(std::memory_order_relaxed); }
  std::uint32_t consecutive_failures() const { return failures_.load(std::memory_order_relaxed); }
  std::optional<std::uint64_t> blind_for_ms(std::uint64_t now_ms) const;
  bool is_blind(std::uint64_t now_ms) const;
  std::optional<std::string> enforcement_outage_reason(std::uint64_t now_ms,
                                                       bool website_blocking_active) const;
  // The wall clock in Unix milliseconds; 0 before 1970.
  static std::uint64_t now_ms();

 private:
  std::atomic<std::uint64_t> blind_since_{0};
  std::atomic<std::uint32_t> failures_{0};
  std::atomic<bool> subscribed_{false};
};

}  // namespace vantrel_daemon_shared::focus_health
