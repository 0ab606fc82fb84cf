#include "daemon/backend/alerts/notification_prefs.h"

#include "daemon/backend/storage/pref_stores.h"
#include "daemon/backend/storage/resource_manager.h"
#include "shared/daemon_shared/migration.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/try.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_backend::notification_prefs {
namespace {

namespace migration = vantrel_daemon_shared::migration;
namespace storage = vantrel_daemon_backend::storage;
using Json = nlohmann::json;

constexpr std::string_view kTarget = "vantrel_daemon_backend::notification_prefs";

NotificationPreferences decode(const Json& v) {
  vantrel_runtime::ObjectReader r(v, "struct NotificationPreferences");
  NotificationPreferences p;
  p.show_app_blocked = r.with_default<bool>("show_app_blocked", true);
  if (!r.ok()) throw std::runtime_error(r.error()->message);
  return p;
}

}  // namespace

vantrel_runtime::Result<NotificationPreferences> decode_notification_preferences(std::string_view text) {
  static const migration::Step steps[] = {migration::object_v0_to_v1};
  auto loaded = migration::load_versioned<NotificationPreferences>(text, steps, decode);
  if (!loaded) return vantrel_runtime::fail(loaded.error().message());
  return *loaded;
}

vantrel_runtime::Result<NotificationPreferences> load_notification_preferences() {
  auto path = VANTREL_TRY(storage::resource_manager::notification_prefs_path());
  auto text = VANTREL_TRY(storage::read_small_store(path, "notification_prefs.json"));
  if (!text) return NotificationPreferences{};
  auto loaded = decode_notification_preferences(*text);
  if (!loaded) {
    storage::keep_unreadable_store(path, "notification_prefs.json", loaded.error().message);
    return std::unexpected(loaded.error());
  }
  return *loaded;
}

vantrel_runtime::Result<void> save_notification_preferences(const NotificationPreferences& p) {
  vantrel_types::logging::Span span(vantrel_types::logging::Level::Info, kTarget, "notification_prefs.save");
  auto path = VANTREL_TRY(storage::resource_manager::notification_prefs_path());
  Json doc = Json::object();
  doc["show_app_blocked"] = p.show_app_blocked;
  return storage::save_versioned_document(path, std::move(doc), 1);
}

bool app_blocked_notice_wanted() {
  auto p = load_notification_preferences();
  if (p) return p->show_app_blocked;
  VLOG_WARN(kTarget, "notification preferences unreadable; showing the notice", {"error", p.error().message});
  return true;
}

}  // namespace vantrel_daemon_backend::notification_prefs
