#include "daemon/backend/storage/vault_key_store.h"

#include <unistd.h>

#include <mutex>

#include "daemon/backend/storage/resource_manager.h"
#include "daemon/backend/storage/store_files.h"
#include "shared/daemon_shared/durable_file.h"
#include "shared/daemon_shared/os_error.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/try.h"

namespace vantrel_daemon_backend::storage {
namespace {

namespace rm = resource_manager;
namespace durable_file = vantrel_daemon_shared::durable_file;

struct ScopeReader {
  std::mutex mutex;
  std::function<std::optional<std::string>()> reader;
  KnownCheckpointScope known;
};
ScopeReader& scope_reader() {
  static ScopeReader* r = new ScopeReader();
  return *r;
}

std::optional<std::string> scope_of(const vantrel_runtime::Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("vault_account_scope");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> scope_in(const std::filesystem::path& path) {
  auto text = read_store_file(path);
  if (!text) return std::nullopt;
  auto doc = vantrel_runtime::parse_strict(*text);
  if (!doc) return std::nullopt;
  return scope_of(*doc);
}

// The checkpoint's scope, falling back to its backup when the checkpoint itself cannot be read. The
// checkpoint is read once: the scope comes from the very text that was found readable.
std::optional<std::string> checkpoint_scope() {
  KnownCheckpointScope known;
  {
    std::lock_guard lock(scope_reader().mutex);
    known = scope_reader().known;
  }
  if (known) {
    if (auto scope = known()) return *scope;
  }
  auto path = rm::sync_state_path();
  if (!path) return std::nullopt;
  if (file_exists(*path)) {
    auto text = read_store_file(*path);
    if (text) {
      if (auto doc = vantrel_runtime::parse_strict(*text)) return scope_of(*doc);
    }
  }
  const auto backup = companion(*path, "json.bak");
  if (file_exists(backup)) return scope_in(backup);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> stored_vault_account_scope() {
  std::function<std::optional<std::string>()> reader;
  {
    std::lock_guard lock(scope_reader().mutex);
    reader = scope_reader().reader;
  }
  return reader ? reader() : checkpoint_scope();
}

void set_vault_account_scope_reader(std::function<std::optional<std::string>()> reader) {
  std::lock_guard lock(scope_reader().mutex);
  scope_reader().reader = std::move(reader);
}

void set_known_checkpoint_scope(KnownCheckpointScope known) {
  std::lock_guard lock(scope_reader().mutex);
  scope_reader().known = std::move(known);
}

vantrel_runtime::Result<bool> migrate_vault_key_into_scope(std::string_view scope,
                                                           std::optional<std::string_view> previous) {
  auto destination = VANTREL_TRY(rm::vault_key_path_for_scope(scope));
  if (file_exists(destination)) return false;
  std::vector<std::filesystem::path> candidates;
  if (previous && *previous != scope) {
    auto p = VANTREL_TRY(rm::vault_key_path_for_scope(*previous));
    candidates.push_back(p);
  }
  auto legacy = VANTREL_TRY(rm::vault_key_path_for_scope(std::nullopt));
  candidates.push_back(legacy);
  for (const auto& candidate : candidates) {
    if (!file_exists(candidate)) continue;
    VANTREL_TRY_VOID(ensure_private_dir(destination.parent_path()));
    VANTREL_TRY_VOID(durable_file::commit(candidate, destination));
    return true;
  }
  return false;
}

vantrel_runtime::Result<bool> forget_vault_key_for_scope(std::optional<std::string_view> scope) {
  if (!scope) return false;
  auto places = VANTREL_TRY(rm::learned_places_path_for_scope(*scope));
  ::unlink(places.c_str());
  auto key = VANTREL_TRY(rm::vault_key_path_for_scope(*scope));
  const auto dir = key.parent_path();
  if (!file_exists(key)) {
    ::rmdir(dir.c_str());
    return false;
  }
  VANTREL_TRY_VOID(durable_file::remove(key));
  ::rmdir(dir.c_str());
  return true;
}

vantrel_runtime::Result<bool> forget_legacy_unscoped_vault_key() {
  auto places = VANTREL_TRY(rm::learned_places_path_for_scope(std::nullopt));
  ::unlink(places.c_str());
  auto key = VANTREL_TRY(rm::vault_key_path_for_scope(std::nullopt));
  if (!file_exists(key)) return false;
  VANTREL_TRY_VOID(durable_file::remove(key));
  return true;
}

}  // namespace vantrel_daemon_backend::storage
