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
  namespace lp = vantrel_core::lock_policy;
  if (!holds) {
    holds.emplace();
    const auto adult = lp::adult_content_list_ids();
    auto lock = catalog.read_lock();
    catalog.for_each_profile([this, &adult](const Profile& p) {
      auto add = [&](std::string_view list) {
        const lp::BlockListHold one = lp::block_list_hold_of(p, list, now);
        if (!one.no_removals && !one.no_additions) return;
        auto it = holds->find(list);
        if (it == holds->end()) it = holds->emplace(std::string(list), lp::BlockListHold{}).first;
        it->second.no_removals = it->second.no_removals || one.no_removals;
        it->second.no_additions = it->second.no_additions || one.no_additions;
      };
      const auto& r = p.rules;
      for (const auto* ids : {&r.website_block_list_ids, &r.dns_block_list_ids, &r.service_block_list_ids,
                              &r.app_block_list_ids, &r.productive_website_block_list_ids})
        for (const auto& list : *ids) add(list);
      if (r.block_adult_content)
        for (const auto list : adult) add(list);
    });
  }
  auto it = holds->find(id);
  return it == holds->end() ? lp::BlockListHold{} : it->second;
}

}  // namespace vantrel_sync::engine
