// The daemon's liveness as the helper sees it, and the watchdog that releases enforcement when the
// daemon has been silent for more than 35 s while no profile lock is held (and keeps it while one is).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/resolver/system_resolver.h"
#include "privileged/dns_proxy/dns_proxy.h"
#include "shared/runtime/clock.h"

namespace vantrel_privileged {

inline constexpr std::uint64_t kSilenceLimitMs = 35000;

// Wall-clock Unix milliseconds of `clock`, 0 before 1970.
std::uint64_t unix_now_ms(const vantrel_runtime::Clock& clock);

class DaemonLiveness {
 public:
  DaemonLiveness(std::shared_ptr<vantrel_privileged::dns_proxy::SharedPatterns> patterns,
                 std::shared_ptr<vantrel_privileged::dns_proxy::RemapTable> remaps,
                 std::shared_ptr<vantrel_platform::resolver::SystemResolver> resolver,
                 const vantrel_runtime::Clock& clock);

  void stamp() { last_seen_ms_.store(unix_now_ms(clock_)); }
  void set_lock_held(bool held) { lock_held_.store(held); }
  void set_policy_active(bool active) { policy_active_.store(active); }
  bool lock_held() const { return lock_held_.load(); }
  bool policy_active() const { return policy_active_.load(); }
  std::uint64_t last_seen_ms() const { return last_seen_ms_.load(); }
  std::uint64_t now_ms() const { return unix_now_ms(clock_); }

  // Empties the patterns and remaps, clears the policy-active flag, flushes the resolver cache
  // (a failure is logged). Never fails.
  void clear_dns_policy_inner();

  // One watchdog tick at the clock's current time; `restore` is called on every silent tick while
  // no lock is held. The watchdog task calls it every 10 s, the first tick at once.
  void watchdog_tick(const std::function<void()>& restore);

 private:
  std::shared_ptr<vantrel_privileged::dns_proxy::SharedPatterns> patterns_;
  std::shared_ptr<vantrel_privileged::dns_proxy::RemapTable> remaps_;
  std::shared_ptr<vantrel_platform::resolver::SystemResolver> resolver_;
  const vantrel_runtime::Clock& clock_;
  std::atomic<std::uint64_t> last_seen_ms_{0};
  std::atomic<bool> policy_active_{false};
  std::atomic<bool> lock_held_{false};
  // Watchdog episode state, touched only by the watchdog.
  bool held_reported_ = false;
  bool restored_ = false;
};

}  // namespace vantrel_privileged
