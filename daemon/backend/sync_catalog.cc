#include "daemon/backend/sync_catalog.h"

#include "daemon/backend/storage/bundled_block_lists.h"

namespace vantrel_daemon_backend {
namespace {

namespace engine = vantrel_sync::engine;

LocalDirtyChange dirty_change(engine::PendingMark mark) {
  switch (mark) {
    case engine::PendingMark::Clear:
      return LocalDirtyChange::Clear;
    case engine::PendingMark::Set:
      return LocalDirtyChange::Mark;
    case engine::PendingMark::Keep:
      break;
  }
  return LocalDirtyChange::Keep;
}

}  // namespace

vantrel_runtime::Result<bool> BackendSyncCatalog::change_profile_if(
    const std::string& id, engine::ProfileChange change, const engine::ProfilePredicate& predicate) {
  if (auto* store = std::get_if<engine::ProfileChange::Store>(&change.kind)) {
    if (store->profile.id != id)
      return vantrel_runtime::fail("a profile is stored under its own id",
                                   vantrel_runtime::ErrorCode::InvalidArgument);
    const auto mark = dirty_change(store->mark);
    auto guard = RegisterGuard::predicate([&predicate](const std::optional<Profile>& stored, bool dirty) {
      return predicate(stored ? &*stored : nullptr, dirty);
    });
    return backend_->register_profile_guarded(std::move(store->profile), guard, mark);
  }
  if (std::holds_alternative<engine::ProfileChange::Delete>(change.kind))
    return backend_->remove_profile_if(id, predicate);
  return backend_->clear_local_dirty_if(id, predicate);
}

vantrel_runtime::Result<bool> BackendSyncCatalog::change_block_list_if(
    const std::string& id, engine::BlockListChange change, const engine::BlockListPredicate& predicate) {
  auto forwarded = [&]() -> BlockListChange {
    if (auto* store = std::get_if<engine::BlockListChange::Store>(&change.kind))
      return {BlockListChange::Put{std::move(store->list), dirty_change(store->mark)}};
    if (std::holds_alternative<engine::BlockListChange::Delete>(change.kind))
      return {BlockListChange::Remove{}};
    return {BlockListChange::ClearDirty{}};
  }();
  return backend_->change_block_list_if(id, std::move(forwarded), predicate);
}

vantrel_runtime::Result<void> BackendSyncCatalog::wipe_for_account_switch() {
  auto wiped = backend_->wipe_for_account_switch();
  if (!wiped) return std::unexpected(wiped.error());
  if (*wiped) return vantrel_runtime::fail(**wiped);
  return {};
}

std::vector<engine::Digest> BackendSyncCatalog::shipped_block_list_bodies() const {
  return storage::bundled_block_lists::shipped_block_list_bodies();
}

std::optional<std::vector<std::string>> BackendSyncCatalog::shipped_block_list_entries(
    const engine::Digest& digest) const {
  return storage::bundled_block_lists::shipped_block_list_entries(digest);
}

}  // namespace vantrel_daemon_backend
