#include "daemon/backend/enforcement_plan.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <unordered_set>

#include "core/api/outcome_digest.h"
#include "core/block_patterns.h"
#include "core/clock/calendar.h"
#include "core/expr_access.h"
#include "core/locks/lock_policy.h"
#include "core/patterns/regex_entries.h"
#include "core/patterns/regex_util.h"
#include "core/proto_form.h"
#include "daemon/backend/activity/app_catalog.h"
#include "daemon/backend/switch_notice.h"
#include "daemon/executor/dns_policy_size.h"
#include "daemon/executor/policy_batch.h"
#include "shared/runtime/siphash.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/notice.h"
#include "shared/types/telemetry/telemetry.h"
#include "shared/types/telemetry/ticks.h"

namespace vantrel_daemon_backend {
namespace {

using vantrel_core::domain::BlockListMap;
using vantrel_core::domain::Expr;
using vantrel_types::logging::Field;
using vantrel_types::logging::Level;
using vantrel_types::logging::Span;

constexpr std::string_view kTarget = "vantrel_daemon_backend::backend::enforcement_plan";

std::string join_pipe(const std::vector<std::string>& xs) {
  std::string out;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i > 0) out.push_back('|');
    out += xs[i];
  }
  return out;
}

// SipHash-1-3 under the zero key, over a short message (the outcome digest and the lock flag).
std::uint64_t siphash13_zero_key(const std::uint8_t* data, std::size_t len) {
  vantrel_runtime::SipHash13 h;
  h.write(data, len);
  return h.finish();
}

std::string encode_profile(const Profile& p) {
  return vantrel_core::encode::profile(p).SerializeAsString();
}

void add_referenced_block_list_ids(const Profile& p, std::set<std::string>& out) {
  const auto& r = p.rules;
  for (const auto* ids : {&r.website_block_list_ids, &r.app_block_list_ids, &r.dns_block_list_ids,
                          &r.productive_website_block_list_ids, &r.service_block_list_ids}) {
    out.insert(ids->begin(), ids->end());
  }
  if (r.block_adult_content) out.insert(std::begin(kAdultContentListIds), std::end(kAdultContentListIds));
}

}  // namespace

std::set<std::string> referenced_block_list_ids(const std::vector<Profile>& profiles) {
  std::set<std::string> out;
  for (const Profile& p : profiles) add_referenced_block_list_ids(p, out);
  return out;
}

