// Block lists under lock holds: reading, the hold the restricted profiles put on a list, and the writes.
//
// Every write goes through one conditional change that holds the lists' write lock and the
// local-dirty mutex together while it decides and applies, so the decision sees the state the change
// lands on. A user's edit or delete is judged against the hold inside that write, under the catalog's
// read lock: a profile that became restricted after the edit was read still holds the list.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/locks/block_list_hold.h"
#include "core/locks/lock_policy.h"
#include "daemon/backend/backend.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_backend {
namespace {

using Outcome = BlockListHold::Outcome;

constexpr int kMaxListAttempts = 8;

constexpr std::string_view kHeldDelete =
    "This list is used by a locked profile, so it can't be deleted until that profile is unlocked. You can "
    "still add entries to it.";
constexpr std::string_view kHeldKind =
    "This list is used by a locked profile, so its type can't be changed until that profile is unlocked.";
constexpr std::string_view kHeldRemoval =
    "This list is used by a locked profile, so entries can be added to it but not removed until that profile "
    "is unlocked.";
constexpr std::string_view kHeldAddition =
    "This list counts toward a locked profile's productive-time goal, so entries can be removed from it but "
    "not added until that profile is unlocked.";
constexpr std::string_view kHeldFrozen =
    "This list is used by a locked profile both to block and to count productive time, so its entries can't "
    "change until that profile is unlocked. You can still rename it.";
constexpr std::string_view kListKeptChanging =
    "the block list kept changing while it was being saved; try again";

Status held(std::string_view text) {
  return Status(std::string(text), status_code::kFailedPrecondition);
}

std::optional<Status> refusal_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::KindChangeRefused:
      return held(kHeldKind);
    case Outcome::RemovalRefused:
      return held(kHeldRemoval);
    case Outcome::AdditionRefused:
      return held(kHeldAddition);
    case Outcome::EntriesFrozen:
      return held(kHeldFrozen);
    case Outcome::Allowed:
      break;
  }
  return std::nullopt;
}

// Frees replaced lists on a thread of its own, started on first need: a long list's strings are handed
// back after the edit was answered, not before.
class LaterFree {
 public:
  static void free_later(BlockList list) {
    // Short lists cost less to free here than to hand over.
    if (list.entries.size() < kWorthHandingOver) return;
    static LaterFree* freer = new LaterFree();  // never destroyed: its thread may outlive main
    freer->push(std::move(list));
  }

 private:
  static constexpr std::size_t kWorthHandingOver = 256;
  LaterFree() {
    std::thread([this] { run(); }).detach();
  }
  void push(BlockList list) {
    {
      std::lock_guard lock(mutex_);
      lists_.push_back(std::move(list));
    }
    ready_.notify_one();
  }
  [[noreturn]] void run() {
    for (;;) {
      std::vector<BlockList> lists;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !lists_.empty(); });
        lists.swap(lists_);
      }
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<BlockList> lists_;  // under mutex_
};

// The entries of an edit as a list of their own: moved out of the list it holds, else copied out of
// its views.
vantrel_core::domain::EntryList entries_of(const BlockListEdit& edit) {
  if (edit.owned != nullptr) return std::move(*edit.owned);
  return vantrel_core::domain::EntryList(edit.entries);
}

bool same_entries(const vantrel_core::domain::EntryList& stored, std::span<const std::string_view> sent) {
  return stored.size() == sent.size() && std::equal(stored.begin(), stored.end(), sent.begin());
}

// REQUIRES: either side of the catalog's lock is held.
BlockListHold hold_over(const ProfilesHandle& profiles, const std::string& id, std::uint64_t now) {
  std::vector<const Profile*> rows;
  std::vector<Profile> committed;
  rows.reserve(profiles.entries.size());
  for (const auto& [key, entry] : profiles.entries) {
    const Profile& p = entry.profile();
    // A committed session binds its profile as a lock on a profile that is on would: the lists it
    // blocks with cannot be emptied to end the commitment early.
    if (vantrel_core::lock_policy::commitment_in_force(p, now) &&
        !vantrel_core::lock_policy::profile_restricted(p, now)) {
      Profile bound = p;
      bound.enabled = true;
      bound.lock = vantrel_core::domain::PasswordLock{"committed session"};
      committed.push_back(std::move(bound));
      continue;
    }
    rows.push_back(&p);
  }
  for (const auto& p : committed) rows.push_back(&p);
  return vantrel_core::lock_policy::block_list_hold_at(rows, id, now);
}

}  // namespace

