// The records the daemon's catalog is made of: one `RuntimeProfile` per registered profile, the
// leaf-readings tables the condition tasks fill, and the block lists. Each lives behind a read-write
// lock in a shared handle, so the backend, the profile executor and the condition tasks hold the
// same state.
//
// Lock order where two are held at once (outer first): block lists, catalog, leaf readings, one
// table. Nobody holds one of these across a co_await.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/activation.h"
#include "core/domain.h"
#include "shared/runtime/task_set.h"
#include "shared/runtime/watch.h"

namespace vantrel_daemon_backend {

using vantrel_core::domain::BlockList;
using vantrel_core::domain::Profile;

// Cancels one condition task. The task is spawned after its entry is in the catalog, so a cancel
// may come before the task exists: it is then aborted as soon as it is attached.
class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Ties the token to a spawned task; aborts it at once when the token was cancelled already.
  void attach(vantrel_runtime::TaskSet* tasks, vantrel_runtime::TaskSet::TaskId id);
  void cancel();
  bool cancelled() const;

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  vantrel_runtime::TaskSet* tasks_ = nullptr;
  std::optional<vantrel_runtime::TaskSet::TaskId> id_;
};

// A profile's activation, as a latest-value channel. Dropping the last handle to the sending end
// closes it, which ends every activation stream built from it.
using ActivationTx = std::shared_ptr<vantrel_runtime::Watch<bool>>;
using ActivationRx = vantrel_runtime::WatchReceiver<bool>;

// One catalog entry.
struct RuntimeProfile {
  Profile profile;
  std::shared_ptr<CancelToken> cancel;
  ActivationTx activation_tx;
  ActivationRx activation_rx;

  // A fresh entry: a new token and a new activation channel at false (not active).
  static RuntimeProfile fresh(Profile profile);
};

// One profile's latest leaf readings, by leaf index (the leaf's pre-order position).
struct LeafReadingsTable {
  mutable std::shared_mutex mutex;
  vantrel_core::activation::LeafValues readings;
};
using SharedLeafTable = std::shared_ptr<LeafReadingsTable>;

struct ProfilesHandle {
  mutable std::shared_mutex mutex;
  std::map<std::string, RuntimeProfile> entries;
};

struct LeafReadingsHandle {
  mutable std::shared_mutex mutex;
  std::map<std::string, SharedLeafTable> tables;
};

// The block lists by id. Every change goes through `put`, `erase` or `replace_all`, which give the
// changed list a new version: what the profile executor derives from a list (its encoded form) is
// kept per version and reused until the list changes.
class BlockListsHandle {
 public:
  mutable std::shared_mutex mutex;

  // REQUIRES (all three): the write side of `mutex` is held.
  void put(BlockList list);
  bool erase(const std::string& id);
  void replace_all(std::map<std::string, BlockList> lists);

  // REQUIRES: either side of `mutex` is held.
  const std::map<std::string, BlockList>& lists() const { return lists_; }
  const BlockList* find(const std::string& id) const;
  // The version of a list; 0 for an id that is not held. Versions never repeat within a process.
  std::uint64_t version(const std::string& id) const;

 private:
  std::map<std::string, BlockList> lists_;
  std::map<std::string, std::uint64_t> versions_;
  std::uint64_t next_version_ = 1;
};

using SharedProfiles = std::shared_ptr<ProfilesHandle>;
using SharedBlockLists = std::shared_ptr<BlockListsHandle>;
using SharedLeafReadings = std::shared_ptr<LeafReadingsHandle>;

}  // namespace vantrel_daemon_backend
