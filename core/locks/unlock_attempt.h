// Unlock attempts: a code lock is undone by typing a random code that is shown one group at a time, with a
// wait between groups, so what undoing the lock costs is the time it takes to type it. The registry keeps the
// attempts being typed; it is not synchronised (its owner keeps it behind a lock) and lives in memory only.
//
// The issued code is a secret of the attempt: it leaves only one released group at a time, through a view.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/domain.h"
#include "core/locks/completed_attempt.h"
#include "core/random_source.h"
#include "shared/runtime/error.h"

namespace vantrel_core::unlock_attempt {

// An attempt whose next group has been on offer this long without being typed is dead.
inline constexpr std::uint64_t kAttemptLifetimeSeconds = 600;

struct AttemptError {
  enum Kind : std::uint8_t {
    NotCodeLocked = 0,
    NoBreaks = 1,
    BreakCoolingDown = 2,
    NoEmergencyToRestock = 3,
    UntypableCode = 4,
    NoSuchAttempt = 5,
    Expired = 6,
    TooFewGroups = 7,
    NotAnUnlockAttempt = 8,
    RandomUnavailable = 9,  // the system random source failed: no code is issued
  };
  Kind kind;
  std::uint64_t until = 0;              // BreakCoolingDown: the cool-down end
  std::uint64_t remaining_seconds = 0;  // BreakCoolingDown: seconds left
  std::uint32_t typed = 0;              // TooFewGroups
  std::uint32_t needed = 0;             // TooFewGroups

  bool operator==(const AttemptError&) const = default;
  std::string message() const;
  vantrel_runtime::Error to_error() const { return vantrel_runtime::Error(message()); }
};

// "45 s", "2 min", "1 h", "1 h 1 min": the wait until the next break, minutes rounded up.
std::string format_wait(std::uint64_t remaining_seconds);

struct AttemptView {
  std::string attempt_id;
  AttemptPurpose purpose = AttemptPurpose::Unlock;
  std::string group_text;  // the next group's characters; empty while waiting
  std::uint32_t groups_typed = 0;
  std::uint32_t group_count = 0;
  std::uint32_t code_length = 0;
  std::uint64_t next_group_at_unix = 0;
  std::uint64_t expires_at_unix = 0;
  bool waiting = false;

  bool operator==(const AttemptView&) const = default;
};

struct UnlockAttempt {
  std::string attempt_id;
  std::string profile_id;
  std::string code;
  std::vector<std::uint64_t> group_times;  // when each typed group was accepted
  std::uint64_t started_at_unix = 0;
  std::uint64_t restock_generation = 0;
  domain::CodeShape shape;
  AttemptPurpose purpose = AttemptPurpose::Unlock;

  static std::expected<UnlockAttempt, AttemptError> begin(const domain::Profile& profile,
                                                          AttemptPurpose purpose,
                                                          vantrel_core::RandomSource& random,
                                                          std::uint64_t now);

  std::uint32_t group_count() const;
  std::uint32_t groups_typed() const { return static_cast<std::uint32_t>(group_times.size()); }
  // When the next group is shown: the start for the first group, else the last acceptance plus the wait.
  std::uint64_t release_time() const;
  std::uint64_t expiry() const;
  // The characters of group `index`, clamped to the stored code.
  std::string_view group(std::uint32_t index) const;
  AttemptView view(std::uint64_t now) const;
};

struct SubmitOutcome {
  enum Kind : std::uint8_t { Accepted, Mismatch, NotYet, Completed };
  Kind kind;
  std::optional<AttemptView> view;            // Accepted, Mismatch, NotYet
  std::optional<CompletedAttempt> completed;  // Completed
};

class UnlockAttempts {
 public:
  UnlockAttempts() = default;

  // Issues a code for `purpose` on `profile`, replacing an older attempt of the same profile and purpose.
  std::expected<AttemptView, AttemptError> begin(const domain::Profile& profile, AttemptPurpose purpose,
                                                 vantrel_core::RandomSource& random, std::uint64_t now);
  std::optional<AttemptView> view(std::string_view attempt_id, std::uint64_t now);
  // Checks one typed group (white space anywhere in it is ignored; case matters).
  std::expected<SubmitOutcome, AttemptError> submit(std::string_view attempt_id, std::string_view typed,
                                                    std::uint64_t now);
  // Turns a half-typed unlock (at least half of its groups) into a break, as if the break code had been
  // typed.
  std::expected<CompletedAttempt, AttemptError> convert_to_break(std::string_view attempt_id,
                                                                 const domain::Profile& profile,
                                                                 std::uint64_t now);
  bool cancel(std::string_view attempt_id);
  void cancel_profile(std::string_view profile_id);
  std::optional<std::string> profile_of(std::string_view attempt_id, std::uint64_t now);

  std::size_t size() const { return attempts_.size(); }

 private:
  void expire(std::uint64_t now);
  std::unordered_map<std::string, UnlockAttempt> attempts_;
};

}  // namespace vantrel_core::unlock_attempt
