// The location reader on Linux: a GeoClue 2 client on the system bus, run by its own thread
// "vantrel-geoclue". The thread turns every 0.5 s: it keeps a client started, takes each new
// location the service delivers, and acts on the turn logic (a fresh or a precise ask is a restart
// of the client, precise at GeoClue's "exact" level). A refused start reads Forbidden, a start the
// service has not answered yet (its agent is still asking the user) reads NotDetermined.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "location_agent/location/reader.h"

namespace vantrel_location_agent::location {

// GeoClue's accuracy levels this reader asks for: street level while standing (about a hundred
// metres), exact while a precise fix is wanted.
inline constexpr std::uint32_t kStandingAccuracyLevel = 6;
inline constexpr std::uint32_t kRaisedAccuracyLevel = 8;
// The desktop id GeoClue shows to its agent and keys its permission on.
inline constexpr std::string_view kDesktopId = "vantrel";
// How long a Start may go unanswered before the reading says NotDetermined.
inline constexpr std::chrono::milliseconds kStartAnswerWait{1500};

class GeoClueReader final : public LocationReader {
 public:
  // Starts the thread on the bus at `bus_address`; the only failure is a thread that cannot start.
  static vantrel_runtime::Result<std::shared_ptr<GeoClueReader>> start(std::string bus_address);
  ~GeoClueReader() override;  // stops and joins the thread

  ReaderSnapshot read() override;
  std::string_view describe() const override { return "geoclue"; }
  void set_refresh_wanted(bool wanted) override { shared_->refresh_wanted.store(wanted); }
  void set_precision_wanted(bool wanted) override { shared_->precision_wanted.store(wanted); }

  struct Shared {
    explicit Shared(vantrel_runtime::SteadyTime start) : published(start) {}
    Published published;
    RunLoopWatch watch;
    RefreshState refresh;
    std::atomic<bool> refresh_wanted{true};
    std::atomic<bool> precision_wanted{false};
    std::atomic<bool> stop{false};
  };

 private:
  explicit GeoClueReader(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// The factory the agent's fix service starts on the first ask.
ReaderFactory geoclue_reader_factory(std::string bus_address);

}  // namespace vantrel_location_agent::location
