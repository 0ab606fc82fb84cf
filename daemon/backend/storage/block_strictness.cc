#include "daemon/backend/storage/block_strictness.h"

#include "daemon/backend/storage/pref_stores.h"
#include "daemon/backend/storage/resource_manager.h"
#include "daemon/backend/storage/store_files.h"
#include "shared/daemon_shared/migration.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/try.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_backend::block_strictness {
namespace {

namespace migration = vantrel_daemon_shared::migration;
namespace storage = vantrel_daemon_backend::storage;
using Json = nlohmann::json;

constexpr std::string_view kTarget = "vantrel_daemon_backend::block_strictness";

std::span<const migration::Step> steps() {
  static const migration::Step s[] = {migration::object_v0_to_v1,
                                      closing_unprotected_browsers_becomes_opt_in_v1_to_v2};
  return s;
}

BlockStrictnessPreferences decode(const Json& v) {
  vantrel_runtime::ObjectReader r(v, "struct BlockStrictnessPreferences");
  const BlockStrictnessPreferences d;
  BlockStrictnessPreferences p;
  p.block_unsupported_browsers =
      r.with_default<bool>("block_unsupported_browsers", d.block_unsupported_browsers);
  p.extension_reenable_seconds =
      r.with_default<std::uint32_t>("extension_reenable_seconds", d.extension_reenable_seconds);
  p.block_embedded_content = r.with_default<bool>("block_embedded_content", d.block_embedded_content);
  p.require_incognito_access = r.with_default<bool>("require_incognito_access", d.require_incognito_access);
  if (!r.ok()) throw std::runtime_error(r.error()->message);
  return p;
}

std::string_view label_of(std::string_view key) {
  if (key == "block_unsupported_browsers") return "closing browsers that don't have the Vantrel extension";
  if (key == "extension_reenable_seconds") return "the extension grace period (it may only get shorter)";
  if (key == "block_embedded_content") return "blocking embedded content";
  if (key == "require_incognito_access") return "requiring the extension in private windows";
  return key;
}

// Ok(nothing) for an absent file; an error (already logged and kept) for an unreadable one.
vantrel_runtime::Result<std::optional<BlockStrictnessPreferences>> load_stored() {
  auto path = VANTREL_TRY(storage::resource_manager::block_strictness_prefs_path());
  auto text = VANTREL_TRY(storage::read_small_store(path, "block_strictness.json"));
  if (!text) return std::optional<BlockStrictnessPreferences>();
  auto loaded = decode_block_strictness_preferences(*text);
  if (!loaded) {
    storage::keep_unreadable_store(path, "block_strictness.json", loaded.error().message);
    return std::unexpected(loaded.error());
  }
  return std::optional<BlockStrictnessPreferences>(*loaded);
}

}  // namespace

vantrel_runtime::Result<BlockStrictnessPreferences> decode_block_strictness_preferences(
    std::string_view text) {
  auto loaded = migration::load_versioned<BlockStrictnessPreferences>(text, steps(), decode);
  if (!loaded) return vantrel_runtime::fail(loaded.error().message());
  return *loaded;
}

std::expected<Json, std::string> closing_unprotected_browsers_becomes_opt_in_v1_to_v2(Json doc) {
  if (!doc.is_object()) return doc;
  doc["block_unsupported_browsers"] = false;
  doc["schema_version"] = 2;
  return doc;
}

BlockStrictnessPreferences strictest() {
  return BlockStrictnessPreferences{true, 1, true, true};
}

vantrel_runtime::Result<BlockStrictnessPreferences> load_block_strictness_preferences() {
  auto stored = VANTREL_TRY(load_stored());
  return stored.value_or(BlockStrictnessPreferences{});
}

BlockStrictnessPreferences start_up_preferences(bool any_profile_locked) {
  auto stored = load_block_strictness_preferences();
  if (stored) return *stored;
  if (any_profile_locked) {
    VLOG_ERROR(kTarget,
               "fail-closed: block strictness preferences unreadable while a profile is locked; running "
               "on the strictest settings until they are saved again",
               {"error", stored.error().message});
    return strictest();
  }
  VLOG_WARN(kTarget, "block strictness preferences unreadable; running on the defaults",
            {"error", stored.error().message});
  return BlockStrictnessPreferences{};
}

vantrel_runtime::Result<void> save_block_strictness_preferences(const BlockStrictnessPreferences& p) {
  vantrel_types::logging::Span span(vantrel_types::logging::Level::Info, kTarget, "block_strictness.save");
  auto path = VANTREL_TRY(storage::resource_manager::block_strictness_prefs_path());
  Json doc = Json::object();
  doc["block_unsupported_browsers"] = p.block_unsupported_browsers;
  doc["extension_reenable_seconds"] = p.extension_reenable_seconds;
  doc["block_embedded_content"] = p.block_embedded_content;
  doc["require_incognito_access"] = p.require_incognito_access;
  return storage::save_versioned_document(path, std::move(doc), kSchemaVersion);
}

std::vector<std::string> loosened_by(const BlockStrictnessPreferences& c,
                                     const BlockStrictnessPreferences& p) {
  std::vector<std::string> keys;
  if (c.block_unsupported_browsers && !p.block_unsupported_browsers)
    keys.emplace_back("block_unsupported_browsers");
  if (c.require_incognito_access && !p.require_incognito_access)
    keys.emplace_back("require_incognito_access");
  if (c.block_embedded_content && !p.block_embedded_content) keys.emplace_back("block_embedded_content");
  if (p.extension_reenable_seconds > c.extension_reenable_seconds)
    keys.emplace_back("extension_reenable_seconds");
  return keys;
}

std::string locked_loosening_refusal(const std::vector<std::string>& keys) {
  std::string labels;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) labels += ", ";
    labels += label_of(keys[i]);
  }
  return "A profile is locked, so block strictness settings can only be made stricter until it is unlocked. "
         "This "
         "change would loosen: " +
         labels + ".";
}

}  // namespace vantrel_daemon_backend::block_strictness
