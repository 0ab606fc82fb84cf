// The backend's enforcement planner behind the read-write lock it is called under. Every call into
// the planner goes through here, so the lock cannot be forgotten and the backend hands out neither.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "daemon/backend/enforcement_plan.h"

namespace vantrel_daemon_backend {

class ExecutorSlot {
 public:
  explicit ExecutorSlot(EnforcementPlanInputs inputs) : planner_(std::move(inputs)) {}
  ExecutorSlot(const ExecutorSlot&) = delete;
  ExecutorSlot& operator=(const ExecutorSlot&) = delete;

  // Shared: compilations (the planner orders them itself), the teardown and the reads.
  void compile_profiles() {
    std::shared_lock lock(mutex_);
    planner_.compile_profiles();
  }
  void compile_for_readings() {
    std::shared_lock lock(mutex_);
    planner_.compile_for_readings();
  }
  // Whether a compilation for new readings was already asked for (and asks for one).
  bool request_reading_compile() {
    std::shared_lock lock(mutex_);
    return planner_.request_reading_compile();
  }
  vantrel_runtime::WatchReceiver<NextWake> subscribe_next_wake() const {
    std::shared_lock lock(mutex_);
    return planner_.subscribe_next_wake();
  }
  void teardown_enforcement() {
    std::shared_lock lock(mutex_);
    planner_.teardown_enforcement();
  }
  bool lock_held() const {
    std::shared_lock lock(mutex_);
    return planner_.lock_held();
  }
  void set_block_embedded_content(bool enabled) {
    std::shared_lock lock(mutex_);
    planner_.set_block_embedded_content(enabled);
  }
  SharedActivityLog activity_log() const {
    std::shared_lock lock(mutex_);
    return planner_.activity_log();
  }
  enforcement_plan::SensingInputs sensing_inputs() const {
    std::shared_lock lock(mutex_);
    return planner_.sensing_inputs();
  }
  // Exclusive: no compilation runs while the activity log it writes to is replaced.
  void set_activity_log(SharedActivityLog log) {
    std::unique_lock lock(mutex_);
    planner_.set_activity_log(std::move(log));
  }

  // The planner without the lock: its compilations and usage, for tests and benches.
  EnforcementPlanner& planner() { return planner_; }

 private:
  // Guards the calls into planner_: shared by every call, exclusive while its activity log is set.
  mutable std::shared_mutex mutex_;
  EnforcementPlanner planner_;
};

}  // namespace vantrel_daemon_backend