std::optional<nlohmann::json> parse_merged_json(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool lock_in_force(const std::optional<vantrel_core::domain::LockType>& lock) {
  using namespace vantrel_core::domain;
  if (!lock || std::holds_alternative<NoneLock>(*lock)) return false;
  if (const auto* hold = std::get_if<HoldLock>(&*lock)) {
    return hold->hold_seconds != 0 ||
           (hold->relock_seconds != 0 && hold->off_hold_seconds > hold->hold_seconds &&
            hold->off_hold_seconds <= 180);
  }
  return true;
}

std::uint64_t fit_dns_policy_within(vantrel_core::compile::CompiledEnforcement& plan,
                                    const vantrel_core::compile::CompiledEnforcement& first,
                                    std::uint64_t limit) {
  namespace size = vantrel_daemon_executor::dns_policy_size;
  std::uint64_t used = 0, left_out = 0;
  std::set<std::string> names;
  std::map<std::string, std::string> remaps;
  auto take_remaps = [&](const std::map<std::string, std::string>& from) {
    for (const auto& [name, target] : from) {
      if (remaps.contains(name)) continue;
      if (used + size::remap_bytes(name, target) > limit) {
        ++left_out;
        continue;
      }
      used += size::remap_bytes(name, target);
      remaps.emplace(name, target);
    }
  };
  auto take_names = [&](const std::vector<std::string>& from) {
    for (const auto& e : from) {
      if (names.contains(e)) continue;
      if (used + size::entry_bytes(e) > limit) {
        ++left_out;
        continue;
      }
      used += size::entry_bytes(e);
      names.insert(e);
    }
  };
  take_remaps(first.dns_remapping);
  take_names(first.blocked_dns_domains);
  const auto all_remaps = plan.dns_remapping;
  take_remaps(all_remaps);
  take_names(plan.blocked_dns_domains);
  plan.blocked_dns_domains.assign(names.begin(), names.end());
  plan.dns_remapping = std::move(remaps);
  return left_out;
}

EnforcementPlanner::EnforcementPlanner(EnforcementPlanInputs inputs) : in_(std::move(inputs)) {
  host_facts_ = in_.host_facts ? in_.host_facts : std::make_shared<const enforcement_plan::LiveHost>();
  catalog_ = in_.catalog ? in_.catalog
                         : std::shared_ptr<const vantrel_core::catalog::Catalog>(
                               &vantrel_daemon_backend::app_catalog::global_catalog(), [](const auto*) {});
  if (!in_.now_ms) in_.now_ms = [] { return unix_ms_now(); };
  if (!in_.utc_offset_secs) {
    in_.utc_offset_secs = [] {
      return vantrel_core::clock::system_utc_offset_secs(static_cast<std::int64_t>(unix_ms_now() / 1000));
    };
  }
  if (!in_.keep_parsable_dns)
    in_.keep_parsable_dns = &vantrel_core::regex_entries::without_unparsable_regex_entries;
  if (!in_.website_block_gate) in_.website_block_gate = std::make_shared<std::atomic<bool>>(false);
  if (!in_.remote_leaf_source) in_.remote_leaf_source = std::make_shared<RemoteLeafSlot>();
  if (!in_.desktop) in_.desktop = std::make_shared<DesktopTracker>();
  activity_log_ = profile_activity::ProfileActivityLog::create();
}

vantrel_runtime::WatchReceiver<NextWake> EnforcementPlanner::subscribe_next_wake() const {
  return next_wake_tx_.subscribe();
}

void EnforcementPlanner::set_activity_log(SharedActivityLog log) {
  std::unique_lock lock(activity_mutex_);
  activity_log_ = std::move(log);
}

SharedActivityLog EnforcementPlanner::activity_log() const {
  std::shared_lock lock(activity_mutex_);
  return activity_log_;
}

enforcement_plan::SensingInputs EnforcementPlanner::sensing_inputs() const {
  enforcement_plan::RemoteRelaySlot relay;
  {
    std::shared_lock lock(in_.remote_leaf_source->mutex);
    if (auto source = in_.remote_leaf_source->source)
      relay.relay_live = [source] { return source->relay_live(); };
  }
  auto desktop = in_.desktop;
  return enforcement_plan::sensing_inputs(*host_facts_, relay, [desktop] { return desktop->probe_status(); });
}

std::map<std::string, ProfileUsage> EnforcementPlanner::usage_snapshot() const {
  return usage_.snapshot();
}

void EnforcementPlanner::set_block_embedded_content(bool enabled) {
  in_.enforcement_executor->shared(
      [&](vantrel_daemon_executor::Executor& e) { e.set_block_embedded_content(enabled); });
}

void EnforcementPlanner::compile_profiles() {
  std::uint64_t ask = 0;
  {
    std::lock_guard asks(compile_asks_mutex_);
    ask = ++compile_asked_;
  }
  std::lock_guard lock(compile_lock_);
  {
    // Holding the compile lock, every compilation that began before has ended: one that began after
    // this ask compiled what the caller changed before asking.
    std::lock_guard asks(compile_asks_mutex_);
    if (compile_began_for_ >= ask) return;
    compile_began_for_ = compile_asked_;
  }
  Span span(kTarget, "compile", {Field::empty("profiles"), Field::empty("active")});
  compile_locked();
}

void EnforcementPlanner::compile_for_readings() {
  Span span(kTarget, "compile", {Field::empty("profiles"), Field::empty("active")});
  std::lock_guard lock(compile_lock_);
  reading_compile_pending_.store(false, std::memory_order_release);
  compile_locked();
}

void EnforcementPlanner::teardown_enforcement() {
  std::lock_guard lock(compile_lock_);
  in_.website_block_gate->store(false);
  in_.enforcement_executor->exclusive([](vantrel_daemon_executor::Executor& e) {
    e.teardown_enforcement();
    e.set_merged_youtube_suggestions(std::nullopt);
    e.set_merged_reddit_distraction(std::nullopt);
    e.set_merged_instagram_distraction(std::nullopt);
    e.set_merged_youtube_channels(std::nullopt);
    VLOG_INFO(kTarget, "profile executor: enforcement torn down");
  });
}

void EnforcementPlanner::fit_dns_policy(vantrel_core::compile::Changed& changed,
                                        const std::vector<std::shared_ptr<const Profile>>& profiles,
                                        const BlockListCache::Prepared& lists, std::uint64_t now) const {
  namespace size = vantrel_daemon_executor::dns_policy_size;
  auto& plan = changed.enforcement;
  const std::uint64_t bytes = size::policy_bytes(plan.blocked_dns_domains, plan.dns_remapping);
  if (bytes <= size::kMaxPolicyBytes) return;
  // Too large for the helper, which would refuse it whole: the locked profiles' names and remaps go
  // first, then as many of the others as fit.
  const std::set<std::string> active(changed.active_profile_ids.begin(), changed.active_profile_ids.end());
  std::vector<Profile> locked;
  for (const auto& p : profiles)
    if (active.contains(p->id) &&
        (lock_in_force(p->lock) || vantrel_core::lock_policy::commitment_in_force(*p, now)))
      locked.push_back(*p);
  auto first = vantrel_core::compile::merge_profiles(
      locked, *lists.decoded, *catalog_, vantrel_core::TargetPlatform::Linux, lists.derived.get());
  const std::uint64_t left_out = fit_dns_policy_within(plan, first, size::kMaxPolicyBytes);
  VLOG_WARN(
      kTarget,
      "the DNS policy of the active profiles is larger than the root helper takes: the locked profiles' "
      "names go first, and some names of the others are left out",
      {"policy_bytes", bytes}, {"limit_bytes", size::kMaxPolicyBytes}, {"left_out", left_out},
      {"locked_profiles", locked.size()});
}

std::vector<std::string> EnforcementPlanner::locked_dns_names(
    const vantrel_core::compile::Changed& changed,
    const std::vector<std::shared_ptr<const Profile>>& profiles, const BlockListCache::Prepared& lists,
    std::uint64_t now) const {
  if (changed.enforcement.blocked_dns_domains.empty()) return {};
  const std::set<std::string> active(changed.active_profile_ids.begin(), changed.active_profile_ids.end());
  std::vector<Profile> locked;
  for (const auto& p : profiles)
    if (active.contains(p->id) &&
        (lock_in_force(p->lock) || vantrel_core::lock_policy::commitment_in_force(*p, now)))
      locked.push_back(*p);
  if (locked.empty()) return {};
  auto merged = vantrel_core::compile::merge_profiles(
      locked, *lists.decoded, *catalog_, vantrel_core::TargetPlatform::Linux, lists.derived.get());
  // Only what the plan sends: a policy cut to the helper's limit keeps the locked names first anyway.
  const auto& all = changed.enforcement.blocked_dns_domains;
  std::vector<std::string> out;
  std::set_intersection(merged.blocked_dns_domains.begin(), merged.blocked_dns_domains.end(), all.begin(),
                        all.end(), std::back_inserter(out));
  return out;
}

EnforcementPlanner::KeptRow EnforcementPlanner::prepare_row(const std::shared_ptr<const Profile>& shared) {
  const Profile& row = *shared;
  KeptRow k;
  k.row = shared;
  k.live = row.enabled || row.session.has_value();
  k.counts_usage = reads_usage(row.activation_condition);
  k.mentions_geofence = row.enabled && expr_mentions_geofence(row.activation_condition);
  if (k.live) {
    // The profile goes to the core through its encoded form; what that gives back is kept unless it
    // is the row itself.
    if (auto decoded = vantrel_core::decode::profile_from_bytes(encode_profile(row))) {
      k.decodes_to_row = *decoded == row;
      if (!k.decodes_to_row) k.decoded = std::make_shared<const Profile>(std::move(*decoded));
    }
  }
  return k;
}

void EnforcementPlanner::forget_kept_rows() {
  std::lock_guard lock(compile_lock_);
  kept_rows_.clear();
}

void EnforcementPlanner::compile_locked() {
  compilations_.fetch_add(1);
  const auto compile_span = vantrel_types::logging::SpanHandle::current();

  // Every row, shared with the catalog; and copies of the live ones (on, or with a session), the only
  // ones a compilation can find active or wake for: a profile that is off without a session takes no
  // part in the plan, the wake time or the usage limits, and is only reported as off.
  std::vector<std::shared_ptr<const Profile>> rows;
  std::vector<std::shared_ptr<const Profile>> profiles;
  std::vector<std::shared_ptr<const Profile>> usage_rows;
  std::vector<std::shared_ptr<const Profile>> decided;
  std::vector<std::pair<std::string, ActivationTx>> senders;
  std::map<std::string, vantrel_core::activation::LeafValues> readings;
  UsageResult usage;
  vantrel_core::compile::Changed changed;
  std::vector<std::string> locked_dns;
  std::uint64_t compiled_at_ms = 0;
  {
    std::shared_lock lists_lock(in_.block_lists->mutex);
    {
      std::shared_lock profiles_lock(in_.profiles->mutex);
      rows.reserve(in_.profiles->entries.size());
      senders.reserve(in_.profiles->entries.size());
      for (const auto& [id, entry] : in_.profiles->entries) {
        rows.push_back(entry.shared());
        senders.emplace_back(id, entry.activation_tx);
      }
    }

    // What is kept of each row is made again only for a row that changed; both are in id order.
    bool beacon = false;
    {
      auto kept = kept_rows_.begin();
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string& id = senders[i].first;
        while (kept != kept_rows_.end() && kept->first < id) kept = kept_rows_.erase(kept);
        if (kept == kept_rows_.end() || kept->first != id) {
          kept = kept_rows_.emplace_hint(kept, id, prepare_row(rows[i]));
          ++rows_prepared_;
        } else if (!kept->second.made_from(rows[i])) {
          kept->second = prepare_row(rows[i]);
          ++rows_prepared_;
        }
        const KeptRow& k = kept->second;
        if (k.counts_usage) usage_rows.push_back(rows[i]);
        if (k.live) {
          profiles.push_back(rows[i]);
          decided.push_back(k.decodes_to_row ? rows[i] : k.decoded);
          beacon |= k.mentions_geofence;
        }
        ++kept;
      }
      kept_rows_.erase(kept, kept_rows_.end());
    }
    shared_beacon_demand().store(beacon);

    {
      std::shared_lock readings_lock(in_.leaf_readings->mutex);
      for (const auto& p : profiles) {
        auto it = in_.leaf_readings->tables.find(p->id);
        if (it == in_.leaf_readings->tables.end()) continue;
        std::shared_lock table_lock(it->second->mutex);
        readings.emplace(p->id, it->second->readings);
      }
    }

    // The lists of every profile: usage is counted through them also for one that is off.
    std::set<std::string> referenced;
    for (const auto& row : rows) add_referenced_block_list_ids(*row, referenced);
    BlockListCache::Prepared lists = list_cache_.prepare(*in_.block_lists, referenced);

    {
      Span usage_span(Level::Debug, kTarget, "compile.usage");
      // Every profile's usage counts (the high-water marks of the day), also of one that is off; a
      // profile whose condition reads no usage has none to count.
      usage = usage_.count(usage_rows, *lists.decoded, *catalog_, *in_.desktop, in_.now_ms());
    }

    vantrel_core::activation::KindSet waiting_vault, not_now, provider_absent;
    {
      Span sensing_span(Level::Debug, kTarget, "compile.sensing");
      const enforcement_plan::SensingInputs report = sensing_inputs();
      for (const auto& entry : condition_sensing(report)) {
        if (entry.status == 2) waiting_vault.insert(entry.condition_type);
        if (entry.status == 1) not_now.insert(entry.condition_type);
      }
      if (report.location_provider_absent) provider_absent.insert(9);
    }

    compile_span.record({"profiles", rows.size()});

    {
      Span decide(kTarget, "compile.decide");
      vantrel_core::compile::World world;
      // The core is given the live profiles as it would decode them from their encoded form, kept
      // from earlier compilations for the rows that did not change.
      world.retained_profiles = std::move(decided);
      // The core is given the lists exactly as it would decode them from their encoded form, with what
      // it derives from them; it then does not read the encoded copies, so none are made.
      world.retained_lists = lists.decoded;
      world.retained_derivations = lists.derived;
      world.catalog = *catalog_;
      const std::uint64_t now_ms = in_.now_ms();
      compiled_at_ms = now_ms;
      world.now_ms = now_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                         ? std::numeric_limits<std::int64_t>::max()
                         : static_cast<std::int64_t>(now_ms);
      world.utc_offset_secs = in_.utc_offset_secs();
      world.leaf_values = std::move(readings);
      world.usage = usage.usage;
      world.unreadable_kinds = std::move(waiting_vault);
      world.unsensable_kinds = std::move(not_now);
      world.deactivating_kinds = std::move(provider_absent);
      world.platform = vantrel_core::TargetPlatform::Linux;
      // The core's update has no "unchanged" answer: its result is always a change, so the broken
      // invariant of an unchanged answer cannot arise here.
      changed = vantrel_core::compile::update(std::move(world));
    }
    fit_dns_policy(changed, profiles, lists, compiled_at_ms / 1000);
    locked_dns = locked_dns_names(changed, profiles, lists, compiled_at_ms / 1000);
  }

  compile_span.record({"active", changed.active_profile_ids.size()});
  const std::set<std::string> active(changed.active_profile_ids.begin(), changed.active_profile_ids.end());

  // A committed session binds as a lock does: while it runs, the helper keeps the blocks when the
  // daemon falls silent, and a shutdown leaves them in place.
  bool held = false;
  for (const auto& p : profiles)
    if (active.contains(p->id) &&
        (lock_in_force(p->lock) || vantrel_core::lock_policy::commitment_in_force(*p, compiled_at_ms / 1000)))
      held = true;

  if (vantrel_types::telemetry::current_span_is_exported()) {
    std::array<std::uint8_t, 9> bytes{};
    const std::uint64_t digest =
        vantrel_core::api::outcome_digest(changed.active_profile_ids, changed.enforcement);
    for (int i = 0; i < 8; ++i)
      bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(digest >> (8 * i));
    bytes[8] = held ? 1 : 0;
    const std::uint64_t hashed = siphash13_zero_key(bytes.data(), bytes.size());
    std::lock_guard lock(digest_mutex_);
    if (!last_outcome_digest_ || *last_outcome_digest_ != hashed)
      vantrel_types::telemetry::keep_tick(std::uint8_t{0});
    last_outcome_digest_ = hashed;
  }

  const auto& plan = changed.enforcement;
  const bool has_blocks = !plan.blocked_websites.empty();
  const bool was = in_.website_block_gate->exchange(has_blocks);
  if (was != has_blocks) {
    VLOG_INFO(kTarget, "[unsupported_browser] website block gate changed",
              {"has_active_website_blocks", has_blocks},
              {"blocked_website_count", plan.blocked_websites.size()},
              {"running_profile_count", active.size()});
  } else {
    VLOG_DEBUG(kTarget, "[unsupported_browser] compile_profiles (website block gate unchanged)",
               {"has_active_website_blocks", has_blocks},
               {"blocked_website_count", plan.blocked_websites.size()},
               {"running_profile_count", active.size()});
  }

  const std::string priority = join_pipe(plan.own_website_patterns);
  const std::string websites = join_pipe(plan.blocked_websites);
  const std::string exceptions = join_pipe(plan.website_exceptions);
  {
    Span apply(kTarget, "compile.apply");
    auto batch = vantrel_daemon_executor::policy_batch::IssueBatch::open();
    in_.enforcement_executor->exclusive([&](vantrel_daemon_executor::Executor& e) {
      e.set_lock_held(held);
      lock_held_.store(held);
      e.clear_blocks();
      e.prepare_google_search_safe_active(plan.safe_search);
      {
        Span s(kTarget, "apply.websites",
               {{"priority", plan.own_website_patterns.size()},
                {"websites", plan.blocked_websites.size()},
                {"exceptions", plan.website_exceptions.size()},
                {"safe_search", plan.safe_search}});
        e.replace_url_blocks(priority, websites, exceptions);
      }
      if (!plan.blocked_apps.empty()) {
        Span s(kTarget, "apply.apps", {{"apps", plan.blocked_apps.size()}});
        e.block_app(join_pipe(plan.blocked_apps));
      }
      if (!plan.dns_remapping.empty() || !plan.blocked_dns_domains.empty()) {
        Span s(kTarget, "apply.dns",
               {{"remaps", plan.dns_remapping.size()}, {"blocked", plan.blocked_dns_domains.size()}});
        for (const auto& [from, to] : plan.dns_remapping) e.map_dns(from, to);
        if (!plan.blocked_dns_domains.empty()) {
          const bool input_changed = plan.blocked_dns_domains != last_dns_input_;
          if (input_changed) {
            last_dns_kept_ = in_.keep_parsable_dns(plan.blocked_dns_domains);
            last_dns_input_ = plan.blocked_dns_domains;
          }
          if (input_changed || locked_dns != last_locked_input_) {
            last_locked_kept_ =
                locked_dns.empty() ? std::vector<std::string>{} : in_.keep_parsable_dns(locked_dns);
            last_locked_input_ = std::move(locked_dns);
            last_dns_rest_.clear();
            if (!last_locked_kept_.empty())
              std::set_difference(last_dns_kept_.begin(), last_dns_kept_.end(), last_locked_kept_.begin(),
                                  last_locked_kept_.end(), std::back_inserter(last_dns_rest_));
          }
          if (last_locked_kept_.empty()) {
            e.block_dns(join_pipe(last_dns_kept_));
          } else {
            // The locked profiles' names lead the policy; the others follow when there are any.
            e.block_locked_dns(join_pipe(last_locked_kept_));
            if (!last_dns_rest_.empty()) e.block_dns(join_pipe(last_dns_rest_));
          }
        }
      }
      {
        Span s(kTarget, "apply.internet", {{"blocked", plan.internet_blocked}});
        if (plan.internet_blocked) {
          e.block_internet();
        } else {
          e.unblock_internet();
        }
      }
      for (const auto& path : plan.locked_files) e.lock_file(std::filesystem::path(path));
    });
  }
  in_.enforcement_executor->shared([&](vantrel_daemon_executor::Executor& e) {
    e.set_merged_youtube_suggestions(parse_merged_json(plan.youtube_suggestions_json));
    e.set_merged_reddit_distraction(parse_merged_json(plan.reddit_distraction_json));
    e.set_merged_instagram_distraction(parse_merged_json(plan.instagram_distraction_json));
    e.set_merged_youtube_channels(parse_merged_json(plan.youtube_channel_rules_json));
  });

  for (const auto& [id, tx] : senders) tx->send(active.contains(id));

  std::vector<profile_activity::ObservedProfile> observed;
  observed.reserve(rows.size());
  for (const auto& row : rows) {
    const Profile& p = *row;
    using profile_activity::ProfileState;
    const ProfileState state = !p.enabled
                                   ? ProfileState::Off
                                   : (active.contains(p.id) ? ProfileState::Blocking : ProfileState::Armed);
    observed.push_back({p.id, p.name, state});
    // One line at the terminal when a profile switches on or off, or starts or stops blocking.
    auto told = told_states_.find(p.id);
    const std::optional<ProfileState> before =
        told == told_states_.end() ? std::nullopt : std::optional<ProfileState>(told->second);
    if (before != state) {
      if (auto line = switch_notice::switch_line(p.name, before, state, p.disabled_until_unix))
        VLOG_NOTICE(kTarget, *line, {"profile_id", p.id});
      told_states_.insert_or_assign(p.id, state);
    }
  }
  if (told_states_.size() > rows.size()) {
    std::unordered_set<std::string_view> live;
    for (const auto& row : rows) live.insert(row->id);
    std::erase_if(told_states_, [&](const auto& e) { return !live.contains(e.first); });
  }
  {
    std::shared_lock lock(activity_mutex_);
    if (activity_log_) activity_log_->observe(profile_activity::unix_ms_now(), observed);
  }

  NextWake wake = changed.next_wake_unix;
  if (usage.wake_candidate && (!wake || *usage.wake_candidate < *wake)) wake = usage.wake_candidate;
  next_wake_tx_.send(wake);
}

