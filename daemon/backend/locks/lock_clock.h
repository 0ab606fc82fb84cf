// The time the daemon judges its locks on. The daemon runs in its user's environment, and a user can
// make their own processes read any wall time they like (a preloaded library, a debugger started
// with the process): restarted on a clock moved ahead, a daemon would find a one-hour timer lapsed
// and remove it for good. So the daemon's own wall clock is believed only while something the user
// does not own agrees with it:
//   - while the root helper answers, its wall clock, read with each heartbeat and carried forward
//     on the boot clock since: the two may differ by up to 120 s; past that, locks (and everything
//     else the backend times) are judged on the helper's clock;
//   - without the helper, the boot clock (read by system call, time namespaces taken out): the wall
//     time trusted at an anchor, carried forward by the time the boot clock counted since. The wall
//     clock may not move more than 120 s away from that reckoning. The anchor is kept in the data
//     folder ("lock_clock.json"), so a restarted daemon keeps reckoning from it; it is taken when the
//     daemon first runs in a boot and moved whenever the helper vouches for the time.
// A reboot starts a new reckoning: the wall clock as it then reads (only root sets the system clock).
// Every switch between these bases is logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/boot_clock/boot_clock.h"

namespace vantrel_daemon_backend::lock_clock {

using vantrel_platform::boot_clock::BootReading;

// How far the daemon's wall clock may stray from the time vouched for (clock steps, slewing).
inline constexpr std::int64_t kDisagreementMs = 120'000;
// A helper reading older than this (three heartbeats) vouches for nothing: the helper is gone.
inline constexpr std::int64_t kHelperFreshMs = 30'000;
// The anchor is moved when the vouched time strays this far from its reckoning.
inline constexpr std::int64_t kAnchorSlackMs = 1'000;

// The root helper's wall clock as a heartbeat answered it, and the boot clock when the answer came.
struct HelperReading {
  std::int64_t helper_unix_ms = 0;
  BootReading at;
};

// A wall time that was trusted, and the boot clock then.
struct Anchor {
  std::string boot_id;
  std::int64_t wall_ms = 0;
  std::int64_t boot_ms = 0;
  bool operator==(const Anchor&) const = default;
};

// What a judgement went by: the daemon's own clock, the helper's, or the boot clock's reckoning.
enum class Basis : std::uint8_t { Local, Helper, Reckoned };

struct Judged {
  std::int64_t ms = 0;
  Basis basis = Basis::Local;
  // The anchor to keep from now on, when it changes.
  std::optional<Anchor> anchor;
};

// The judgement itself, pure: `local_ms` is the daemon's wall clock, `boot` the boot clock now,
// `helper` the helper's last reading (none without a helper), `anchor` the anchor kept so far.
Judged judge(std::int64_t local_ms, const std::optional<BootReading>& boot,
             const std::optional<HelperReading>& helper, const std::optional<Anchor>& anchor);

// The anchor file's text and back; none for a text that is not one.
std::string anchor_text(const Anchor& anchor);
std::optional<Anchor> anchor_from_text(std::string_view text);

struct Sources {
  // The daemon's wall clock, Unix milliseconds.
  std::function<std::int64_t()> local_ms;
  // The boot clock; this machine's when null.
  std::function<std::optional<BootReading>()> boot;
  // The helper's last reading; null or none without a helper.
  std::function<std::optional<HelperReading>()> helper;
  // Where the anchor is kept; in memory only when none.
  std::optional<std::filesystem::path> anchor_file;
};

// Thread-safe: any thread may ask for the time.
class LockClock {
 public:
  explicit LockClock(Sources sources);
  LockClock(const LockClock&) = delete;
  LockClock& operator=(const LockClock&) = delete;

  // The time to judge by now, Unix milliseconds.
  std::int64_t now_ms();
  // What the last judgement went by.
  Basis basis() const;

 private:
  void keep(const Anchor& anchor);

  Sources sources_;
  std::optional<vantrel_platform::boot_clock::BootClock> boot_clock_;
  mutable std::mutex mutex_;
  std::optional<Anchor> anchor_;
  Basis basis_ = Basis::Local;
};

}  // namespace vantrel_daemon_backend::lock_clock
