#include "daemon/server/vantrel_daemon_server.h"

#include <malloc.h>

#include <future>

#include "core/locks/lock_breaks.h"
#include "core/locks/lock_policy.h"
#include "daemon/backend/activity/app_catalog.h"
#include "daemon/backend/activity/profile_activity.h"
#include "daemon/backend/sensing/condition_sensing.h"
#include "daemon/backend/sensing/geofence_sensor.h"
#include "daemon/backend/sensing/network_sensor.h"
#include "daemon/backend/sensing/sensing_inputs.h"
#include "daemon/backend/storage/catalog_store.h"
#include "daemon/backend/storage/lockdown_store.h"
#include "daemon/backend/storage/pref_stores.h"
#include "daemon/backend/storage/resource_manager.h"
#include "daemon/backend/storage/vault_key_store.h"
#include "daemon/server/places/place_tasks.h"
#include "daemon/server/places/remote_signals.h"
#include "daemon/server/request_conventions.h"
#include "daemon/server/shutdown_teardown.h"
#include "daemon/server/store_rewrites.h"
#include "platform/wifi/network_manager_reader.h"
#include "shared/runtime/timer.h"
#include "shared/types/telemetry/log.h"
#include "sync/paths.h"
#include "sync/state/checkpoint.h"

namespace vantrel_daemon_server {

namespace logging = vantrel_types::logging;
namespace storage = vantrel_daemon_backend::storage;
using logging::Field;

namespace {

// Activity accrual: once at start, then every 60 s; a late tick is not made up.
asio::awaitable<void> accrue_activity(
    std::shared_ptr<vantrel_daemon_backend::profile_activity::ProfileActivityLog> log,
    vantrel_runtime::Clock* clock) {
  vantrel_runtime::Interval every(*clock, std::chrono::seconds(60));
  while (true) {
    co_await every.tick();
    log->tick(static_cast<std::uint64_t>(clock->now_unix_ms()));
  }
}

}  // namespace

asio::awaitable<void> store_rewrites::keep_rewriting_stores_behind(
    Rewrite rewrite, std::shared_ptr<vantrel_runtime::Notify> signal, vantrel_runtime::Clock& clock) {
  while (true) {
    co_await signal->wait();
    std::uint32_t attempts = 0;
    while (true) {
      const auto delay = attempts < 6 ? std::chrono::seconds(1u << attempts) : std::chrono::seconds(60);
      co_await clock.sleep_for(delay);
      if (attempts < UINT32_MAX) ++attempts;
      const std::optional<bool> caught_up = rewrite();
      if (!caught_up) co_return;
      if (*caught_up) {
        VLOG_INFO("vantrel_daemon_backend::store_retry", "a store that could not be written is on disk again",
                  {"attempts", attempts});
        break;
      }
    }
  }
}

// The task holds the server only while it writes.
asio::awaitable<void> VantrelDaemonServer::keep_rewriting_stores_behind(
    std::weak_ptr<VantrelDaemonServer> weak, std::shared_ptr<vantrel_runtime::Notify> signal,
    vantrel_runtime::Clock* clock) {
  auto rewrite = [weak]() -> std::optional<bool> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    return self->backend_->rewrite_stores_behind();
  };
  co_await store_rewrites::keep_rewriting_stores_behind(std::move(rewrite), std::move(signal), *clock);
}

