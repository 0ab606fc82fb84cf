// Emptying the catalog when the signed-in account changes: every profile and list goes, the shipped
// lists come back, and no pending-push mark is left. It runs as one write batch, so the stores are
// written once at the end and enforcement is recompiled once.
#include "daemon/backend/backend.h"
#include "daemon/backend/storage/bundled_block_lists.h"
#include "daemon/backend/storage/lockdown_store.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/telemetry.h"

namespace vantrel_daemon_backend {
namespace {

using vantrel_types::logging::Field;
using vantrel_types::logging::Span;

constexpr std::string_view kTarget = "vantrel_daemon_backend::backend";

}  // namespace

std::expected<CatalogCleared, Status> Backend::clear_catalog() {
  Span span(kTarget, "catalog.clear",
            {Field::empty("profiles"), Field::empty("lists"), Field::empty("stored"),
             Field::empty("otel.status_code"), Field::empty("error.type")});
  if (auto refusal = refuse_if_committed_session()) {
    vantrel_types::telemetry::record_failure(span, "failed_precondition");
    return std::unexpected(std::move(*refusal));
  }
  CatalogCleared cleared;
  auto batch = OwnWriteBatch::open(*this);

  std::vector<std::string> profile_ids;
  {
    std::shared_lock lock(profiles_->mutex);
    // The lockdown profile is not the account's: it stays while a store cannot be trusted.
    for (const auto& [id, entry] : profiles_->entries)
      if (!storage::is_reserved_profile_id(id)) profile_ids.push_back(id);
  }
  cleared.profiles = profile_ids.size();
  span.record({"profiles", cleared.profiles});
  for (const auto& id : profile_ids) remove_profile(id);

  std::vector<std::string> list_ids;
  {
    std::shared_lock lock(block_lists_->mutex);
    for (const auto& [id, list] : block_lists_->lists()) list_ids.push_back(id);
  }
  cleared.lists = list_ids.size();
  span.record({"lists", cleared.lists});
  for (const auto& id : list_ids) (void)delete_block_list(id);

  std::map<std::string, BlockList> remaining;
  {
    std::shared_lock lock(block_lists_->mutex);
    remaining = block_lists_->lists();
  }
  auto seeded = storage::bundled_block_lists::ShippedLists::this_build().seed(std::move(remaining));
  if (seeded.seeded) {
    {
      std::unique_lock lock(block_lists_->mutex);
      block_lists_->replace_all(std::move(seeded.lists));
    }
    (void)save_block_lists();  // owed to the batch, whose end reports a failure
    recompile();
  }

  {
    std::lock_guard lock(local_dirty_profiles_mutex_);
    note_local_dirty(true);
    local_dirty_profiles_.clear();
  }
  {
    std::lock_guard lock(local_dirty_block_lists_mutex_);
    note_local_dirty(true);
    local_dirty_block_lists_.clear();
  }
  save_local_dirty();

  cleared.store_error = batch.close();
  span.record({"stored", !cleared.store_error.has_value()});
  if (cleared.store_error) {
    vantrel_types::telemetry::record_failure(span, "io");
    VLOG_ERROR(kTarget, "account switch: the cleared catalog could not be stored",
               {"error", *cleared.store_error});
  }
  return cleared;
}

vantrel_runtime::Result<std::optional<std::string>> Backend::wipe_for_account_switch() {
  auto cleared = clear_catalog();
  if (!cleared) return vantrel_runtime::fail(cleared.error().message);
  return std::move(cleared->store_error);
}

}  // namespace vantrel_daemon_backend
