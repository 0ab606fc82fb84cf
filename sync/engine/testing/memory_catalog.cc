#include "sync/engine/testing/memory_catalog.h"

#include <algorithm>

namespace vantrel_sync::engine::testing {

namespace body = vantrel_types::block_list_body;

void MemoryCatalog::put_profile(Profile p, bool pending) {
  std::lock_guard lock(mutex_);
  const std::string id = p.id;
  profiles_[id] = std::move(p);
  if (pending) pending_profiles_.insert(id);
}
void MemoryCatalog::put_list(BlockList l, bool pending) {
  std::lock_guard lock(mutex_);
  const std::string id = l.id;
  lists_[id] = std::move(l);
  if (pending) pending_lists_.insert(id);
}
void MemoryCatalog::mark(const std::string& id, bool pending) {
  std::lock_guard lock(mutex_);
  if (pending)
    pending_profiles_.insert(id);
  else
    pending_profiles_.erase(id);
}
void MemoryCatalog::mark_list(const std::string& id, bool pending) {
  std::lock_guard lock(mutex_);
  if (pending)
    pending_lists_.insert(id);
  else
    pending_lists_.erase(id);
}
void MemoryCatalog::erase_profile(const std::string& id) {
  std::lock_guard lock(mutex_);
  profiles_.erase(id);
  pending_profiles_.erase(id);
}
void MemoryCatalog::erase_list(const std::string& id) {
  std::lock_guard lock(mutex_);
  lists_.erase(id);
  pending_lists_.erase(id);
}
void MemoryCatalog::ship(std::vector<std::string> entries) {
  std::lock_guard lock(mutex_);
  shipped_[body::hash(std::span<const std::string>(entries))] = std::move(entries);
}
std::map<std::string, Profile> MemoryCatalog::profiles() const {
  std::lock_guard lock(mutex_);
  return profiles_;
}
std::map<std::string, BlockList> MemoryCatalog::lists() const {
  std::lock_guard lock(mutex_);
  return lists_;
}
std::set<std::string> MemoryCatalog::pending_profiles() const {
  std::lock_guard lock(mutex_);
  return pending_profiles_;
}
std::set<std::string> MemoryCatalog::pending_lists() const {
  std::lock_guard lock(mutex_);
  return pending_lists_;
}

std::optional<Profile> MemoryCatalog::get_profile(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = profiles_.find(id);
  if (it == profiles_.end()) return std::nullopt;
  return it->second;
}
std::vector<Profile> MemoryCatalog::get_all_profiles() const {
  std::lock_guard lock(mutex_);
  std::vector<Profile> out;
  for (const auto& [_, p] : profiles_) out.push_back(p);
  return out;
}
void MemoryCatalog::for_each_profile(const std::function<void(const Profile&)>& visit) const {
  std::lock_guard lock(mutex_);
  for (const auto& [_, p] : profiles_) visit(p);
}
bool MemoryCatalog::is_local_dirty(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return pending_profiles_.contains(id);
}

void MemoryCatalog::owe(bool profiles, bool lists, bool dirty) {
  // REQUIRES: mutex_ held.
  if (owed_.depth > 0) {
    owed_.profiles = owed_.profiles || profiles;
    owed_.lists = owed_.lists || lists;
    owed_.dirty = owed_.dirty || dirty;
    owed_.recompile = owed_.recompile || profiles || lists;
    return;
  }
  if (profiles) ++profile_store_writes;
  if (lists) ++list_store_writes;
  if (dirty) ++dirty_store_writes;
  if (profiles || lists) ++recompiles;
}

vantrel_runtime::Result<bool> MemoryCatalog::change_profile_if(const std::string& id, ProfileChange change,
                                                               const ProfilePredicate& predicate) {
  if (auto* store = std::get_if<ProfileChange::Store>(&change.kind)) {
    if (store->profile.id != id)
      return std::unexpected(vantrel_runtime::Error("a profile is stored under its own id",
                                                    vantrel_runtime::ErrorCode::InvalidArgument));
    if (refuse_profile) {
      if (auto refusal = refuse_profile(store->profile))
        return std::unexpected(vantrel_runtime::Error(*refusal, vantrel_runtime::ErrorCode::InvalidArgument));
    }
  }
  if (before_change) before_change(id);
  std::lock_guard lock(mutex_);
  auto it = profiles_.find(id);
  const Profile* current = it == profiles_.end() ? nullptr : &it->second;
  if (predicate && !predicate(current, pending_profiles_.contains(id))) return false;
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, ProfileChange::Store>) {
          profiles_[id] = std::move(c.profile);
          if (c.mark == PendingMark::Set) pending_profiles_.insert(id);
          if (c.mark == PendingMark::Clear) pending_profiles_.erase(id);
          owe(true, false, c.mark != PendingMark::Keep);
        } else if constexpr (std::is_same_v<C, ProfileChange::Delete>) {
          profiles_.erase(id);
          pending_profiles_.erase(id);
          owe(true, false, true);
        } else {
          pending_profiles_.erase(id);
          owe(false, false, true);
        }
      },
      change.kind);
  return true;
}