std::shared_ptr<VantrelDaemonServer> VantrelDaemonServer::create(ServerEnv env) {
  std::shared_ptr<VantrelDaemonServer> server(new VantrelDaemonServer());
  auto& s = *server;
  s.env_ = env;
  if (!s.env_.clock) {
    s.own_clock_ = std::make_unique<vantrel_runtime::SystemClock>();
    s.env_.clock = s.own_clock_.get();
  }
  if (!s.env_.random) {
    s.own_random_ = std::make_unique<vantrel_runtime::OsRandom>();
    s.env_.random = s.own_random_.get();
  }
  s.sync_tokens_ = s.env_.sync_tokens ? s.env_.sync_tokens : vantrel_sync::auth::new_store();
  if (!s.env_.cloud.clock) s.env_.cloud.clock = s.env_.clock;
  // Where the sync connection finds its files: the checkpoint and vantrel_sync.json (the endpoint
  // override, read in a development build only).
  vantrel_sync::paths::init_paths(&storage::resource_manager::sync_state_path,
                                  &storage::resource_manager::vantrel_sync_config_path);
  // The vault's scope comes from what the checkpoint's last read or save saw while the file is still
  // that one, not from reading the whole checkpoint again.
  storage::set_known_checkpoint_scope([]() -> std::optional<std::optional<std::string>> {
    auto path = vantrel_sync::state::sync_state_path();
    if (!path) return std::nullopt;
    auto mark = vantrel_sync::state::known_account_mark_at(*path);
    if (!mark || mark->owner_unknown) return std::nullopt;
    return mark->vault_account_scope;
  });
  if (!s.env_.partner_verifier)
    s.env_.partner_verifier = std::make_shared<CloudPartnerService>(s.sync_tokens_, s.env_.cloud);
  s.app_catalog_ = &vantrel_daemon_backend::app_catalog::global_catalog();
  // Network sensing, before any profile is registered: the on-network leaves read through it.
  if (s.env_.runtime) {
    if (!s.env_.wifi) s.env_.wifi = std::make_shared<vantrel_platform::wifi::NetworkManagerReader>();
    vantrel_daemon_backend::network_sensor::WifiAccess access{
        s.env_.wifi, s.env_.runtime->blocking_executor(), s.env_.clock};
    if (s.env_.network_window.count() > 0) access.poll_interval = access.reading_ttl = s.env_.network_window;
    vantrel_daemon_backend::network_sensor::install_wifi_access(std::move(access));
    // Place sensing: the geofence leaves ask the location agent through the fix ladder.
    vantrel_daemon_backend::geofence_sensor::LocationAccess location{s.env_.clock, s.env_.runtime->executor(),
                                                                     s.env_.runtime->blocking_executor()};
    if (s.env_.geofence_poll.count() > 0) location.poll = s.env_.geofence_poll;
    vantrel_daemon_backend::geofence_sensor::install_location_access(std::move(location));
  }
  vantrel_daemon_backend::enforcement_plan::install_live_sources(
      {.vault_key_present = []() -> std::expected<bool, std::string> {
         auto present = vantrel_daemon_backend::vault_key_present();
         if (!present) return std::unexpected(present.error().message);
         return *present;
       },
       .network_identity_unreadable = [] { return vantrel_daemon_backend::network_identity_unreadable(); },
       .fix_unreadable = []() -> std::optional<vantrel_daemon_backend::enforcement_plan::UnreadableCause> {
         auto sensing = vantrel_daemon_backend::geofence_sensor::shared_sensing();
         if (!sensing) return vantrel_daemon_backend::enforcement_plan::UnreadableCause::Unnamed;
         return sensing->fix->fix_unreadable();
       },
       .provider_absent =
           [] { return !vantrel_daemon_backend::geofence_sensor::shared_sensing().has_value(); },
       // A fix borrowed from another of the user's devices places this one too.
       .borrowed_from = [] { return vantrel_daemon_backend::shared_fix_source()->borrowed_from(); }});

  logging::Span span(logging::Level::Info, kTarget, "daemon.startup", {Field::empty("degraded")});
  // The approvals already paid for stay paid for across restarts.
  if (auto path = storage::resource_manager::spent_approvals_path()) s.approval_spends_.keep_in(*path);

  // The activity history is read and decoded beside the profile store (neither reads the other), so
  // that a large history adds nothing to the time before the catalog is enforced and served.
  auto activity_read = std::async(std::launch::async, [] {
    auto path = storage::resource_manager::profile_activity_path();
    if (path) return vantrel_daemon_backend::profile_activity::ProfileActivityLog::load(*path);
    VLOG_WARN(kTarget, "profile activity history is in-memory only this run",
              {"error", path.error().message});
    return vantrel_daemon_backend::profile_activity::ProfileActivityLog::create();
  });
  // Stores: both readers fail closed themselves; a degraded profile store already yields the
  // degraded lockdown profile among its rows.
  auto profiles = storage::load_profiles();
  if (profiles.passwords_hashed != 0 && !profiles.degraded) {
    // The store and its backup both get the hashed rows: the second write makes the first the backup,
    // so no copy of a password in clear stays behind.
    auto first = storage::save_profiles(profiles.profiles);
    auto second = first ? storage::save_profiles(profiles.profiles) : first;
    if (second)
      VLOG_INFO(kTarget, "passwords of password locks stored in clear were replaced by their hashes",
                {"locks", static_cast<std::uint64_t>(profiles.passwords_hashed)});
    else
      VLOG_ERROR(kTarget,
                 "the profile store with hashed passwords could not be written; it is written again "
                 "with the next change",
                 {"error", second.error().message});
  }
  auto block_lists = storage::load_block_lists();
  bool hold_profiles = false;
  if (profiles.degraded) {
    if (auto set_aside = storage::set_aside_unreadable_profile_store(); !set_aside) {
      VLOG_ERROR(
          kTarget,
          "fail-closed: the unreadable profile store is left as it is; nothing syncs and nothing is written "
          "over it until a process can read it",
          {"why", set_aside.error().message});
      hold_profiles = true;
    }
  }
  // A set-aside store (this start's or an earlier one's) owes a whole re-pull; without the reset a
  // round could read the missing rows as deletes. The degraded lockdown stays in force.
  if (storage::profiles_repull_owed()) {
    if (auto reset = s.reset_pull_checkpoint_for_a_set_aside_profile_store(); !reset) {
      VLOG_ERROR(kTarget,
                 "fail-closed: the pull checkpoint could not be reset for the profile store that was set "
                 "aside; nothing syncs until it is",
                 {"error", reset.error()});
      hold_profiles = true;
    }
  }
  if (block_lists.degraded && !profiles.degraded) {
    auto lockdown = storage::degraded_lockdown_profile();
    profiles.profiles[lockdown.id] = lockdown;
  }
  s.degraded_ = profiles.degraded || block_lists.degraded;
  span.record({"degraded", s.degraded_});
  if (s.degraded_)
    VLOG_ERROR(
        kTarget,
        "fail-closed ALARM: enforcement state could not be trusted; running in degraded fully-enforcing "
        "lockdown until the on-disk data is repaired",
        {"profiles_degraded", profiles.degraded}, {"block_lists_degraded", block_lists.degraded});

  vantrel_daemon_backend::BackendDeps deps;
  deps.executor = s.env_.executor;
  deps.block_lists = std::move(block_lists.lists);
  deps.website_block_gate = s.website_block_gate_;
  deps.stores = vantrel_daemon_backend::StoreAccess::from_storage();
  deps.tasks = s.env_.tasks;
  deps.degraded_lockdown_profile = [] { return storage::degraded_lockdown_profile(); };
  // The backend reads the server's clock, so every judgement and every handler see one time.
  deps.now_ms = [lock_clock = s.env_.lock_clock, clock = s.env_.clock] {
    const std::int64_t ms = lock_clock ? lock_clock->now_ms() : clock->now_unix_ms();
    return ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms);
  };
  if (s.env_.lock_clock)
    deps.note_lock_lapses = [lock_clock = s.env_.lock_clock](const auto& lapses) {
      lock_clock->note_lapses(lapses);
    };
  // One desktop tracker for the backend's usage conditions and the usage answers.
  s.desktop_ = s.env_.desktop ? s.env_.desktop : std::make_shared<vantrel_daemon_backend::DesktopTracker>();
  deps.desktop = s.desktop_;
  // The capabilities name an outage from what the tracker's feed records.
  if (s.desktop_->health()) s.focus_health_ = s.desktop_->health();
  s.backend_ = std::make_shared<vantrel_daemon_backend::Backend>(std::move(deps));
  if (block_lists.degraded) s.backend_->hold_block_list_store_behind();
  if (hold_profiles) s.backend_->hold_profile_store_behind();

  std::shared_ptr<vantrel_daemon_backend::profile_activity::ProfileActivityLog> activity =
      activity_read.get();
  // Its saves wait with the start-up's own writes, until the daemon serves its first list.
  if (s.env_.startup_writes_after_serving) activity->hold_saves();
  s.backend_->set_activity_log(activity);
  // This device's cloud id, loaded or minted before anything that carries it is made.
  s.cloud_device_id_ = s.persisted_cloud_device_id();
  // Remote leaves follow the cloud's signal stream (no condition kind builds one yet).
  if (s.env_.tasks)
    s.backend_->set_remote_leaf_source(
        remote_signals::make_source(s.sync_tokens_, *s.env_.clock, *s.env_.tasks, s.cloud_device_id_));
  s.activity_log_ = activity;
  // Every recorded block is attributed to the profiles blocking at that moment.
  if (s.env_.block_log) s.env_.block_log->attach_activity_log(activity);
  if (s.env_.tasks) s.env_.tasks->spawn("activity accrual", accrue_activity(activity, s.env_.clock));

  // Held open, the batch takes what the registrations owe; the hydration's own batch then closes
  // without writing, and `write_startup_stores` writes it once the daemon serves.
  if (s.env_.startup_writes_after_serving)
    s.startup_writes_.emplace(vantrel_daemon_backend::OwnWriteBatch::open(*s.backend_));
  if (s.backend_->hydrate_persisted_profiles(std::move(profiles.profiles),
                                             {std::move(profiles.text), std::move(profiles.row_texts)}))
    s.degraded_ = true;

  // The strictness slot: the stored block-strictness preferences; when they cannot be read while a
  // profile is locked (on or off: switching it on is always allowed), the strictest ones.
  {
    const std::uint64_t now = s.now_unix();
    bool locked = false;
    for (const auto& row : s.backend_->shared_profiles()) {
      const vantrel_core::domain::Profile& p = *row;
      locked = locked || vantrel_core::lock_policy::profile_restricted(p, now) ||
               (vantrel_core::lock_policy::lock_binds(p.lock) &&
                !vantrel_core::lock_policy::lock_lapsed(p.lock, now));
    }
    s.strictness_ = vantrel_daemon_backend::block_strictness::start_up_preferences(locked);
    // The enforcer reads the add-on health the browser bridge keeps, and the gate the executor sets.
    namespace ube = vantrel_daemon_backend::unsupported_browser_enforcer;
    ube::EnforcerDeps enforcer;
    enforcer.registry = s.env_.addon_health;
    enforcer.website_block_gate = s.website_block_gate_;
    enforcer.setup = std::make_shared<vantrel_daemon_backend::browser_setup::BrowserSetup>(
        vantrel_daemon_backend::browser_setup::browser_setup_ledger());
    enforcer.preferences = s.strictness_;
    enforcer.now_ms = [clock = s.env_.clock] {
      const auto ms = clock->now_unix_ms();
      return ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms);
    };
    s.browser_enforcer_ = UnsupportedBrowserEnforcer::spawn(std::move(enforcer), s.env_.tasks, s.env_.clock);
    if (s.env_.close_warnings)
      s.browser_enforcer_->attach_close_warnings(s.env_.close_warnings(s.browser_enforcer_));
    s.desktop_->set_focus_listener(
        [weak = std::weak_ptr(s.browser_enforcer_)](const auto& focus, std::uint64_t started_ms) {
          if (auto e = weak.lock()) e->notify_focus(focus, started_ms);
        },
        s.website_block_gate_);
    s.backend_->set_block_embedded_content(s.strictness_.block_embedded_content);
  }

  if (s.env_.tasks)
    s.env_.tasks->spawn("store rewrites", keep_rewriting_stores_behind(
                                              server, s.backend_->stores_behind_notify(), s.env_.clock));

  {
    cloud_rounds::Deps rounds;
    if (s.env_.runtime) rounds.executor = s.env_.runtime->executor();
    rounds.tasks = s.env_.tasks;
    rounds.clock = s.env_.clock;
    rounds.lock_clock = s.env_.lock_clock;
    rounds.random = s.env_.random;
    rounds.cloud = s.env_.cloud;
    rounds.checkpoint = s.env_.sync_checkpoint;
    rounds.backend = s.backend_;
    rounds.tokens = s.sync_tokens_;
    rounds.device_id = s.cloud_device_id_;
    rounds.catalog_changed = [weak = std::weak_ptr<VantrelDaemonServer>(server)](std::string reason) {
      if (auto self = weak.lock()) self->send_catalog_change(std::move(reason));
    };
    s.cloud_rounds_ = cloud_rounds::CloudRounds::create(std::move(rounds));
  }
  s.wire_control_dns();
  // Lent fixes: the beacon lease and push stream with the location agent, the relay through the cloud.
  if (s.env_.tasks && s.env_.runtime)
    place_tasks::spawn({s.env_.clock, s.env_.tasks, s.env_.runtime->blocking_executor(), s.sync_tokens_,
                        s.cloud_device_id_});
  {
    // The refresh credential beside the checkpoint; without a checkpoint path nothing is kept.
    std::filesystem::path credential;
    if (s.env_.sync_checkpoint) {
      credential = sync_credential::credential_path_beside(*s.env_.sync_checkpoint);
    } else if (auto checkpoint = vantrel_sync::state::sync_state_path()) {
      credential = sync_credential::credential_path_beside(*checkpoint);
    } else {
      VLOG_WARN(kTarget, "sync_credential: no place to keep a sync credential; the app keeps renewing",
                {"error", checkpoint.error().message});
    }
    auto endpoint =
        s.env_.token_endpoint ? s.env_.token_endpoint : std::make_shared<token_grant::HttpTokenEndpoint>();
    std::optional<asio::any_io_executor> blocking;
    if (s.env_.runtime) blocking = s.env_.runtime->blocking_executor();
    s.keeper_ = credential_keeper::CredentialKeeper::open(sync_credential::CredentialFile(credential),
                                                          std::move(endpoint), s.env_.clock, blocking);
  }
  return server;
}

