#include "core/locks/lock_policy.h"

#include <algorithm>
#include <set>

#include "core/activation_order.h"
#include "core/locks/block_list_hold.h"
#include "core/locks/lock_kinds.h"
#include "core/locks/lock_validation.h"
#include "core/matching.h"

namespace vantrel_core::lock_policy {

using lock_kinds::nonzero;

// ---- Restriction
// ------------------------------------------------------------------------------------------------

bool lock_binds(const std::optional<domain::LockType>& lock) {
  if (!lock || lock_kinds::is_none(*lock)) return false;
  if (const auto* h = lock_kinds::as<domain::HoldLock>(*lock)) {
    if (h->relock_seconds != 0)
      return h->hold_seconds != 0 || (h->off_hold_seconds >= 1 && h->off_hold_seconds <= 180);
    return h->hold_seconds != 0;
  }
  return true;
}

std::optional<std::uint64_t> session_bound(const domain::Profile& profile) {
  if (!profile.session) return std::nullopt;
  return domain::session_end(*profile.session);
}

bool profile_session_running(const domain::Profile& profile, std::uint64_t now) {
  auto bound = session_bound(profile);
  return bound && now < *bound;
}

bool commitment_in_force(const domain::Profile& profile, std::uint64_t now) {
  return profile.session && domain::session_committed(*profile.session) &&
         profile_session_running(profile, now);
}

bool profile_restricted(const domain::Profile& profile, std::uint64_t now) {
  return lock_binds(profile.lock) && (profile.enabled || profile_session_running(profile, now));
}

bool restricted_only_by_session(const domain::Profile& profile, std::uint64_t now) {
  return !profile.enabled && lock_binds(profile.lock) && profile_session_running(profile, now);
}

bool session_end_costs(const domain::Profile& profile, std::uint64_t now) {
  return restricted_only_by_session(profile, now);
}

bool pause_refused_by_commitment(const domain::Profile& profile, bool pausing, std::uint64_t now) {
  return pausing && commitment_in_force(profile, now);
}

// ---- Edit judgements
// --------------------------------------------------------------------------------------------

bool update_refused_by_commitment(const domain::Profile& current, const domain::Profile& proposed,
                                  std::uint64_t now) {
  return commitment_in_force(current, now) && !locked_profile_update_allowed_by_refinement(current, proposed);
}

bool update_refused_by_restriction_with_vault(const domain::Profile& current, const domain::Profile& proposed,
                                              std::uint64_t now,
                                              std::optional<geofence::VaultKey> vault_key) {
  // A lock this build cannot understand is not switched on here: it could not be undone again.
  if (!current.enabled && proposed.enabled && lock_kinds::is_unrecognised(proposed.lock)) return true;
  if (!lock_binds(current.lock)) return false;
  if (!current.enabled && !profile_session_running(current, now)) return false;
  return !locked_profile_update_allowed_by_refinement_with_vault(current, proposed, vault_key);
}

bool update_refused_by_restriction(const domain::Profile& current, const domain::Profile& proposed,
                                   std::uint64_t now) {
  return update_refused_by_restriction_with_vault(current, proposed, now, std::nullopt);
}

// ---- The refinement relation
// ------------------------------------------------------------------------------------

namespace {

template <class List>
std::set<std::string_view> as_set(const List& v) {
  return {v.begin(), v.end()};
}

template <class List>
bool first_within_second(const List& first, const List& second) {
  if (first.empty()) return true;
  auto have = as_set(second);
  return std::all_of(first.begin(), first.end(), [&](std::string_view s) { return have.contains(s); });
}

bool same_set(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return as_set(a) == as_set(b);
}

bool optional_equal(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a == b;
}

bool switched_off(bool current, bool proposed) {
  return current && !proposed;
}

// The productive entries feed the productive-time goals of the activation condition: under a goal that
// keeps the profile on until it is reached, an added entry reaches it sooner; under a `not`, a removed
// one does. Either condition's goals count, so that a goal brought in by the same edit is judged too.
bool productive_entries_refine(const domain::Profile& current, const domain::Profile& proposed) {
  BlockListHold hold;
  productive_goal_polarity(current.activation_condition, false, hold);
  productive_goal_polarity(proposed.activation_condition, false, hold);
  auto moved_right = [&](const auto& c, const auto& p) {
    return (!hold.no_additions || subset_lists(p, c)) && (!hold.no_removals || subset_lists(c, p));
  };
  const auto& c = current.rules;
  const auto& p = proposed.rules;
  return moved_right(c.productive_websites, p.productive_websites) &&
         moved_right(c.productive_apps, p.productive_apps) &&
         moved_right(c.productive_website_block_list_ids, p.productive_website_block_list_ids);
}

}  // namespace

bool locked_profile_update_allowed_by_refinement_with_vault(const domain::Profile& current,
                                                            const domain::Profile& proposed,
                                                            std::optional<geofence::VaultKey> vault_key) {
  if (current.id != proposed.id || current.enabled != proposed.enabled ||
      current.priority != proposed.priority)
    return false;
  activation_order::GeofenceOpener opener = [vault_key](std::string_view id, std::string_view blob) {
    return geofence::unseal_geofence(blob, id, vault_key);
  };
  if (!activation_order::activation_at_least_as_strict_with_places(current.activation_condition,
                                                                   proposed.activation_condition, opener))
    return false;
  if (!same_set(current.sync_device_ids, proposed.sync_device_ids)) return false;
  if (!feed_settings_refine(current.youtube_suggestions_settings_json,
                            proposed.youtube_suggestions_settings_json) ||
      !feed_settings_refine(current.reddit_distraction_settings_json,
                            proposed.reddit_distraction_settings_json) ||
      !feed_settings_refine(current.instagram_distraction_settings_json,
                            proposed.instagram_distraction_settings_json))
    return false;
  if (!optional_equal(current.youtube_channel_rules_json, proposed.youtube_channel_rules_json)) return false;
  if (current.disabled_until_unix != proposed.disabled_until_unix) return false;
  if (!partner_approval_refines(current, proposed)) return false;
  if (current.session != proposed.session) return false;
  if (current.lock.has_value() != proposed.lock.has_value()) return false;
  if (current.lock && !lock_type_semantically_compatible(*current.lock, *proposed.lock)) return false;
  if (!productive_entries_refine(current, proposed)) return false;
  return rules_refinement_order(current.rules, proposed.rules) != RefinementOrder::Looser;
}

bool locked_profile_update_allowed_by_refinement(const domain::Profile& current,
                                                 const domain::Profile& proposed) {
  return locked_profile_update_allowed_by_refinement_with_vault(current, proposed, std::nullopt);
}

bool subset_lists(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  return first_within_second(first, second);
}

bool subset_lists(const domain::EntryList& first, const domain::EntryList& second) {
  return first_within_second(first, second);
}

bool rules_at_least_as_strict_as(const domain::Rules& c, const domain::Rules& p) {
  if (switched_off(c.internet_blocked, p.internet_blocked) ||
      switched_off(c.search_engine_url_safe, p.search_engine_url_safe) ||
      switched_off(c.block_adult_content, p.block_adult_content))
    return false;
  if (c.app_whitelist_mode != p.app_whitelist_mode) return false;
  // In allow-list mode the app entries name what may run, so an added entry loosens and a removed one
  // tightens.
  bool allow_list = c.app_whitelist_mode;
  bool apps_ok = allow_list ? subset_lists(p.blocked_apps, c.blocked_apps)
                            : subset_lists(c.blocked_apps, p.blocked_apps);
  if (!apps_ok || !subset_lists(c.blocked_websites, p.blocked_websites) ||
      !subset_lists(c.locked_files, p.locked_files) ||
      !subset_lists(c.dns_blocked_domains, p.dns_blocked_domains))
    return false;
  if (!subset_lists(p.blocked_websites_exceptions, c.blocked_websites_exceptions)) return false;
  bool app_lists_ok = allow_list ? subset_lists(p.app_block_list_ids, c.app_block_list_ids)
                                 : subset_lists(c.app_block_list_ids, p.app_block_list_ids);
  if (!subset_lists(c.website_block_list_ids, p.website_block_list_ids) || !app_lists_ok ||
      !subset_lists(c.dns_block_list_ids, p.dns_block_list_ids))
    return false;
  // Dropping a blocked service unblocks all of its sites and apps at once: services only ever get added.
  if (!subset_lists(c.blocked_services, p.blocked_services) ||
      !subset_lists(c.service_block_list_ids, p.service_block_list_ids))
    return false;
  for (const auto& [domain_name, target] : c.dns_remapping) {
    auto it = p.dns_remapping.find(domain_name);
    if (it == p.dns_remapping.end() || it->second != target) return false;
  }
  // A new remap of a name the profile blocks (or onto one) would hand that name an answer: a
  // loosening, however the proxy orders the two.
  for (const auto& [domain_name, target] : p.dns_remapping) {
    if (c.dns_remapping.contains(domain_name)) continue;
    if (matching::host_matches_any(domain_name, c.dns_blocked_domains) ||
        matching::host_matches_any(target, c.dns_blocked_domains))
      return false;
  }
  return true;
}

RefinementOrder rules_refinement_order(const domain::Rules& current, const domain::Rules& proposed) {
  if (current == proposed) return RefinementOrder::Same;
  return rules_at_least_as_strict_as(current, proposed) ? RefinementOrder::Stricter : RefinementOrder::Looser;
}

// ---- Locks
// ------------------------------------------------------------------------------------------------------

bool code_lock_refines(const domain::CodeLock& c, const domain::CodeLock& p) {
  if (!validate_code_lock(p)) return false;
  if (p.unlock_code.length < c.unlock_code.length ||
      p.unlock_code.group_delay_seconds < c.unlock_code.group_delay_seconds)
    return false;
  // The end date may move later or be removed, never be added or brought forward.
  if (auto p_end = nonzero(p.ends_at_unix)) {
    auto c_end = nonzero(c.ends_at_unix);
    if (!c_end || *c_end > *p_end) return false;
  }
  const auto& cb = c.breaks;
  const auto& pb = p.breaks;
  if (pb.enabled) {
    if (!cb.enabled) return false;
    if (pb.break_code.length < cb.break_code.length ||
        pb.break_code.group_delay_seconds < cb.break_code.group_delay_seconds ||
        pb.break_seconds > cb.break_seconds || pb.cooldown_seconds < cb.cooldown_seconds)
      return false;
  }
  if (p.emergency.count > c.emergency.count) return false;
  if (p.emergency.count != 0 && p.emergency.emergency_seconds > c.emergency.emergency_seconds) return false;

  // Everything not allowed to move above must be unchanged: take the movable fields from proposed and
  // compare.
  domain::CodeLock expected = c;
  expected.ends_at_unix = p.ends_at_unix;
  expected.unlock_code.length = p.unlock_code.length;
  expected.unlock_code.group_delay_seconds = p.unlock_code.group_delay_seconds;
  if (pb.enabled) {
    expected.breaks.break_code.length = pb.break_code.length;
    expected.breaks.break_code.group_delay_seconds = pb.break_code.group_delay_seconds;
    expected.breaks.break_seconds = pb.break_seconds;
    expected.breaks.cooldown_seconds = pb.cooldown_seconds;
  } else {
    auto kept_end = expected.breaks.last_break_ended_unix;
    expected.breaks = pb;
    expected.breaks.last_break_ended_unix = kept_end;
  }
  expected.emergency.count = p.emergency.count;
  expected.emergency.emergency_seconds = p.emergency.emergency_seconds;
  return expected == p;
}

bool hold_lock_refines(const domain::HoldLock& c, const domain::HoldLock& p) {
  if (!validate_hold_lock(p)) return false;
  if (p.hold_seconds < c.hold_seconds) return false;
  if (p.emergency.count > c.emergency.count) return false;
  if (p.emergency.count != 0 && p.emergency.emergency_seconds > c.emergency.emergency_seconds) return false;
  if (p.emergency.restock_generation != c.emergency.restock_generation ||
      p.emergency.spent_ids != c.emergency.spent_ids)
    return false;
  auto has_breaks = [](const domain::HoldLock& h) {
    return h.relock_seconds != 0 && h.off_hold_seconds > h.hold_seconds;
  };
  bool p_breaks = has_breaks(p);
  if (!has_breaks(c)) return !p_breaks || p.off_hold_seconds >= c.hold_seconds;
  if (c.off_hold_seconds <= 180) {
    if (!p_breaks) return false;
    return p.relock_seconds <= c.relock_seconds && p.off_hold_seconds >= c.off_hold_seconds;
  }
  // A stored definition outside the limits: judged as if it had no breaks.
  return !p_breaks || p.off_hold_seconds >= c.hold_seconds;
}

bool lock_type_semantically_compatible(const domain::LockType& current, const domain::LockType& proposed) {
  if (lock_kinds::is_none(current)) return lock_kinds::is_none(proposed);
  if (const auto* c = lock_kinds::as<domain::TimerLock>(current)) {
    const auto* p = lock_kinds::as<domain::TimerLock>(proposed);
    if (p == nullptr || p->duration_seconds != c->duration_seconds) return false;
    if (c->expires_at_unix && p->expires_at_unix) return *c->expires_at_unix == *p->expires_at_unix;
    return !(!c->expires_at_unix && p->expires_at_unix);
  }
  if (const auto* c = lock_kinds::as<domain::TimeRangeLock>(current)) {
    const auto* p = lock_kinds::as<domain::TimeRangeLock>(proposed);
    return p != nullptr && p->start_time == c->start_time && p->end_time == c->end_time;
  }
  if (const auto* c = lock_kinds::as<domain::RandomTextLock>(current)) {
    const auto* p = lock_kinds::as<domain::RandomTextLock>(proposed);
    return p != nullptr && p->length == c->length && secrets_equal(p->challenge, c->challenge);
  }
  if (const auto* c = lock_kinds::as<domain::PasswordLock>(current)) {
    const auto* p = lock_kinds::as<domain::PasswordLock>(proposed);
    return p != nullptr && secrets_equal(p->password, c->password);
  }
  if (const auto* c = lock_kinds::as<domain::CodeLock>(current)) {
    const auto* p = lock_kinds::as<domain::CodeLock>(proposed);
    return p != nullptr && code_lock_refines(*c, *p);
  }
  if (const auto* c = lock_kinds::as<domain::HoldLock>(current)) {
    const auto* p = lock_kinds::as<domain::HoldLock>(proposed);
    return p != nullptr && hold_lock_refines(*c, *p);
  }
  return false;  // unrecognised: never, not even to another unrecognised lock
}

// ---- Partner approval
// -------------------------------------------------------------------------------------------

bool partner_approval_refines(const domain::Profile& current, const domain::Profile& proposed) {
  if (!proposed.require_partner_approval) return true;
  if (!current.require_partner_approval) return false;
  return subset_lists(proposed.accountability_partner_user_ids, current.accountability_partner_user_ids);
}

ApprovalPrecheck partner_approval_precheck(const domain::Profile& profile, std::int64_t kind,
                                           bool check_state, std::uint64_t now) {
  bool committed = commitment_in_force(profile, now);
  if (kind != kApprovalTemporaryDisable) {
    if (profile.enabled) return committed ? ApprovalPrecheck::CommittedSession : ApprovalPrecheck::WouldPay;
    if (!lock_binds(profile.lock) || !profile_session_running(profile, now))
      return ApprovalPrecheck::NothingToPay;
    return committed ? ApprovalPrecheck::CommittedSession : ApprovalPrecheck::WouldPay;
  }
  if (!check_state) return ApprovalPrecheck::WouldPay;
  if (committed) return ApprovalPrecheck::CommittedSession;
  if (!profile.enabled && !profile_session_running(profile, now)) return ApprovalPrecheck::NothingToPay;
  return ApprovalPrecheck::WouldPay;
}

std::string unrecognised_approval_kind_refusal(std::int64_t kind) {
  return "approval token was granted for an unrecognised kind (" + std::to_string(kind) +
         "); refusing rather than guessing what a newer server meant";
}

}  // namespace vantrel_core::lock_policy
