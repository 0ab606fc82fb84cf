// The back-off on wrong passwords: the first five wrong passwords of a password lock cost nothing
// more; after them each further try waits, 1 s after the fifth wrong one and twice as long after each
// wrong one that follows, at most 15 minutes. A right password clears the count. The count lives with
// the daemon's other lock state and survives a restart (the backend keeps it in a store of its own).
// Pure functions; any thread.
#pragma once

#include <cstdint>

namespace vantrel_core::password_tries {

// Wrong passwords of one lock so far, and when the last one was given (Unix seconds).
struct PasswordTries {
  std::uint32_t failures = 0;
  std::uint64_t last_failure_unix = 0;
  bool operator==(const PasswordTries&) const = default;
};

inline constexpr std::uint32_t kFreeTries = 5;
inline constexpr std::uint64_t kMaxWaitSeconds = 15 * 60;

// How long a try must wait after `failures` wrong passwords, counted from the last of them: 0 below
// five, then 1, 2, 4, ... seconds, at most 15 minutes.
std::uint64_t wait_after(std::uint32_t failures);

// The seconds still to wait at `now` before the next try is judged; 0 when it may be judged now.
// A clock that reads before the last wrong password counts as standing at it: moving the clock back
// never stretches a wait beyond its length.
std::uint64_t seconds_to_wait(const PasswordTries& tries, std::uint64_t now);

// The count after a wrong password at `now`.
PasswordTries after_failure(PasswordTries tries, std::uint64_t now);

}  // namespace vantrel_core::password_tries
