// An in-memory SyncCatalog for the engine's tests, fuzz target and benchmarks: maps of profiles and
// lists with their pending marks, write batches that count the store writes and recompilations they
// owe, shipped lists, and hooks to refuse a profile or to land a "user edit" between the engine's
// read and its change.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sync/engine/catalog.h"

namespace vantrel_sync::engine::testing {

class MemoryCatalog final : public SyncCatalog {
 public:
  MemoryCatalog() = default;

  // ---- Test side (no lock needed; not called while an engine call runs unless said so).
  void put_profile(Profile p, bool pending = false);
  void put_list(BlockList l, bool pending = false);
  void mark(const std::string& profile_id, bool pending);
  void mark_list(const std::string& list_id, bool pending);
  void erase_profile(const std::string& id);
  void erase_list(const std::string& id);
  void ship(std::vector<std::string> entries);
  std::map<std::string, Profile> profiles() const;
  std::map<std::string, BlockList> lists() const;
  std::set<std::string> pending_profiles() const;
  std::set<std::string> pending_lists() const;

  // A profile Store refused with this text when the function answers one (a validation refusal).
  std::function<std::optional<std::string>(const Profile&)> refuse_profile;
  // Runs inside every change_*_if before the predicate, with the inner lock not yet taken: a user
  // edit landing between the engine's read and its change. It may call put_*/mark*.
  std::function<void(const std::string& id)> before_change;
  // The text end_write_batch answers (a store that cannot be written).
  std::optional<std::string> store_failure;

  // Counters: store writes (one per owed file per outermost batch, or per change outside a batch),
  // recompilations, predicate calls.
  std::atomic<int> profile_store_writes{0}, list_store_writes{0}, dirty_store_writes{0}, recompiles{0};
  std::atomic<int> wipes{0};
  std::optional<std::string> wipe_failure;

  // ---- SyncCatalog
  ReadLock read_lock() const override { return ReadLock(outer_); }
  std::optional<Profile> get_profile(const std::string& id) const override;
  std::vector<Profile> get_all_profiles() const override;
  bool is_local_dirty(const std::string& id) const override;
  vantrel_runtime::Result<bool> change_profile_if(const std::string& id, ProfileChange change,
                                                  const ProfilePredicate& predicate) override;
  std::optional<BlockList> get_block_list(const std::string& id) const override;
  std::vector<BlockList> list_block_lists_sorted() const override;
  std::vector<std::string> list_block_list_ids_sorted() const override;
  void for_each_profile(const std::function<void(const Profile&)>& visit) const override;
  bool is_local_block_list_dirty(const std::string& id) const override;
  vantrel_runtime::Result<bool> change_block_list_if(const std::string& id, BlockListChange change,
                                                     const BlockListPredicate& predicate) override;
  vantrel_runtime::Result<void> wipe_for_account_switch() override;
  std::vector<Digest> shipped_block_list_bodies() const override;
  std::optional<std::vector<std::string>> shipped_block_list_entries(const Digest& digest) const override;
  void begin_write_batch() override;
  std::optional<std::string> end_write_batch() override;

  // The lock a test takes exclusively to check that the engine never holds the read side.
  std::shared_mutex& outer() const { return outer_; }

 private:
  struct Owed {
    int depth = 0;
    bool profiles = false, lists = false, dirty = false, recompile = false;
  };
  void owe(bool profiles, bool lists, bool dirty);

  mutable std::shared_mutex outer_;
  mutable std::mutex mutex_;
  std::map<std::string, Profile> profiles_;
  std::map<std::string, BlockList> lists_;
  std::set<std::string> pending_profiles_, pending_lists_;
  std::map<Digest, std::vector<std::string>> shipped_;
  Owed owed_;
};

}  // namespace vantrel_sync::engine::testing