std::optional<BlockList> MemoryCatalog::get_block_list(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = lists_.find(id);
  if (it == lists_.end()) return std::nullopt;
  return it->second;
}
std::vector<BlockList> MemoryCatalog::list_block_lists_sorted() const {
  std::lock_guard lock(mutex_);
  std::vector<BlockList> out;
  for (const auto& [_, l] : lists_) out.push_back(l);
  std::stable_sort(out.begin(), out.end(),
                   [](const BlockList& a, const BlockList& b) { return a.name < b.name; });
  return out;
}
std::vector<std::string> MemoryCatalog::list_block_list_ids_sorted() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(lists_.size());
  for (const auto& [id, _] : lists_) ids.push_back(id);
  return ids;
}
bool MemoryCatalog::is_local_block_list_dirty(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return pending_lists_.contains(id);
}

vantrel_runtime::Result<bool> MemoryCatalog::change_block_list_if(const std::string& id,
                                                                  BlockListChange change,
                                                                  const BlockListPredicate& predicate) {
  if (before_change) before_change(id);
  std::lock_guard lock(mutex_);
  auto it = lists_.find(id);
  const BlockList* current = it == lists_.end() ? nullptr : &it->second;
  if (predicate && !predicate(current, pending_lists_.contains(id))) return false;
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, BlockListChange::Store>) {
          c.list.id = id;
          lists_[id] = std::move(c.list);
          if (c.mark == PendingMark::Set) pending_lists_.insert(id);
          if (c.mark == PendingMark::Clear) pending_lists_.erase(id);
          owe(false, true, c.mark != PendingMark::Keep);
        } else if constexpr (std::is_same_v<C, BlockListChange::Delete>) {
          lists_.erase(id);
          pending_lists_.erase(id);
          owe(false, true, true);
        } else {
          pending_lists_.erase(id);
          owe(false, false, true);
        }
      },
      change.kind);
  return true;
}

vantrel_runtime::Result<void> MemoryCatalog::wipe_for_account_switch() {
  if (wipe_failure) return vantrel_runtime::fail(*wipe_failure);
  std::lock_guard lock(mutex_);
  profiles_.clear();
  lists_.clear();
  pending_profiles_.clear();
  pending_lists_.clear();
  ++wipes;
  owe(true, true, true);
  return {};
}

std::vector<Digest> MemoryCatalog::shipped_block_list_bodies() const {
  std::lock_guard lock(mutex_);
  std::vector<Digest> out;
  for (const auto& [d, _] : shipped_) out.push_back(d);
  return out;
}
std::optional<std::vector<std::string>> MemoryCatalog::shipped_block_list_entries(
    const Digest& digest) const {
  std::lock_guard lock(mutex_);
  auto it = shipped_.find(digest);
  if (it == shipped_.end()) return std::nullopt;
  return it->second;
}

void MemoryCatalog::begin_write_batch() {
  std::lock_guard lock(mutex_);
  ++owed_.depth;
}

std::optional<std::string> MemoryCatalog::end_write_batch() {
  std::lock_guard lock(mutex_);
  if (owed_.depth == 0) return std::nullopt;
  if (--owed_.depth > 0) return std::nullopt;
  if (owed_.profiles) ++profile_store_writes;
  if (owed_.lists) ++list_store_writes;
  if (owed_.dirty) ++dirty_store_writes;
  if (owed_.recompile) ++recompiles;
  owed_ = Owed{};
  return store_failure;
}

}  // namespace vantrel_sync::engine::testing
