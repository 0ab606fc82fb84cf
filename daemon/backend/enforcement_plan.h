// The enforcement planner (known elsewhere as the profile executor) turns the catalog into enforcement: on
// every compilation it gathers the whole input of the policy core (every registered profile, the block lists
// they reference, the latest leaf readings, today's counted usage, what this device can sense, the service
// catalog and the clock), asks the core for the effective plan, replays that plan onto the enforcement
// executor in one policy batch, and publishes each profile's activation, the activity log, the lock-held
// flag, the website block gate and the next time at which the plan changes by itself.
//
// Threads: every operation may be called from any thread and from several at once; compilations and
// the teardown run one at a time (`compile_lock_`). Lock order inside a compilation: compile lock,
// block lists (read), catalog (read, for the copies only), leaf readings, the usage counter's locks,
// last digest, the enforcement executor's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/catalog.h"
#include "core/compile.h"
#include "daemon/backend/activity/desktop_tracker.h"
#include "daemon/backend/activity/profile_activity.h"
#include "daemon/backend/activity/usage_counting.h"
#include "daemon/backend/block_list_cache.h"
#include "daemon/backend/catalog.h"
#include "daemon/backend/sensing/condition_sensing.h"
#include "daemon/backend/sensing/sensing_inputs.h"
#include "daemon/executor/executor.h"
#include "shared/runtime/watch.h"

namespace vantrel_daemon_backend {

// The shared profile activity log the executor reports every compilation's states to.
using SharedActivityLog = std::shared_ptr<profile_activity::ProfileActivityLog>;

// The next time the compiled plan changes by itself (Unix seconds), none when it does not.
using NextWake = std::optional<std::int64_t>;

// The six built-in lists a profile with `block_adult_content` references, in this order.
inline constexpr const char* kAdultContentListIds[] = {
    "builtin-website-nsfw",
    "builtin-dns-nsfw",
    "builtin-website-nosafesearch",
    "builtin-dns-nosafesearch",
    "builtin-website-doh-vpn-proxy-bypass",
    "builtin-dns-doh-vpn-proxy-bypass",
};

// What the enforcement planner works from: the backend's handles and the shared pieces it is given.
struct EnforcementPlanInputs {
  vantrel_daemon_executor::SharedExecutor enforcement_executor;
  SharedProfiles profiles;
  SharedBlockLists block_lists;
  SharedLeafReadingsMap leaf_readings;
  SharedDesktopTracker desktop;
  std::shared_ptr<std::atomic<bool>> website_block_gate;
  SharedRemoteLeafSlot remote_leaf_source;
  // Facts about this device; LiveHost when null.
  std::shared_ptr<const enforcement_plan::HostFacts> host_facts;
  // The service catalog; the process-wide one when null.
  std::shared_ptr<const vantrel_core::catalog::Catalog> catalog;
  // The clock of compilations (Unix ms) and the local offset; the system's when null.
  std::function<std::uint64_t()> now_ms;
  std::function<std::int32_t()> utc_offset_secs;
  // Keeps the DNS entries that parse as patterns; `without_unparsable_regex_entries` when null.
  vantrel_daemon_executor::DnsEntryFilter keep_parsable_dns;
};

class EnforcementPlanner {
 public:
  explicit EnforcementPlanner(EnforcementPlanInputs inputs);
  EnforcementPlanner(const EnforcementPlanner&) = delete;
  EnforcementPlanner& operator=(const EnforcementPlanner&) = delete;

  // One compilation: the whole catalog into one plan, applied in one batch.
  void compile_profiles();
  // The same on behalf of the condition tasks; clears the reading-compile-pending flag first.
  void compile_for_readings();
  // A receiver of the next-wake value; the value current now counts as seen.
  vantrel_runtime::WatchReceiver<NextWake> subscribe_next_wake() const;
  // Takes enforcement down at shutdown.
  void teardown_enforcement();
  void set_block_embedded_content(bool enabled);
  enforcement_plan::SensingInputs sensing_inputs() const;

  void set_activity_log(SharedActivityLog log);
  SharedActivityLog activity_log() const;

  // Set by a condition task that wants a compilation for new readings; returns the old value.
  bool request_reading_compile() {
    return reading_compile_pending_.exchange(true, std::memory_order_acq_rel);
  }
  bool lock_held() const { return lock_held_.load(); }

  // Today's high-water marks (for inspection).
  std::map<std::string, ProfileUsage> usage_snapshot() const;
  // How many block lists were encoded for the core since construction.
  std::uint64_t list_encodings() const {
    std::lock_guard lock(compile_lock_);
    return list_cache_.encodings();
  }
  // How many compilations have run.
  std::uint64_t compilations() const { return compilations_.load(); }
  // Drops what compilations keep of each row: the next one works from every row afresh (tests).
  void forget_kept_rows();
  // How many rows compilations made their kept part of since construction (tests).
  std::uint64_t rows_prepared() const {
    std::lock_guard lock(compile_lock_);
    return rows_prepared_;
  }

