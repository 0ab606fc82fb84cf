// The time since this machine booted, as a process whose environment its user controls can still
// trust it: the clock locks are reckoned on when no root helper vouches for the wall clock.
//
// A user owns the environment of the processes they start: a library preloaded in front of the C
// library can make the ordinary clock calls answer anything, and a time namespace of their own shifts
// the boot clock itself. So the boot clock is read by system call, and the time namespace's offset is
// taken back out of it. It counts time spent suspended, and it names the boot it belongs to: a reading
// of another boot says nothing about this one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel_platform::boot_clock {

struct BootReading {
  std::string boot_id;  // the kernel's identity of this boot
  std::int64_t ms = 0;  // milliseconds since it, suspend included
  bool operator==(const BootReading&) const = default;
};

// This machine's boot clock. The boot's identity and the time namespace's offset are read once,
// when it is made (neither changes during a process's life); each read is then one system call.
// Immutable after construction: any thread may read.
class BootClock {
 public:
  BootClock();
  // The reading now; none when the boot clock, the boot's identity or the offset could not be read.
  std::optional<BootReading> read() const;

 private:
  std::string boot_id_;
  std::optional<std::int64_t> offset_ms_;
};

// The boot-time offset, in milliseconds, out of the text of /proc/self/timens_offsets (lines of a
// clock name, seconds and nanoseconds); 0 when the text names no boot-time offset, none when the
// line is malformed.
std::optional<std::int64_t> parse_boottime_offset_ms(std::string_view text);

}  // namespace vantrel_platform::boot_clock
