// When a profile is restricted, and which edits a restricted profile still accepts. The rule is that a
// restricted profile can only be tightened: an edit passes when the proposed profile refines the stored one.
// A committed session forbids loosening edits too, even on a profile without a lock. Pure: every decision
// takes `now` (Unix seconds) from the caller. In every pair, `current` is the profile as stored and
// `proposed` the edited copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain.h"
#include "core/geofence.h"

namespace vantrel_core::lock_policy {

using domain::kCommittedSessionCapSeconds;

// The lock is present, not `none`, and (for a hold lock) holding costs something. Lapse is not considered
// here.
bool lock_binds(const std::optional<domain::LockType>& lock);

// When the profile's session stops counting: `until_unix`, capped at 12 hours after the start for a committed
// one.
std::optional<std::uint64_t> session_bound(const domain::Profile& profile);

bool profile_session_running(const domain::Profile& profile, std::uint64_t now);
bool commitment_in_force(const domain::Profile& profile, std::uint64_t now);
bool profile_restricted(const domain::Profile& profile, std::uint64_t now);
bool restricted_only_by_session(const domain::Profile& profile, std::uint64_t now);
// Ending the session now would give up a restriction.
bool session_end_costs(const domain::Profile& profile, std::uint64_t now);
bool pause_refused_by_commitment(const domain::Profile& profile, bool pausing, std::uint64_t now);

bool update_refused_by_commitment(const domain::Profile& current, const domain::Profile& proposed,
                                  std::uint64_t now);
bool update_refused_by_restriction(const domain::Profile& current, const domain::Profile& proposed,
                                   std::uint64_t now);
bool update_refused_by_restriction_with_vault(const domain::Profile& current, const domain::Profile& proposed,
                                              std::uint64_t now, std::optional<geofence::VaultKey> vault_key);

// The refinement relation: every part of `proposed` is at least as strict as `current`, and nothing that
// makes it easier to undo was added. `name` and `icon` may change freely.
bool locked_profile_update_allowed_by_refinement(const domain::Profile& current,
                                                 const domain::Profile& proposed);
bool locked_profile_update_allowed_by_refinement_with_vault(const domain::Profile& current,
                                                            const domain::Profile& proposed,
                                                            std::optional<geofence::VaultKey> vault_key);

enum class RefinementOrder : std::uint8_t { Stricter = 0, Same = 1, Looser = 2 };

RefinementOrder rules_refinement_order(const domain::Rules& current, const domain::Rules& proposed);
bool rules_at_least_as_strict_as(const domain::Rules& current, const domain::Rules& proposed);
// Every text of `first` occurs in `second`; an empty `first` always passes.
bool subset_lists(const std::vector<std::string>& first, const std::vector<std::string>& second);
bool subset_lists(const domain::EntryList& first, const domain::EntryList& second);

bool lock_type_semantically_compatible(const domain::LockType& current, const domain::LockType& proposed);
bool code_lock_refines(const domain::CodeLock& current, const domain::CodeLock& proposed);
bool hold_lock_refines(const domain::HoldLock& current, const domain::HoldLock& proposed);

// Per-site settings texts (optional JSON objects): flags may be switched on, never off; other values may not
// change; a text that is not a JSON object may only stay the same apart from surrounding white space.
bool feed_settings_refine(const std::optional<std::string>& current,
                          const std::optional<std::string>& proposed);

bool partner_approval_refines(const domain::Profile& current, const domain::Profile& proposed);

enum class ApprovalPrecheck : std::uint8_t { WouldPay = 0, NothingToPay = 1, CommittedSession = 2 };
// Approval kinds: 1 is a temporary disable; 0 and every other value is turning the profile off.
inline constexpr std::int64_t kApprovalTurnOff = 0;
inline constexpr std::int64_t kApprovalTemporaryDisable = 1;

ApprovalPrecheck partner_approval_precheck(const domain::Profile& profile, std::int64_t kind,
                                           bool check_state, std::uint64_t now);

std::string unrecognised_approval_kind_refusal(std::int64_t kind);

}  // namespace vantrel_core::lock_policy
