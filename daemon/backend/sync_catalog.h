// The daemon's catalog as the sync engine sees it: the backend. Reads and block-list changes forward
// to the backend; the conditional profile change, the account-switch wipe and the list marks are
// judged here against the backend's own locks. No lock stands over the backend as a whole (its own
// locks order its writes), so the engine's read side holds nothing.
#pragma once

#include <memory>
#include <shared_mutex>

#include "daemon/backend/backend.h"
#include "sync/engine/catalog.h"

namespace vantrel_daemon_backend {

class BackendSyncCatalog final : public vantrel_sync::engine::SyncCatalog {
 public:
  explicit BackendSyncCatalog(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

  ReadLock read_lock() const override { return ReadLock(); }
  std::optional<Profile> get_profile(const std::string& id) const override {
    return backend_->get_profile(id);
  }
  std::vector<Profile> get_all_profiles() const override { return backend_->get_all_profiles(); }
  bool is_local_dirty(const std::string& id) const override { return backend_->is_local_dirty(id); }
  void for_each_profile(const std::function<void(const Profile&)>& visit) const override {
    backend_->for_each_profile(visit);
  }
  vantrel_runtime::Result<bool> change_profile_if(
      const std::string& id, vantrel_sync::engine::ProfileChange change,
      const vantrel_sync::engine::ProfilePredicate& predicate) override;
  std::optional<BlockList> get_block_list(const std::string& id) const override {
    return backend_->get_block_list(id);
  }
  std::vector<BlockList> list_block_lists_sorted() const override {
    return backend_->list_block_lists_sorted();
  }
  std::vector<std::string> list_block_list_ids_sorted() const override { return backend_->block_list_ids(); }
  bool is_local_block_list_dirty(const std::string& id) const override {
    return backend_->is_local_block_list_dirty(id);
  }
  vantrel_runtime::Result<bool> change_block_list_if(
      const std::string& id, vantrel_sync::engine::BlockListChange change,
      const vantrel_sync::engine::BlockListPredicate& predicate) override;
  vantrel_runtime::Result<void> wipe_for_account_switch() override;
  std::vector<vantrel_sync::engine::Digest> shipped_block_list_bodies() const override;
  std::optional<std::vector<std::string>> shipped_block_list_entries(
      const vantrel_sync::engine::Digest& digest) const override;
  void begin_write_batch() override { backend_->begin_write_batch(); }
  std::optional<std::string> end_write_batch() override { return backend_->end_write_batch(); }

 private:
  std::shared_ptr<Backend> backend_;
};

}  // namespace vantrel_daemon_backend