 private:
  // What a compilation keeps of one catalog row until the row changes (a row is never changed in
  // place: an edit makes a new one): the profile as the policy core decodes it from its encoded form,
  // and which parts of a compilation the row takes part in. The row is known by its allocation,
  // watched without being kept alive: a replaced row's contents are freed at once, and its address is
  // not given to another row while it is watched.
  struct KeptRow {
    std::weak_ptr<const Profile> row;
    // On, or with a session: the only rows a compilation can find active or wake for.
    bool live = false;
    // For a live row: whether its encoded form decodes to the row itself, and when it decodes to
    // something else, that (null when it does not decode).
    bool decodes_to_row = false;
    std::shared_ptr<const Profile> decoded;
    // Whether its condition has a usage-limit or productive-time leaf, the only leaves that read
    // counted usage.
    bool counts_usage = false;
    bool mentions_geofence = false;
    bool made_from(const std::shared_ptr<const Profile>& p) const {
      return !row.owner_before(p) && !p.owner_before(row);
    }
  };
  static KeptRow prepare_row(const std::shared_ptr<const Profile>& row);

  void compile_locked();
  // Keeps the plan's DNS policy within what the root helper takes: when it is larger, the locked
  // (or committed) active profiles' names and remaps first, then as many of the others as fit.
  void fit_dns_policy(vantrel_core::compile::Changed& changed,
                      const std::vector<std::shared_ptr<const Profile>>& profiles,
                      const BlockListCache::Prepared& lists, std::uint64_t now) const;
  // The blocked DNS names of the locked (or committed) active profiles, sorted; empty when none is
  // locked. They lead the policy sent to the root helper, which keeps them across its restart.
  std::vector<std::string> locked_dns_names(const vantrel_core::compile::Changed& changed,
                                            const std::vector<std::shared_ptr<const Profile>>& profiles,
                                            const BlockListCache::Prepared& lists, std::uint64_t now) const;

  EnforcementPlanInputs in_;
  std::shared_ptr<const enforcement_plan::HostFacts> host_facts_;
  std::shared_ptr<const vantrel_core::catalog::Catalog> catalog_;
  vantrel_runtime::Watch<NextWake> next_wake_tx_{std::nullopt};
  mutable std::shared_mutex activity_mutex_;
  SharedActivityLog activity_log_;
  // Today's counted usage, counted under the compile lock and the block lists' read lock.
  UsageCounter usage_;
  mutable std::mutex compile_lock_;
  // Compilations asked for and the newest ask a compilation began for (under `compile_asks_mutex_`):
  // a compilation reads the newest state when it begins, so one that began after an ask covers it,
  // and callers that waited behind a running compilation share the next one.
  std::mutex compile_asks_mutex_;
  std::uint64_t compile_asked_ = 0;
  std::uint64_t compile_began_for_ = 0;
  std::mutex digest_mutex_;
  std::optional<std::uint64_t> last_outcome_digest_;
  BlockListCache list_cache_;
  // By profile id, under the compile lock; rows that left the catalog are dropped at the next
  // compilation.
  std::map<std::string, KeptRow> kept_rows_;
  std::uint64_t rows_prepared_ = 0;
  // The last blocked DNS entries and what the parsability filter kept of them: the entries mostly
  // come from lists that rarely change, so an unchanged input is not filtered again.
  std::vector<std::string> last_dns_input_;
  std::vector<std::string> last_dns_kept_;
  // The same for the locked profiles' names, and the rest of the kept entries without them.
  std::vector<std::string> last_locked_input_;
  std::vector<std::string> last_locked_kept_;
  std::vector<std::string> last_dns_rest_;
  // Each profile's state as the terminal was last told it, by profile id, under the compile lock.
  std::unordered_map<std::string, profile_activity::ProfileState> told_states_;
  std::atomic<bool> reading_compile_pending_{false};
  std::atomic<bool> lock_held_{false};
  std::atomic<std::uint64_t> compilations_{0};
};

using SharedEnforcementPlan = std::shared_ptr<EnforcementPlanner>;

// The block-list ids the profiles reference: their rules' five list-id fields, plus the six built-in
// lists for every profile with `block_adult_content`.
std::set<std::string> referenced_block_list_ids(const std::vector<Profile>& profiles);

// Cuts `plan`'s DNS names and remaps down to `limit` bytes (dns_policy_size's measure), taking those
// of `first` (the locked profiles' plan) before the rest; the plan's lists stay sorted. The number of
// names and remaps left out.
std::uint64_t fit_dns_policy_within(vantrel_core::compile::CompiledEnforcement& plan,
                                    const vantrel_core::compile::CompiledEnforcement& first,
                                    std::uint64_t limit);

// The JSON value `text` holds; none when absent or not valid JSON.
std::optional<nlohmann::json> parse_merged_json(const std::optional<std::string>& text);

// Whether a lock is in force for the lock-held flag.
bool lock_in_force(const std::optional<vantrel_core::domain::LockType>& lock);

// Block attribution: names of the running profiles whose own rules block `host`, sorted, unique.
std::vector<std::string> attribute_host(const ProfilesHandle& profiles, const BlockListsHandle& block_lists,
                                        std::string_view host);
// Ids of the enabled profiles whose own rules block the application pattern `app` (exactly), preferring
// running ones; sorted, unique.
std::vector<std::string> profiles_blocking_app(const ProfilesHandle& profiles,
                                               const BlockListsHandle& block_lists, std::string_view app);

}  // namespace vantrel_daemon_backend
