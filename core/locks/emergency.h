// Emergency breaks: a small stock on a code or hold lock, each taken at once without typing or holding. Each
// one spent is recorded as a random id; the full unlock work refills the stock and starts a new generation.
// Two copies of a stock (this device's and the cloud's) merge by generation.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/domain.h"
#include "core/locks/completed_attempt.h"
#include "core/random_source.h"

namespace vantrel_core::emergency {

// Spent-id lists keep at most this many ids.
inline constexpr std::size_t kMaxSpentIds = 10;

struct EmergencyBreak {
  std::string spent_id;
  std::uint64_t break_until_unix = 0;
  std::uint32_t remaining = 0;
  bool operator==(const EmergencyBreak&) const = default;
};

// Why no emergency break can be taken now; the daemon words each for the user.
enum class EmergencyRefusal : std::uint8_t {
  NoEmergencyStock = 0,
  CommittedSession = 1,
  AlreadyOnBreak = 2,
  NoneLeft = 3,
};

struct RestockOutcome {
  std::uint64_t restock_generation = 0;
  std::uint32_t remaining = 0;
  bool refilled = false;
  bool operator==(const RestockOutcome&) const = default;
};

// `count` minus the distinct spent ids, at least 0.
std::uint32_t remaining(const domain::CodeLockEmergency& stock);

std::expected<std::uint32_t, EmergencyRefusal> plan_emergency_break(const domain::Profile& profile,
                                                                    std::uint64_t now);
std::expected<EmergencyBreak, EmergencyRefusal> take_emergency_break(domain::Profile& profile,
                                                                     vantrel_core::RandomSource& random,
                                                                     std::uint64_t now);
std::optional<RestockOutcome> restock_emergency_stock(domain::Profile& profile,
                                                      const unlock_attempt::CompletedAttempt& completed);
std::optional<RestockOutcome> restock_hold_emergency_stock(domain::Profile& profile,
                                                           std::uint32_t held_seconds,
                                                           std::uint64_t begun_generation);

// The merged (restock generation, spent ids) of two copies of one stock.
std::pair<std::uint64_t, std::vector<std::string>> merge_emergency_stock(const domain::CodeLockEmergency& a,
                                                                         const domain::CodeLockEmergency& b);

// Canonical form: sorted by bytes, duplicates removed, cut to the first 10.
void normalize_spent_ids(std::vector<std::string>& ids);
std::vector<std::string> canonical(const std::vector<std::string>& ids);

// A short memory of answered requests, so a retried request (same request id) gets the same break instead of
// spending a second one. Refusals are not remembered.
class EmergencyRequests {
 public:
  static constexpr std::size_t kCapacity = 64;

  void record(std::string_view profile_id, std::string_view request_id, const EmergencyBreak& answered);
  std::optional<EmergencyBreak> replay(std::string_view profile_id, std::string_view request_id) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string profile_id;
    std::string request_id;
    EmergencyBreak answered;
  };
  std::deque<Entry> entries_;
};

}  // namespace vantrel_core::emergency
