// The catalog, the leaf-readings map and the block lists, each behind a read-write lock in a shared
// handle, so that the backend, the enforcement planner and the condition tasks hold the same state. The
// entries themselves are the records of runtime_profile.h.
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
#include <string_view>
#include <vector>

#include "core/activation.h"
#include "core/domain.h"
#include "daemon/backend/runtime_profile.h"
#include "shared/runtime/watch.h"

namespace vantrel_daemon_backend {

using vantrel_core::domain::BlockList;
using vantrel_core::domain::Profile;

using backend::CancelToken;
using backend::RuntimeProfile;
using SharedLeafTable = backend::SharedLeafReadings;
using ActivationTx = std::shared_ptr<vantrel_runtime::Watch<bool>>;
using ActivationRx = vantrel_runtime::WatchReceiver<bool>;

struct ProfilesHandle {
  mutable std::shared_mutex mutex;
  std::map<std::string, RuntimeProfile> entries;
};

struct LeafReadingsHandle {
  mutable std::shared_mutex mutex;
  std::map<std::string, SharedLeafTable> tables;
};

// The block lists by id. Every change goes through `put`, `erase` or `replace_all`, which give the
// changed list a new version: what the enforcement planner derives from a list (its encoded form) is
// kept per version and reused until the list changes.
class BlockListsHandle {
 public:
  mutable std::shared_mutex mutex;

  // REQUIRES (all four): the write side of `mutex` is held.
  // Returns the list it replaced (empty when none), for the caller to free once the lock is released.
  BlockList put(BlockList list);
  // Gives list `id` a new name and kind and a new version; its entries, and their sorted view, stay.
  // REQUIRES: `id` is held.
  void rename(const std::string& id, std::string_view name, vantrel_core::domain::BlockListKind kind);
  bool erase(const std::string& id);
  void replace_all(std::map<std::string, BlockList> lists);

  // REQUIRES: either side of `mutex` is held.
  const std::map<std::string, BlockList>& lists() const { return lists_; }
  const BlockList* find(const std::string& id) const;
  // The version of a list; 0 for an id that is not held. Versions never repeat within a process.
  std::uint64_t version(const std::string& id) const;
  const std::map<std::string, std::uint64_t>& versions() const { return versions_; }
  // The version each list's entries were last changed at (by `put` or `replace_all`; a rename keeps
  // it), for whoever keeps what it made of the entries.
  const std::map<std::string, std::uint64_t>& entries_versions() const { return entries_versions_; }
  // The entries of list `id` sorted and without repeats (views into the stored list), made on first
  // need and kept until the list changes. REQUIRES: the write side of `mutex` is held; `id` is held.
  const std::vector<std::string_view>& sorted_entries(const std::string& id);

 private:
  std::map<std::string, BlockList> lists_;
  std::map<std::string, std::uint64_t> versions_;
  std::map<std::string, std::uint64_t> entries_versions_;
  std::map<std::string, std::vector<std::string_view>> sorted_;
};

// The sequence list versions come from: process-wide, taken under a handle's write lock by every
// change (put, erase, replace_all), so a reader sees every change whose version was taken before it
// read; never 0, never repeated. Each thread remembers the last version it took; a store write
// waits for the write that covers it.
std::uint64_t take_list_version();
std::uint64_t newest_list_version();
std::uint64_t last_list_version_of_this_thread();
void forget_list_version_of_this_thread();

using SharedProfiles = std::shared_ptr<ProfilesHandle>;
using SharedBlockLists = std::shared_ptr<BlockListsHandle>;
using SharedLeafReadingsMap = std::shared_ptr<LeafReadingsHandle>;

}  // namespace vantrel_daemon_backend
