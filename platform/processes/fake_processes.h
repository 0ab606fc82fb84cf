// A scriptable process table for tests: processes are added and removed by hand; ending one records
// the signals it would have received and, unless it is set to survive them, removes it.
#pragma once

#include <map>
#include <mutex>
#include <set>

#include "platform/processes/processes.h"

namespace vantrel_platform::processes {

class FakeProcessTable final : public ProcessTable {
 public:
  void add(ProcessInfo p, bool survives_signals = false) {
    std::lock_guard lock(mutex_);
    procs_[p.pid] = Entry{std::move(p), survives_signals};
  }
  // What launch_of() answers for `pid` (its working folder and maps only when asked for).
  void set_launch(pid_t pid, Launch launch) {
    std::lock_guard lock(mutex_);
    launches_[pid] = std::move(launch);
  }
  Launch launch_of(pid_t pid, unsigned parts) override {
    std::lock_guard lock(mutex_);
    auto it = launches_.find(pid);
    if (it == launches_.end() || !procs_.contains(pid)) return {};
    Launch out = it->second;
    if (!(parts & kWorkingFolder)) out.cwd.clear();
    if (!(parts & kMemoryMap)) out.maps.clear();
    return out;
  }
  void remove(pid_t pid) {
    std::lock_guard lock(mutex_);
    procs_.erase(pid);
  }
  bool running(pid_t pid) const {
    std::lock_guard lock(mutex_);
    return procs_.contains(pid);
  }
  std::vector<pid_t> ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  // How often the pids were listed (a scan of the table).
  int listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
  }
  std::vector<pid_t> pids() override {
    std::lock_guard lock(mutex_);
    ++listings_;
    std::vector<pid_t> out;
    for (auto& [pid, e] : procs_) out.push_back(pid);
    return out;
  }
  // How often processes_between() was asked.
  int targeted() const {
    std::lock_guard lock(mutex_);
    return targeted_;
  }
  std::vector<pid_t> processes_between(pid_t after, pid_t upto) override {
    std::lock_guard lock(mutex_);
    ++targeted_;
    std::vector<pid_t> out;
    for (auto it = procs_.upper_bound(after); it != procs_.end() && it->first <= upto; ++it) {
      out.push_back(it->first);
    }
    return out;
  }
  std::vector<ProcessInfo> list() override {
    std::lock_guard lock(mutex_);
    std::vector<ProcessInfo> out;
    for (auto& [pid, e] : procs_) out.push_back(e.info);
    return out;
  }
  std::vector<ProcessInfo> list_executables() override {
    auto out = list();
    for (auto& p : out) p.start_time = 0;
    return out;
  }
  std::optional<ProcessInfo> describe(pid_t pid) override {
    std::lock_guard lock(mutex_);
    auto it = procs_.find(pid);
    if (it == procs_.end()) return std::nullopt;
    return it->second.info;
  }
  std::unique_ptr<ProcessHandle> open(pid_t pid, std::uint64_t start_time) override {
    std::lock_guard lock(mutex_);
    auto it = procs_.find(pid);
    if (it == procs_.end() || it->second.info.start_time != start_time) return nullptr;
    return std::make_unique<Handle>(*this, pid, start_time);
  }

 private:
  struct Entry {
    ProcessInfo info;
    bool survives = false;
  };
  class Handle final : public ProcessHandle {
   public:
    Handle(FakeProcessTable& t, pid_t pid, std::uint64_t start) : t_(t), pid_(pid), start_(start) {}
    pid_t pid() const override { return pid_; }
    bool exited() const override {
      std::lock_guard lock(t_.mutex_);
      auto it = t_.procs_.find(pid_);
      return it == t_.procs_.end() || it->second.info.start_time != start_;
    }
    EndResult end(std::chrono::milliseconds) override {
      std::lock_guard lock(t_.mutex_);
      auto it = t_.procs_.find(pid_);
      if (it == t_.procs_.end() || it->second.info.start_time != start_) return EndResult::Gone;
      t_.ended_.push_back(pid_);
      if (it->second.survives) return EndResult::StillAlive;
      t_.procs_.erase(it);
      return EndResult::Gone;
    }

   private:
    FakeProcessTable& t_;
    pid_t pid_;
    std::uint64_t start_;
  };

  mutable std::mutex mutex_;
  std::map<pid_t, Entry> procs_;
  std::map<pid_t, Launch> launches_;
  std::vector<pid_t> ended_;
  int listings_ = 0;
  int targeted_ = 0;
};

// A creation probe moved by hand: `allocated(pid)` stands for a pid given out anywhere (the last one
// is the mark), `vanish()` for a probe that can no longer be read (until `restore()`).
class FakeCreationProbe final : public CreationProbe {
 public:
  std::optional<std::uint64_t> read() override {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (vanished_) return std::nullopt;
    return mark_;
  }
  void allocated(pid_t pid) {
    std::lock_guard lock(mutex_);
    mark_ = static_cast<std::uint64_t>(pid);
  }
  void vanish() {
    std::lock_guard lock(mutex_);
    vanished_ = true;
  }
  // Whether it stands for a probe of the table's own namespace (not unless told).
  bool covers_table() const override {
    std::lock_guard lock(mutex_);
    return covers_;
  }
  void set_covers_table(bool covers) {
    std::lock_guard lock(mutex_);
    covers_ = covers;
  }
  void restore() {
    std::lock_guard lock(mutex_);
    vanished_ = false;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t mark_ = 100;
  bool vanished_ = false;
  bool covers_ = false;
  int reads_ = 0;
};

}  // namespace vantrel_platform::processes
