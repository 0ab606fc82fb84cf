#include "daemon/backend/storage/group_commit.h"

#include <algorithm>

namespace vantrel_daemon_backend {

vantrel_runtime::Result<void> GroupCommit::commit(std::uint64_t ticket, const Write& write) {
  std::unique_lock lock(mutex_);
  while (ticket > covered_) {
    if (writing_) {
      written_.wait(lock);
      continue;
    }
    writing_ = true;
    lock.unlock();
    Written done;
    try {
      done = write();
    } catch (...) {
      lock.lock();
      writing_ = false;
      written_.notify_all();
      throw;
    }
    lock.lock();
    writing_ = false;
    ++writes_;
    // The write began after this caller's change: it covers it whatever it reports.
    done.through = std::max(done.through, ticket);
    if (done.through > covered_) {
      if (!done.result) {
        failed_.push_back({covered_, done.through, done.result.error()});
        if (failed_.size() > kKeptFailures) failed_.pop_front();
      }
      covered_ = done.through;
    }
    written_.notify_all();
  }
  return outcome_for(ticket);
}

vantrel_runtime::Result<void> GroupCommit::outcome_for(std::uint64_t ticket) const {
  auto it = std::lower_bound(failed_.begin(), failed_.end(), ticket,
                             [](const Failed& f, std::uint64_t t) { return f.through < t; });
  if (it != failed_.end() && it->from < ticket) return std::unexpected(it->error);
  return {};
}

std::uint64_t GroupCommit::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace vantrel_daemon_backend
