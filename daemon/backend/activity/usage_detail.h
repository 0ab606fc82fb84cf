// The day-level bookkeeping of desktop usage: one local day's buckets, its hour totals and its time
// spans, the splitting of a stretch at local hours and midnights, and the local zone those follow.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace date {
class time_zone;
}

namespace vantrel_daemon_backend {

// Continuous stretches of use of a day, each naming its label by an index into `keys`.
struct DaySpans {
  struct Span {
    std::uint32_t key_index = 0;
    std::uint64_t start_unix_ms = 0;
    std::uint64_t end_unix_ms = 0;
    bool operator==(const Span&) const = default;
  };
  static constexpr std::size_t kMaxSpans = 6000;
  // A span of the same label starting at most this long after the last one ended extends it.
  static constexpr std::uint64_t kMergeGapMs = 1500;

  std::vector<std::string> keys;
  std::vector<Span> spans;

  // Adds [start, end) under `label`, merging it into the last span when that is the same label and
  // the gap is short. Keeps at most kMaxSpans spans (oldest dropped); labels are never removed.
  void record(std::string_view label, std::uint64_t start, std::uint64_t end);
  bool operator==(const DaySpans&) const = default;
};

// One local day of usage.
struct DayBuckets {
  std::map<std::string, std::uint64_t> window_buckets;    // seconds per window bucket key
  std::map<std::string, std::uint64_t> exe_path_seconds;  // seconds per executable path
  std::map<std::string, std::string> exe_process_names;   // per executable, its process name
  std::map<std::string, std::uint64_t> website_buckets;   // seconds per site host
  std::vector<std::uint32_t> screen_hours;                // seconds per local hour 0-23
  std::map<std::string, std::vector<std::uint32_t>> app_hours;
  std::map<std::string, std::vector<std::uint32_t>> site_hours;
  DaySpans app_spans;
  DaySpans site_spans;
  bool operator==(const DayBuckets&) const = default;
};

// Kept days by local date "YYYY-MM-DD". Days are shared between the tracker and the snapshots it
// hands out: a snapshot never copies a day, and the tracker copies one only when it changes a day
// that a snapshot still holds.
using SharedDay = std::shared_ptr<const DayBuckets>;
using SharedDays = std::map<std::string, SharedDay>;

// The local zone days and hours follow. Conversions that cannot be represented give nothing.
class LocalZone {
 public:
  // The zone named by TZ when it names a known zone, else the system's zone, else UTC.
  static LocalZone system();
  // A named zone ("Europe/Berlin"); nothing when it is unknown.
  static std::optional<LocalZone> named(std::string_view name);

  // The local date "YYYY-MM-DD" of an instant.
  std::optional<std::string> date_of(std::uint64_t unix_ms) const;
  // The instant of the local midnight after `unix_ms`, when that local time maps to exactly one
  // instant; nothing when it is ambiguous or does not exist.
  std::optional<std::uint64_t> next_midnight(std::uint64_t unix_ms) const;
  const std::string& name() const { return name_; }

  struct HourSlice {
    unsigned hour = 0;  // local hour 0-23
    std::uint64_t start_unix_ms = 0;
    std::uint64_t end_unix_ms = 0;
    std::string date;
    bool operator==(const HourSlice&) const = default;
  };
  // [start, end) cut at the starts of local clock hours.
  std::vector<HourSlice> split_by_local_hour(std::uint64_t start, std::uint64_t end) const;

 private:
  explicit LocalZone(const date::time_zone* zone);
  const date::time_zone* zone_ = nullptr;  // nullptr: UTC
  std::string name_;
};

// The day of `date` in `days`, writable: created empty when missing, copied first when shared.
DayBuckets& mutable_day(std::map<std::string, std::shared_ptr<DayBuckets>>& days, const std::string& date);

// The milliseconds of one day not yet worth a whole second, per total. Focus moves in pieces far
// shorter than a second; each piece adds its milliseconds here and only whole seconds reach the
// day's totals, so a day counts its real time, however finely it was cut. Kept in memory only.
struct DayCarry {
  std::map<std::string, std::uint32_t> window_ms;               // per window bucket key
  std::map<std::string, std::uint32_t> exe_ms;                  // per executable path
  std::array<std::uint32_t, 24> screen_ms{};                    // per local hour
  std::map<std::string, std::array<std::uint32_t, 24>> app_ms;  // per application label and hour
};
using DayCarries = std::map<std::string, DayCarry>;  // by local date

// Adds `ms` to a total of whole seconds through its carry; the whole seconds it added.
std::uint64_t add_ms(std::uint64_t& seconds, std::uint32_t& carry_ms, std::uint64_t ms);

// Credits [start, end) to the hour totals and spans of the application `label`. With `carries`, the
// hours take each slice's milliseconds through the day's carry; without, each slice rounds to the
// nearest second (an open stretch shown once).
void credit_app_detail(std::map<std::string, std::shared_ptr<DayBuckets>>& days, const LocalZone& zone,
                       std::string_view label, std::uint64_t start, std::uint64_t end,
                       DayCarries* carries = nullptr);

// Adds `seconds` to entry `hour` of a 24-entry hour list (extended when shorter), saturating.
void add_to_hour(std::vector<std::uint32_t>& hours, unsigned hour, std::uint64_t seconds);

// The running window's open stretch merged into a copy of the chosen days (every day when `dates`
// is empty); the open stretch adds to screen time, application hours and application spans.
std::map<std::string, DayBuckets> usage_detail_of(const SharedDays& days,
                                                  const std::vector<std::string>& dates,
                                                  const LocalZone& zone,
                                                  std::optional<std::string_view> open_label,
                                                  std::uint64_t open_since, std::uint64_t now_ms);

}  // namespace vantrel_daemon_backend
