// One writer for one store that coalesces: callers ask for their change to be made durable; while a
// write runs, the callers that arrive wait, and the next write (run by one of them) covers them all.
// Every caller is answered with the result of a write that covered its change, never earlier.
//
// A change is named by a ticket: a number from a sequence the store's changes take in order (the
// backend's row versions), given out while the change is made. A write reports the highest ticket it
// covered: everything up to it was in the state it wrote (or, for a failed write, was undone).
//
// Threads: any thread may call `commit`; it blocks until its ticket is covered. No lock of the caller
// may be held that the write takes. Not reentrant: a write must not call `commit` of the same
// instance.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "shared/runtime/error.h"

namespace vantrel_daemon_backend {

class GroupCommit {
 public:
  struct Written {
    // The highest ticket the write covered.
    std::uint64_t through = 0;
    vantrel_runtime::Result<void> result;
  };
  using Write = std::function<Written()>;

  GroupCommit() = default;
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Returns once a write covering `ticket` has ended, with that write's result; runs the write on this
  // thread when no write is running. A ticket a finished write already covered is answered at once
  // with that write's result. Ticket 0 (no change) is covered from the start.
  vantrel_runtime::Result<void> commit(std::uint64_t ticket, const Write& write);

  // How many writes ran so far (tests, benchmarks).
  std::uint64_t writes() const;

 private:
  // Tickets a failed write covered, (from, through], with its error. Successes need no record.
  struct Failed {
    std::uint64_t from = 0;
    std::uint64_t through = 0;
    vantrel_runtime::Error error;
  };
  vantrel_runtime::Result<void> outcome_for(std::uint64_t ticket) const;

  mutable std::mutex mutex_;
  std::condition_variable written_;
  bool writing_ = false;
  std::uint64_t covered_ = 0;  // the highest ticket a finished write covered
  std::uint64_t writes_ = 0;
  // Kept after their callers were answered: a change made just before a failed write began is
  // covered (and undone) by it even when its caller asks only afterwards. Oldest first, at most
  // kKeptFailures of them.
  std::deque<Failed> failed_;
  static constexpr std::size_t kKeptFailures = 1024;
};

}  // namespace vantrel_daemon_backend