std::optional<BlockList> Backend::get_block_list(const std::string& id) const {
  std::shared_lock lock(block_lists_->mutex);
  const BlockList* list = block_lists_->find(id);
  if (list == nullptr) return std::nullopt;
  return *list;
}

std::vector<std::string> Backend::block_list_ids() const {
  std::shared_lock lock(block_lists_->mutex);
  std::vector<std::string> ids;
  ids.reserve(block_lists_->lists().size());
  for (const auto& [id, _] : block_lists_->lists()) ids.push_back(id);
  return ids;
}

std::vector<BlockList> Backend::list_block_lists_sorted() const {
  std::vector<BlockList> out;
  {
    std::shared_lock lock(block_lists_->mutex);
    out.reserve(block_lists_->lists().size());
    for (const auto& [id, list] : block_lists_->lists()) out.push_back(list);
  }
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i)
    keys.emplace_back(vantrel_runtime::to_lower_full(out[i].name), i);
  // Byte order of the lower-cased UTF-8 text; a prefix sorts first. Equal keys keep the map's order.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<BlockList> sorted;
  sorted.reserve(out.size());
  for (const auto& [key, index] : keys) sorted.push_back(std::move(out[index]));
  return sorted;
}

BlockListHold Backend::block_list_lock_hold(const std::string& id) const {
  const std::uint64_t now = now_secs();
  std::shared_lock lock(profiles_->mutex);
  return hold_over(*profiles_, id, now);
}

std::expected<Backend::ListWrite, Status> Backend::change_block_list_judged(
    const std::string& id, BlockListChange& change, const BlockListPredicate& predicate,
    const std::function<std::optional<Status>(const BlockList* stored, const BlockListHold& hold)>& judge) {
  const bool edit = std::holds_alternative<BlockListChange::Edit>(change.kind);
  const bool put = edit || std::holds_alternative<BlockListChange::Put>(change.kind);
  const LocalDirtyChange mark = edit  ? LocalDirtyChange::Mark
                                : put ? std::get<BlockListChange::Put>(change.kind).dirty
                                      : LocalDirtyChange::Clear;
  ListWrite write;
  BlockList replaced;  // handed back once the locks are released
  {
    std::unique_lock lists_lock(block_lists_->mutex);
    // Taken before the local-dirty mutex, as the lock order asks, and held until the change is in.
    std::shared_lock<std::shared_mutex> profiles_lock;
    if (judge) profiles_lock = std::shared_lock(profiles_->mutex);
    std::lock_guard dirty_lock(local_dirty_block_lists_mutex_);
    const BlockList* stored = block_lists_->find(id);
    if (predicate && !predicate(stored, local_dirty_block_lists_.contains(id))) return write;
    if (judge) {
      if (auto refusal = judge(stored, hold_over(*profiles_, id, now_secs()))) {
        return std::unexpected(std::move(*refusal));
      }
    }
    std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, BlockListChange::Put>) {
            c.list.id = id;
            // What the policy is compiled from is the kind and the entries; a rename changes neither.
            write.policy_unchanged =
                stored != nullptr && stored->kind == c.list.kind && stored->entries == c.list.entries;
            replaced = block_lists_->put(std::move(c.list));
            if (c.dirty == LocalDirtyChange::Mark)
              note_local_dirty(local_dirty_block_lists_.insert(id).second);
            if (c.dirty == LocalDirtyChange::Clear) {
              local_dirty_block_lists_.erase(id);
              note_local_dirty(true);
            }
          } else if constexpr (std::is_same_v<C, BlockListChange::Edit>) {
            const BlockListEdit& e = *c.edit;
            // A rename (or a new kind) keeps the stored entries, their sorted view and their memory.
            const bool kept = stored != nullptr && (c.same_entries != nullptr && c.same_entries->has_value()
                                                        ? **c.same_entries
                                                        : same_entries(stored->entries, e.entries));
            write.policy_unchanged = kept && stored->kind == e.kind;
            if (kept)
              block_lists_->rename(id, e.name, e.kind);
            else
              replaced = block_lists_->put(BlockList{id, e.name, e.kind, entries_of(e)});
            note_local_dirty(local_dirty_block_lists_.insert(id).second);
          } else if constexpr (std::is_same_v<C, BlockListChange::Remove>) {
            local_dirty_block_lists_.erase(id);
            note_local_dirty(true);
            write.removed = block_lists_->erase(id);
          } else {
            local_dirty_block_lists_.erase(id);
            note_local_dirty(true);
          }
        },
        change.kind);
    write.applied = true;
  }
  LaterFree::free_later(std::move(replaced));
  // A list put goes to disk before its mark, a list removed after its mark is gone: no crash leaves a
  // mark that names no list.
  std::optional<Status> failed;
  if (!put && mark != LocalDirtyChange::Keep) save_local_dirty();
  if (put || write.removed) failed = save_block_lists();
  if (put && mark != LocalDirtyChange::Keep) save_local_dirty();
  if (put && mark == LocalDirtyChange::Mark) {
    note_dirtied();
  }
  if (put || write.removed) {
    // Not stored: put back as the file holds it, and refused.
    if (failed) return std::unexpected(std::move(*failed));
    if (!write.policy_unchanged) recompile();
  }
  return write;
}

