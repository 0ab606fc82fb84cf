#include "sync/engine/catalog.h"

#include <algorithm>

namespace vantrel_sync::engine {

void SyncCatalog::for_each_profile(const std::function<void(const Profile&)>& visit) const {
  std::vector<Profile> profiles = get_all_profiles();
  std::stable_sort(profiles.begin(), profiles.end(),
                   [](const Profile& a, const Profile& b) { return a.id < b.id; });
  for (const auto& p : profiles) visit(p);
}

std::vector<std::string> SyncCatalog::list_block_list_ids_sorted() const {
  std::vector<std::string> ids;
  for (auto& l : list_block_lists_sorted()) ids.push_back(std::move(l.id));
  std::stable_sort(ids.begin(), ids.end());
  return ids;
}

WriteBatch WriteBatch::open(SyncCatalog& catalog) {
  auto lock = catalog.read_lock();
  catalog.begin_write_batch();
  return WriteBatch(catalog);
}

std::optional<std::string> WriteBatch::end() {
  if (catalog_ == nullptr) return std::nullopt;
  SyncCatalog* catalog = catalog_;
  catalog_ = nullptr;
  auto lock = catalog->read_lock();
  return catalog->end_write_batch();
}

WriteBatch::~WriteBatch() {
  (void)end();
}

vantrel_core::lock_policy::BlockListHold ListHolds::of(const SyncCatalog& catalog, const std::string& id) {
  if (!profiles) {
    auto lock = catalog.read_lock();
    profiles = catalog.get_all_profiles();
  }
  return vantrel_core::lock_policy::block_list_hold_at(*profiles, id, now);
}

}  // namespace vantrel_sync::engine
