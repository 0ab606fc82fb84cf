// The records the daemon's catalog is made of: one `RuntimeProfile` per registered profile, and the
// leaf-readings table of its activation condition. The catalog itself (a map from profile id to entry
// behind a read-write lock) and the leaf-readings map belong to the backend.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/activation.h"
#include "core/domain.h"
#include "shared/runtime/watch.h"

namespace vantrel_daemon_backend::backend {

// Cancels a profile's condition task. Copies share one state; `cancel` runs the installed action once,
// and an action installed after cancellation runs at once. Any thread.
class CancelToken {
 public:
  CancelToken() : state_(std::make_shared<State>()) {}

  void cancel() {
    std::function<void()> action;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->cancelled) return;
      state_->cancelled = true;
      action = std::move(state_->action);
    }
    if (action) action();
  }
  bool is_cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
  }
  // What cancelling does (for example aborting the task in its task set).
  void on_cancel(std::function<void()> action) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->cancelled) {
        state_->action = std::move(action);
        return;
      }
    }
    action();
  }

 private:
  struct State {
    std::mutex mutex;
    bool cancelled = false;
    std::function<void()> action;
  };
  std::shared_ptr<State> state_;
};

// Versions of the stored rows: one process-wide sequence, taken in order by every change to a row
// (and by every removal), never 0 and never repeated. The store writer renders a row again only when
// its version changed, and a caller waits for the write that covers the version of its own change.
// Each thread remembers the last version it took (`last_row_version_of_this_thread`).
std::uint64_t take_row_version();
// The newest version taken so far, by any thread.
std::uint64_t newest_row_version();
// The last version the calling thread took; `forget` resets it to 0 (no change of its own pending).
std::uint64_t last_row_version_of_this_thread();
void forget_row_version_of_this_thread();

// One catalog entry. Its activation starts at false (not active); the enforcement planner writes it after
// each compilation. Dropping the entry closes the channel, which ends every stream built from it.
//
// The stored row is read through `profile()` and changed only through `edit()`, which gives the
// entry a new version; an entry put into the catalog takes its first version with `stamp()`. Versions
// are taken under the catalog's write lock, so a reader of the catalog sees every change whose version
// was taken before it read. REQUIRES (edit, stamp, reinstate): the catalog's write lock is held.
struct RuntimeProfile {
  CancelToken cancel;
  // Shared so that a compilation can publish through it after releasing the catalog's lock; the
  // channel closes when the last holder lets go.
  std::shared_ptr<vantrel_runtime::Watch<bool>> activation_tx =
      std::make_shared<vantrel_runtime::Watch<bool>>(false);

  explicit RuntimeProfile(vantrel_core::domain::Profile p)
      : profile_(std::make_shared<vantrel_core::domain::Profile>(std::move(p))) {}
  RuntimeProfile(RuntimeProfile&&) noexcept = default;
  RuntimeProfile& operator=(RuntimeProfile&&) noexcept = default;

  const vantrel_core::domain::Profile& profile() const { return *profile_; }
  // The row itself, shared: a reader that keeps it past the catalog's lock (a compilation, a store
  // write) shares it instead of copying it. An edit made meanwhile changes a copy of its own.
  std::shared_ptr<const vantrel_core::domain::Profile> shared() const { return profile_; }
  // The row for changing it: always a fresh copy, so that a reader that shared the row keeps the one
  // it read. A count of 1 would not prove the row free: use_count() is a relaxed load, which does not
  // order a reader's last reads (before it let go) before this edit's writes.
  vantrel_core::domain::Profile& edit() {
    version_ = take_row_version();
    profile_ = std::make_shared<vantrel_core::domain::Profile>(*profile_);
    return *profile_;
  }
  void stamp() { version_ = take_row_version(); }
  // 0 until stamped.
  std::uint64_t version() const { return version_; }
  // Puts back the row a store file holds, under the version it was written with.
  void reinstate(vantrel_core::domain::Profile p, std::uint64_t version) {
    profile_ = std::make_shared<vantrel_core::domain::Profile>(std::move(p));
    version_ = version;
  }

  // A receiver of the activation, one per WatchActivation stream.
  vantrel_runtime::WatchReceiver<bool> activation_rx() const { return activation_tx->subscribe(); }

 private:
  std::shared_ptr<vantrel_core::domain::Profile> profile_;
  std::uint64_t version_ = 0;
};

// How long a reading counts: 90 s for a reading relayed from another device; for ever for a local one.
inline constexpr std::uint64_t kRelayedValidForMs = 90'000;
inline constexpr std::uint64_t kLocalValidForMs = std::numeric_limits<std::uint64_t>::max();

// One profile's leaf readings: leaf index (position in the condition tree) to its latest reading.
struct LeafReadings {
  mutable std::shared_mutex mutex;
  std::map<std::uint32_t, vantrel_core::activation::OpaqueLeaf> readings;
};
using SharedLeafReadings = std::shared_ptr<LeafReadings>;

// Whether a reading still counts at `now_ms` (an overflowing sum counts as always).
inline bool reading_counts(std::uint64_t observed_at_ms, std::uint64_t valid_for_ms, std::uint64_t now_ms) {
  if (observed_at_ms > std::numeric_limits<std::uint64_t>::max() - valid_for_ms) return true;
  return now_ms <= observed_at_ms + valid_for_ms;
}

}  // namespace vantrel_daemon_backend::backend
