// LocationAgentService, the agent's side: GetFix answers from the location reader (started on the
// first ask, steered by the daemon's asks: refresh for 300 s after each ask, precision for 90 s
// after a precise one); SetBeacon goes to the beacon desk, WatchPushes to the push hub.
#pragma once

#include <grpcpp/impl/service_type.h>

#include <asio/awaitable.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "location_agent/beacon_lease.h"
#include "location_agent/location/reader.h"
#include "location_agent/push_stream.h"
#include "shared/daemon_shared/location.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/notify.h"
#include "shared/runtime/task_set.h"

namespace vantrel_location_agent::fix_service {

inline constexpr std::chrono::seconds kRefreshWindow{300};
inline constexpr std::chrono::seconds kPrecisionWindow{90};
inline constexpr std::chrono::seconds kFirstFixWait{5};
inline constexpr std::chrono::milliseconds kFirstFixPoll{100};

enum class FixKind : std::uint8_t {
  Unspecified = 0,
  Sensed = 1,
  NoFix = 2,
  Unreadable = 3,
  NotLookedYet = 4
};
std::string_view kind_text(FixKind kind);

// One answer, as the response carries it.
struct Answer {
  FixKind kind = FixKind::NotLookedYet;
  double latitude = 0;
  double longitude = 0;
  double accuracy = -1;
  location::Age age{0};
  bool os_never_attached = false;
  bool os_attached = false;
};

// The answer a reading gives.
Answer classify(const location::ReaderSnapshot& snapshot);
// The span bucket of an accuracy.
std::string_view accuracy_bucket(double accuracy);

class Sensor {
 public:
  Sensor(location::ReaderFactory start_reader, vantrel_runtime::Clock& clock)
      : start_reader_(std::move(start_reader)), clock_(clock) {}

  void daemon_asked(vantrel_runtime::SteadyTime now);
  void daemon_asked_precision(bool precise, vantrel_runtime::SteadyTime now);
  struct Started {
    std::shared_ptr<location::LocationReader> reader;
    bool started = false;
  };
  vantrel_runtime::Result<Started> start_if_absent();
  void retell(vantrel_runtime::SteadyTime now);
  // The lapse watcher: tells the reader when refresh is no longer wanted.
  asio::awaitable<void> watch_refresh_lapse();
  vantrel_runtime::Clock& clock() { return clock_; }

 private:
  void tell_reader(vantrel_runtime::SteadyTime now);  // REQUIRES: gate_mutex_ held

  location::ReaderFactory start_reader_;
  vantrel_runtime::Clock& clock_;
  std::mutex reader_mutex_;
  std::shared_ptr<location::LocationReader> reader_;
  std::mutex gate_mutex_;
  std::optional<vantrel_runtime::SteadyTime> asked_at_;
  std::optional<vantrel_runtime::SteadyTime> precise_at_;
  vantrel_runtime::Notify wake_;
};

class FixService {
 public:
  FixService(std::shared_ptr<Sensor> sensor, std::string version, vantrel_runtime::TaskSet& tasks)
      : sensor_(std::move(sensor)), version_(std::move(version)), tasks_(tasks) {}
  FixService& with_pushes(std::shared_ptr<push_stream::PushHub> hub) {
    pushes_ = std::move(hub);
    return *this;
  }
  FixService& with_beacon(std::shared_ptr<beacon_lease::BeaconDesk> desk) {
    beacon_ = std::move(desk);
    return *this;
  }

  asio::awaitable<Answer> answer_fix(bool precise);
  const std::string& version() const { return version_; }
  const std::shared_ptr<push_stream::PushHub>& pushes() const { return pushes_; }
  const std::shared_ptr<beacon_lease::BeaconDesk>& beacon() const { return beacon_; }
  vantrel_runtime::TaskSet& tasks() { return tasks_; }
  Sensor& sensor() { return *sensor_; }

 private:
  void say_attachment(const Answer& answer, vantrel_runtime::SteadyTime now);

  std::shared_ptr<Sensor> sensor_;
  std::string version_;
  vantrel_runtime::TaskSet& tasks_;
  std::shared_ptr<push_stream::PushHub> pushes_;
  std::shared_ptr<beacon_lease::BeaconDesk> beacon_;
  std::mutex alarms_mutex_;
  vantrel_daemon_shared::location_agent::AlarmLog alarms_;
  std::atomic<bool> lapse_watch_started_{false};
};

// The gRPC service over a FixService; every handler runs on the service's task set.
std::unique_ptr<grpc::Service> make_grpc_service(std::shared_ptr<FixService> service);

}  // namespace vantrel_location_agent::fix_service
