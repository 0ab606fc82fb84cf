// SyncCatalog: how the sync engine reads and changes the local catalog of profiles and block lists
// without knowing the daemon. The daemon's Backend implements it (daemon/backend/sync_catalog.h);
// tests use an in-memory one (testing/memory_catalog.h).
//
// The catalog is shared under one read-write lock. The engine takes its read side (`read_lock`) for
// single steps only, never across a network call or a suspension point, and calls every other
// operation while it holds it; the operations take the catalog's inner locks themselves. The engine
// never overwrites a row outright: a change is made only when the engine's predicate, judged by the
// catalog under its write lock against the row as it is at that moment and its pending mark, holds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/domain.h"
#include "core/locks/block_list_hold.h"
#include "shared/runtime/error.h"
#include "shared/types/messages/block_list_body.h"

namespace vantrel_sync::engine {

using Profile = vantrel_core::domain::Profile;
using BlockList = vantrel_core::domain::BlockList;
using Digest = vantrel_types::block_list_body::Digest;

// What a stored row's pending-edit mark (a local change not yet pushed) becomes.
enum class PendingMark : std::uint8_t { Keep = 0, Clear = 1, Set = 2 };

struct ProfileChange {
  struct Store {
    Profile profile;
    PendingMark mark = PendingMark::Keep;
  };
  struct Delete {};        // the profile, its mark and its unlock attempts go
  struct ClearPending {};  // only the mark goes
  std::variant<Store, Delete, ClearPending> kind;

  static ProfileChange store(Profile p, PendingMark mark) { return {Store{std::move(p), mark}}; }
  static ProfileChange remove() { return {Delete{}}; }
  static ProfileChange clear_pending() { return {ClearPending{}}; }
};

struct BlockListChange {
  struct Store {
    BlockList list;
    PendingMark mark = PendingMark::Keep;
  };
  struct Delete {};
  struct ClearPending {};
  std::variant<Store, Delete, ClearPending> kind;

  static BlockListChange store(BlockList l, PendingMark mark) { return {Store{std::move(l), mark}}; }
  static BlockListChange remove() { return {Delete{}}; }
  static BlockListChange clear_pending() { return {ClearPending{}}; }
};

// Called by the catalog, at most once per change, with the row as it holds it (null when there is
// none) and whether the row carries a pending mark. It must not call back into the catalog.
using ProfilePredicate = std::function<bool(const Profile* current, bool pending)>;
using BlockListPredicate = std::function<bool(const BlockList* current, bool pending)>;

class SyncCatalog {
 public:
  using ReadLock = std::shared_lock<std::shared_mutex>;

  virtual ~SyncCatalog() = default;

  // The read side of the lock the catalog is shared under. Not reentrant: a holder never asks again.
  virtual ReadLock read_lock() const = 0;

  // ---- Called with the read lock held.
  virtual std::optional<Profile> get_profile(const std::string& id) const = 0;
  virtual std::vector<Profile> get_all_profiles() const = 0;
  virtual bool is_local_dirty(const std::string& id) const = 0;
  // Calls `visit` with each profile in id order, as the catalog holds it. `visit` must not call back
  // into the catalog. The default copies the profiles first; a catalog that can lend them overrides it.
  virtual void for_each_profile(const std::function<void(const Profile&)>& visit) const;
  // Whether the change was made, or the refusal (a profile the catalog does not take, a profile
  // stored under another id).
  virtual vantrel_runtime::Result<bool> change_profile_if(const std::string& id, ProfileChange change,
                                                          const ProfilePredicate& predicate) = 0;
  virtual std::optional<BlockList> get_block_list(const std::string& id) const = 0;
  virtual std::vector<BlockList> list_block_lists_sorted() const = 0;
  virtual bool is_local_block_list_dirty(const std::string& id) const = 0;
  virtual vantrel_runtime::Result<bool> change_block_list_if(const std::string& id, BlockListChange change,
                                                             const BlockListPredicate& predicate) = 0;
  // Clears the catalog of the account this device switched away from and stores it; an error text
  // when that could not be done or stored.
  virtual vantrel_runtime::Result<void> wipe_for_account_switch() = 0;
  // The lists this build ships, by body digest.
  virtual std::vector<Digest> shipped_block_list_bodies() const = 0;
  virtual std::optional<std::vector<std::string>> shipped_block_list_entries(const Digest& digest) const = 0;

  // A write batch of the calling thread: changes made inside it store each owed file once and
  // recompile once, when the outermost batch ends. Opened and ended without a suspension point in
  // between, with the read lock held.
  virtual void begin_write_batch() = 0;
  // The store failures of the batch as one text, or nothing.
  virtual std::optional<std::string> end_write_batch() = 0;

  // ---- Provided.
  bool has_block_list(const std::string& id) const { return get_block_list(id).has_value(); }
  // The ids of list_block_lists_sorted in byte order (stable).
  // The ids of the lists, in byte order. The default reads the lists whole; a catalog that can
  // list ids alone overrides it.
  virtual std::vector<std::string> list_block_list_ids_sorted() const;
};

// An open write batch; ends when `end` is called or it is dropped (the drop ignores a failure).
// Neither opening nor ending may happen while the caller holds the catalog's read lock.
class WriteBatch {
 public:
  static WriteBatch open(SyncCatalog& catalog);
  WriteBatch(WriteBatch&& other) noexcept : catalog_(other.catalog_) { other.catalog_ = nullptr; }
  WriteBatch& operator=(WriteBatch&&) = delete;
  WriteBatch(const WriteBatch&) = delete;
  ~WriteBatch();
  // The store failures as one text, or nothing.
  std::optional<std::string> end();

 private:
  explicit WriteBatch(SyncCatalog& catalog) : catalog_(&catalog) {}
  SyncCatalog* catalog_;
};

// The holds the catalog's restricted profiles put on lists, for one merge of pulled rows: every
// profile is read at the first question (profiles come first in a pull, so the pulled ones are
// among them) and judged at the time the record was made. Only the holds are kept, by list id: a
// profile holds no list its rules do not name (nor the built-in adult lists when it blocks adult
// sites), so the catalog is never copied for them.
struct ListHolds {
  std::optional<std::map<std::string, vantrel_core::lock_policy::BlockListHold, std::less<>>> holds;
  std::uint64_t now = 0;

  explicit ListHolds(std::uint64_t now_unix) : now(now_unix) {}
  // The hold on `id`. Takes the read lock itself on first use; the caller does not hold it then.
  vantrel_core::lock_policy::BlockListHold of(const SyncCatalog& catalog, const std::string& id);
};

}  // namespace vantrel_sync::engine
