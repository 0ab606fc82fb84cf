// The agent's view of the operating system's location service: the reader the fix service holds,
// the one reading it keeps up to date, and the turn logic that decides when to ask the service for a
// fresh or a precise position. The logic here is the same for every platform; the platform part
// (GeoClue on Linux) only feeds it readings and acts on its answers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "shared/runtime/clock.h"
#include "shared/runtime/error.h"

namespace vantrel_location_agent::location {

using Age = std::chrono::nanoseconds;

// 100 years of 365 days: the age of a position whose time stamp cannot be believed.
inline constexpr Age kAgeCap = std::chrono::seconds(3'153'600'000LL);
inline constexpr std::chrono::seconds kStaleAge{150};
inline constexpr std::chrono::seconds kStaleAskSpacing{150};
inline constexpr std::chrono::seconds kAskBound{30};
inline constexpr std::chrono::milliseconds kTurn{500};
inline constexpr std::uint32_t kIdleTurnLimit = 6;

struct Position {
  double latitude = 0;
  double longitude = 0;
  double accuracy = 0;  // metres, as the service reports it (may be negative or NaN)
  Age age{0};
  bool operator==(const Position&) const = default;
};
struct Forbidden {
  bool operator==(const Forbidden&) const = default;
};
struct NotDetermined {
  bool operator==(const NotDetermined&) const = default;
};
struct NoPosition {
  bool operator==(const NoPosition&) const = default;
};
using Reading = std::variant<Position, Forbidden, NotDetermined, NoPosition>;

// Whether the service ever attached its delivery to this agent.
struct RunLoopWatch {
  std::atomic<std::uint32_t> idle_turns{0};
  std::atomic<bool> ever_attached{false};
};

struct ReaderSnapshot {
  std::uint32_t idle_turns = 0;
  bool ever_attached = false;
  Reading reading = NoPosition{};
};

// The reader the fix service starts on the first ask. Thread-safe: any thread may call it; `read`
// never waits on the location service.
class LocationReader {
 public:
  virtual ~LocationReader() = default;
  // The watch and the current reading, a position's age advanced to now.
  virtual ReaderSnapshot read() = 0;
  // A short static name of the reader ("geoclue").
  virtual std::string_view describe() const = 0;
  virtual void set_refresh_wanted(bool wanted) = 0;
  virtual void set_precision_wanted(bool wanted) = 0;
};

// The age of a position from its time stamp's distance to now (seconds, negative for the past).
Age age_from_interval(double interval_seconds);

// The one latest reading, with the instant it was stored.
class Published {
 public:
  explicit Published(vantrel_runtime::SteadyTime start) : stamped_at_(start) {}
  // Stores `reading` unless it would replace a younger position by nothing or by an older one.
  void publish(Reading reading, vantrel_runtime::SteadyTime now);
  // The reading, a position's age advanced to `now` (saturating).
  Reading read(vantrel_runtime::SteadyTime now) const;
  // The current age of the stored position, none when no position is stored.
  std::optional<Age> age(vantrel_runtime::SteadyTime now) const;

 private:
  mutable std::mutex mutex_;
  Reading latest_ = NoPosition{};
  vantrel_runtime::SteadyTime stamped_at_;
};

enum class RefreshAction { Idle, AskStale, AskPrecise, Abandon };
enum class StreamStep { Resume, Stop, Keep };

// The one-shot asks of the reader's thread: at most one in flight, bounded to 30 s, stale asks
// spaced 150 s apart, one precise ask per precision demand.
class RefreshState {
 public:
  RefreshAction refresh_action(vantrel_runtime::SteadyTime now, bool refresh_wanted, bool precision_wanted,
                               std::optional<Age> age);
  // The ask (if any) has ended; whether to restore the standing stream.
  StreamStep ended_ask();
  // Records the ask `action` started at `now` (AskStale or AskPrecise).
  void started_ask(RefreshAction action, vantrel_runtime::SteadyTime now);
  bool ask_in_flight() const;
  void set_delivering(bool delivering);
  bool delivering() const;

 private:
  mutable std::mutex mutex_;
  std::optional<vantrel_runtime::SteadyTime> ask_started_;
  std::optional<vantrel_runtime::SteadyTime> last_ask_;
  bool precise_asked_ = false;
  bool delivering_ = false;
};

using ReaderFactory = std::function<vantrel_runtime::Result<std::shared_ptr<LocationReader>>()>;

}  // namespace vantrel_location_agent::location