namespace {

vantrel_core::compile::CompiledEnforcement compile_alone(const Profile& profile,
                                                         const BlockListsHandle& lists) {
  const std::set<std::string> ids = referenced_block_list_ids({profile});
  std::vector<std::string> encoded;
  for (const auto& [id, list] : lists.lists())
    if (ids.contains(id)) encoded.push_back(vantrel_core::encode::block_list(list).SerializeAsString());
  // The profile goes through its encoded form, as it does for a whole compilation.
  auto decoded = vantrel_core::decode::profile_from_bytes(encode_profile(profile));
  std::vector<Profile> one;
  if (decoded) one.push_back(std::move(*decoded));
  return vantrel_core::compile::compile_rules(one, encoded,
                                              vantrel_daemon_backend::app_catalog::global_catalog(),
                                              vantrel_core::TargetPlatform::Linux);
}

std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

std::vector<std::string> attribute_host(const ProfilesHandle& profiles, const BlockListsHandle& block_lists,
                                        std::string_view host) {
  if (host.empty()) return {};
  std::shared_lock lists_lock(block_lists.mutex);
  std::shared_lock profiles_lock(profiles.mutex);
  std::vector<std::string> names;
  const std::string url = "https://" + std::string(host) + "/";
  for (const auto& [id, entry] : profiles.entries) {
    if (!entry.profile().enabled || !entry.activation_tx->borrow()) continue;
    const auto plan = compile_alone(entry.profile(), block_lists);
    if (plan.blocked_websites.empty()) continue;
    vantrel_core::regex_util::CompiledBlockedPatterns patterns;
    patterns.replace_pipe_compounds(join_pipe(plan.own_website_patterns), join_pipe(plan.blocked_websites),
                                    join_pipe(plan.website_exceptions));
    if (patterns.matches_url(url)) names.push_back(entry.profile().name);
  }
  return sorted_unique(std::move(names));
}

std::vector<std::string> profiles_blocking_app(const ProfilesHandle& profiles,
                                               const BlockListsHandle& block_lists, std::string_view app) {
  if (app.empty()) return {};
  std::shared_lock lists_lock(block_lists.mutex);
  std::shared_lock profiles_lock(profiles.mutex);
  std::vector<std::string> running, idle;
  for (const auto& [id, entry] : profiles.entries) {
    if (!entry.profile().enabled) continue;
    const auto plan = compile_alone(entry.profile(), block_lists);
    if (std::find(plan.blocked_apps.begin(), plan.blocked_apps.end(), app) == plan.blocked_apps.end())
      continue;
    (entry.activation_tx->borrow() ? running : idle).push_back(entry.profile().id);
  }
  return sorted_unique(running.empty() ? std::move(idle) : std::move(running));
}

}  // namespace vantrel_daemon_backend