VantrelDaemonServer::~VantrelDaemonServer() = default;

std::int64_t VantrelDaemonServer::judged_now_ms() const {
  return env_.lock_clock ? env_.lock_clock->now_ms() : env_.clock->now_unix_ms();
}

std::uint64_t VantrelDaemonServer::now_unix() const {
  // A clock that reads before 1970 counts as 0.
  const std::int64_t ms = judged_now_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

void VantrelDaemonServer::send_catalog_change(std::string reason) {
  pb::ProfileCatalogChange change;
  change.set_reason(std::move(reason));
  catalog_changes_.send(std::move(change));
}

asio::awaitable<void> VantrelDaemonServer::recover_on_startup() {
  logging::Span span(logging::Level::Info, kTarget, "daemon.reconcile");
  VLOG_INFO(kTarget, "startup: reconciling enforcement (crash recovery)");
  { backend_->reconcile_enforcement(); }
  VLOG_INFO(kTarget, "startup: enforcement reconciled");
  co_return;
}

void VantrelDaemonServer::write_startup_stores() {
  if (activity_log_) activity_log_->release_saves();
  if (!startup_writes_) return;
  auto batch = std::move(*startup_writes_);
  startup_writes_.reset();
  if (auto error = batch.close()) {
    VLOG_WARN("vantrel_daemon_backend::backend", "startup hydration: a store is behind memory",
              {"error", *error});
  }
  // Reading the stores built parse trees several times the size of what is kept; hand the freed pages
  // back rather than keep them resident for the life of the daemon.
  ::malloc_trim(0);
}

void VantrelDaemonServer::wait_for_first_list(std::chrono::milliseconds most) {
  std::unique_lock lock(first_list_mutex_);
  first_list_done_cv_.wait_for(lock, most, [this] { return first_list_done_; });
}

asio::awaitable<void> VantrelDaemonServer::teardown_on_shutdown() {
  shutdown_teardown::Deps deps;
  deps.enforcement_lock_held = [this] { return backend_->enforcement_lock_held(); };
  deps.teardown_enforcement = [this] { backend_->teardown_enforcement(); };
  deps.helper = privileged_;
  deps.control_dns = control_dns_.get();
  deps.recording_executor = env_.recording_executor;
  co_await shutdown_teardown::teardown_on_shutdown(std::move(deps));
}

}  // namespace vantrel_daemon_server
