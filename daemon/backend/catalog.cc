#include "daemon/backend/catalog.h"

#include <atomic>
#include <utility>

#include "core/locks/block_list_hold.h"

namespace vantrel_daemon_backend {
namespace {

// Process-wide, so that a version names one list content even across handles.
std::atomic<std::uint64_t> g_list_versions{0};
thread_local std::uint64_t t_last_list_version = 0;

std::uint64_t next_list_version() {
  t_last_list_version = g_list_versions.fetch_add(1, std::memory_order_acq_rel) + 1;
  return t_last_list_version;
}

std::atomic<std::uint64_t> g_row_versions{0};
thread_local std::uint64_t t_last_row_version = 0;

}  // namespace

namespace backend {

std::uint64_t take_row_version() {
  t_last_row_version = g_row_versions.fetch_add(1, std::memory_order_acq_rel) + 1;
  return t_last_row_version;
}

std::uint64_t newest_row_version() {
  return g_row_versions.load(std::memory_order_acquire);
}

std::uint64_t last_row_version_of_this_thread() {
  return t_last_row_version;
}

void forget_row_version_of_this_thread() {
  t_last_row_version = 0;
}

}  // namespace backend

BlockList BlockListsHandle::put(BlockList list) {
  std::string id = list.id;
  const std::uint64_t version = next_list_version();
  versions_[id] = version;
  entries_versions_[id] = version;
  sorted_.erase(id);
  auto it = lists_.try_emplace(std::move(id)).first;
  return std::exchange(it->second, std::move(list));
}

void BlockListsHandle::rename(const std::string& id, std::string_view name,
                              vantrel_core::domain::BlockListKind kind) {
  versions_[id] = next_list_version();
  BlockList& list = lists_.at(id);
  list.name.assign(name);
  list.kind = kind;
}

bool BlockListsHandle::erase(const std::string& id) {
  versions_.erase(id);
  entries_versions_.erase(id);
  sorted_.erase(id);
  if (lists_.erase(id) == 0) return false;
  next_list_version();  // the removal is a change of the store, waited for like one
  return true;
}

std::uint64_t take_list_version() {
  return next_list_version();
}

std::uint64_t newest_list_version() {
  return g_list_versions.load(std::memory_order_acquire);
}

std::uint64_t last_list_version_of_this_thread() {
  return t_last_list_version;
}

void forget_list_version_of_this_thread() {
  t_last_list_version = 0;
}

void BlockListsHandle::replace_all(std::map<std::string, BlockList> lists) {
  lists_ = std::move(lists);
  versions_.clear();
  entries_versions_.clear();
  sorted_.clear();
  for (const auto& [id, list] : lists_) versions_[id] = entries_versions_[id] = next_list_version();
}

const BlockList* BlockListsHandle::find(const std::string& id) const {
  auto it = lists_.find(id);
  return it == lists_.end() ? nullptr : &it->second;
}

const std::vector<std::string_view>& BlockListsHandle::sorted_entries(const std::string& id) {
  auto kept = sorted_.find(id);
  if (kept == sorted_.end())
    kept = sorted_.emplace(id, vantrel_core::lock_policy::sorted_entries(lists_.at(id).entries)).first;
  return kept->second;
}

std::uint64_t BlockListsHandle::version(const std::string& id) const {
  auto it = versions_.find(id);
  return it == versions_.end() ? 0 : it->second;
}

}  // namespace vantrel_daemon_backend