bool Backend::change_block_list_if(const std::string& id, BlockListChange change,
                                   const BlockListPredicate& predicate) {
  auto write = change_block_list_judged(id, change, predicate, nullptr);
  return write && write->applied;
}

std::expected<void, Status> Backend::update_block_list_as_user(BlockList list) {
  const std::vector<std::string_view> views(list.entries.begin(), list.entries.end());
  const BlockListEdit edit{std::move(list.id), std::move(list.name), list.kind, views, &list.entries};
  return update_block_list_as_user(edit);
}

std::expected<void, Status> Backend::update_block_list_as_user(const BlockListEdit& edit) {
  reconcile_timed_profile_locks(true);
  const std::string& id = edit.id;
  // The entries are taken into the store only by the attempt that writes; the others leave them.
  std::optional<bool> same;  // learnt by the judgement of the attempt that writes
  BlockListChange change{BlockListChange::Edit{&edit, &same}};
  for (int attempt = 1; attempt <= kMaxListAttempts; ++attempt) {
    // The stored list's version stands for its content: any change since this read gives a new one.
    std::uint64_t read = 0;
    {
      std::shared_lock lock(block_lists_->mutex);
      read = block_lists_->version(id);
    }
    if (block_list_read_hook_) block_list_read_hook_();
    auto write = change_block_list_judged(
        id, change, [&](const BlockList*, bool) { return block_lists_->version(id) == read; },
        [&](const BlockList* stored, const BlockListHold& hold) {
          // Under the lists' write lock: the stored entries' sorted view is kept for the next edit.
          const BlockListHold::SortedEntries sorted = [&]() -> const std::vector<std::string_view>& {
            return block_lists_->sorted_entries(id);
          };
          same.reset();
          return refusal_of(hold.refuse_update(stored, edit.kind, edit.entries,
                                               stored != nullptr ? &sorted : nullptr, &same));
        });
    if (!write) return std::unexpected(std::move(write.error()));
    if (write->applied) return {};
  }
  return std::unexpected(Status(std::string(kListKeptChanging), status_code::kAborted));
}

std::expected<void, Status> Backend::edit_block_list(BlockList list) {
  const std::string id = list.id;
  BlockListChange change{BlockListChange::Put{std::move(list), LocalDirtyChange::Mark}};
  auto write = change_block_list_judged(id, change, nullptr, nullptr);
  if (!write) return std::unexpected(std::move(write.error()));
  return {};
}

bool Backend::delete_block_list(const std::string& id) {
  clear_local_block_list_dirty(id);
  {
    std::unique_lock lock(block_lists_->mutex);
    if (!block_lists_->erase(id)) return false;
  }
  if (save_block_lists()) return false;  // not stored: put back
  recompile();
  return true;
}

std::expected<bool, Status> Backend::delete_block_list_unless_held(const std::string& id) {
  BlockListChange remove{BlockListChange::Remove{}};
  auto write = change_block_list_judged(
      id, remove, nullptr, [](const BlockList*, const BlockListHold& hold) -> std::optional<Status> {
        if (hold.free()) return std::nullopt;
        return held(kHeldDelete);
      });
  if (!write) return std::unexpected(std::move(write.error()));
  return write->removed;
}

}  // namespace vantrel_daemon_backend
