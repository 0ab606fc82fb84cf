#include "daemon/backend/catalog.h"

#include <atomic>

namespace vantrel_daemon_backend {
namespace {

// Process-wide, so that a version names one list content even across handles.
std::uint64_t next_list_version() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void BlockListsHandle::put(BlockList list) {
  std::string id = list.id;
  versions_[id] = next_list_version();
  lists_.insert_or_assign(std::move(id), std::move(list));
}

bool BlockListsHandle::erase(const std::string& id) {
  versions_.erase(id);
  return lists_.erase(id) > 0;
}

void BlockListsHandle::replace_all(std::map<std::string, BlockList> lists) {
  lists_ = std::move(lists);
  versions_.clear();
  for (const auto& [id, list] : lists_) versions_[id] = next_list_version();
}

const BlockList* BlockListsHandle::find(const std::string& id) const {
  auto it = lists_.find(id);
  return it == lists_.end() ? nullptr : &it->second;
}

std::uint64_t BlockListsHandle::version(const std::string& id) const {
  auto it = versions_.find(id);
  return it == versions_.end() ? 0 : it->second;
}

}  // namespace vantrel_daemon_backend
