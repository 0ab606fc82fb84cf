#include "core/locks/block_list_hold.h"

#include <algorithm>
#include <set>

#include "core/enforcement_reach.h"
#include "core/expr_access.h"
#include "core/locks/lock_breaks.h"
#include "core/locks/lock_policy.h"

namespace vantrel_core::lock_policy {
namespace {

bool names(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool is_productive_leaf(const domain::Condition& c) {
  return c.type == domain::ConditionType::ProductiveTimeReached ||
         std::holds_alternative<domain::ProductiveTimeCondition>(c.config);
}

}  // namespace

std::vector<std::string_view> adult_content_list_ids() {
  using namespace adult_content;
  return {kWebsiteNsfw, kDnsNsfw, kWebsiteNoSafeSearch, kDnsNoSafeSearch, kWebsiteBypass, kDnsBypass};
}

void productive_goal_polarity(const domain::Expr& expr, bool negated, BlockListHold& hold) {
  if (const domain::Expr* inner = expr_access::not_child(expr)) {
    productive_goal_polarity(*inner, !negated, hold);
    return;
  }
  if (const auto* kids = expr_access::children(expr)) {
    for (const auto& child : *kids) productive_goal_polarity(child, negated, hold);
    return;
  }
  const domain::Condition* leaf = expr_access::leaf(expr);
  if (leaf == nullptr || !is_productive_leaf(*leaf)) return;
  // A productive-time leaf holds while the counted time is below its goal: more productive entries reach the
  // goal sooner and switch blocking off sooner.
  if (negated)
    hold.no_removals = true;
  else
    hold.no_additions = true;
}

BlockListHold block_list_hold_of(const domain::Profile& profile, std::string_view id, std::uint64_t now) {
  BlockListHold hold;
  if (lock_lapsed(profile.lock, now) || !profile_restricted(profile, now)) return hold;
  const auto& r = profile.rules;
  bool blocks = names(r.website_block_list_ids, id) || names(r.dns_block_list_ids, id) ||
                names(r.service_block_list_ids, id);
  // The adult-content switch blocks with the built-in lists although the rules do not name them.
  if (r.block_adult_content) {
    auto builtin = adult_content_list_ids();
    blocks = blocks || std::find(builtin.begin(), builtin.end(), id) != builtin.end();
  }
  if (blocks) hold.no_removals = true;
  if (names(r.app_block_list_ids, id)) {
    // In allow-list mode an app list names what may run: an added entry loosens, a removed one tightens.
    if (r.app_whitelist_mode)
      hold.no_additions = true;
    else
      hold.no_removals = true;
  }
  if (names(r.productive_website_block_list_ids, id))
    productive_goal_polarity(profile.activation_condition, false, hold);
  return hold;
}

BlockListHold block_list_hold_at(const std::vector<const domain::Profile*>& profiles, std::string_view id,
                                 std::uint64_t now) {
  BlockListHold hold;
  for (const domain::Profile* p : profiles) {
    if (p == nullptr) continue;
    BlockListHold one = block_list_hold_of(*p, id, now);
    hold.no_removals = hold.no_removals || one.no_removals;
    hold.no_additions = hold.no_additions || one.no_additions;
  }
  return hold;
}

BlockListHold block_list_hold_at(const std::vector<domain::Profile>& profiles, std::string_view id,
                                 std::uint64_t now) {
  std::vector<const domain::Profile*> ptrs;
  ptrs.reserve(profiles.size());
  for (const auto& p : profiles) ptrs.push_back(&p);
  return block_list_hold_at(ptrs, id, now);
}

namespace {

// Whether `after` keeps every entry of `before` (`nothing_removed`) and holds none it lacks
// (`nothing_added`), as sets. An edit mostly leaves a long list as it was: past the common head and
// tail only a few entries differ, and those are looked up in the other list; otherwise both are sorted.
template <class After>
void compare_entries(const domain::EntryList& before, const After& after,
                     const BlockListHold::SortedEntries* before_sorted, bool& nothing_removed,
                     bool& nothing_added, std::optional<bool>* same) {
  std::size_t head = 0;
  while (head < before.size() && head < after.size() && before[head] == after[head]) ++head;
  if (same != nullptr) *same = head == before.size() && head == after.size();
  std::size_t end_before = before.size(), end_after = after.size();
  while (end_before > head && end_after > head && before[end_before - 1] == after[end_after - 1]) {
    --end_before;
    --end_after;
  }
  constexpr std::size_t kLookedUp = 8;
  if ((end_before - head) + (end_after - head) <= kLookedUp) {
    auto in = [](const auto& v, std::string_view e) { return std::find(v.begin(), v.end(), e) != v.end(); };
    nothing_removed = std::all_of(before.begin() + static_cast<std::ptrdiff_t>(head),
                                  before.begin() + static_cast<std::ptrdiff_t>(end_before),
                                  [&](std::string_view e) { return in(after, e); });
    nothing_added = std::all_of(after.begin() + static_cast<std::ptrdiff_t>(head),
                                after.begin() + static_cast<std::ptrdiff_t>(end_after),
                                [&](std::string_view e) { return in(before, e); });
    return;
  }
  std::vector<std::string_view> sorted_before;
  if (before_sorted == nullptr) sorted_before = sorted_entries(before);
  const auto& b = before_sorted != nullptr ? (*before_sorted)() : sorted_before;
  const auto a = sorted_entries(after);
  nothing_removed = std::includes(a.begin(), a.end(), b.begin(), b.end());
  nothing_added = std::includes(b.begin(), b.end(), a.begin(), a.end());
}

}  // namespace

namespace {
template <class Entries>
std::vector<std::string_view> sorted_views(const Entries& entries) {
  std::vector<std::string_view> v(entries.begin(), entries.end());
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}
}  // namespace

std::vector<std::string_view> sorted_entries(const domain::EntryList& entries) {
  return sorted_views(entries);
}
std::vector<std::string_view> sorted_entries(const std::vector<std::string>& entries) {
  return sorted_views(entries);
}
std::vector<std::string_view> sorted_entries(std::span<const std::string_view> entries) {
  return sorted_views(entries);
}

namespace {

template <class Entries>
BlockListHold::Outcome judge_update(const BlockListHold& hold, const domain::BlockList* current,
                                    domain::BlockListKind proposed_kind, const Entries& proposed_entries,
                                    const BlockListHold::SortedEntries* current_sorted,
                                    std::optional<bool>* same_entries) {
  using Outcome = BlockListHold::Outcome;
  if (hold.free()) return Outcome::Allowed;
  if (current != nullptr && current->kind != proposed_kind) return Outcome::KindChangeRefused;
  bool nothing_removed = true, nothing_added = true;
  static const domain::EntryList kNone;
  compare_entries(current != nullptr ? current->entries : kNone, proposed_entries,
                  current != nullptr ? current_sorted : nullptr, nothing_removed, nothing_added,
                  current != nullptr ? same_entries : nullptr);
  if (hold.no_removals && hold.no_additions)
    return nothing_removed && nothing_added ? Outcome::Allowed : Outcome::EntriesFrozen;
  if (hold.no_removals) return nothing_removed ? Outcome::Allowed : Outcome::RemovalRefused;
  return nothing_added ? Outcome::Allowed : Outcome::AdditionRefused;
}

}  // namespace

BlockListHold::Outcome BlockListHold::refuse_update(const domain::BlockList* current,
                                                    const domain::BlockList& proposed,
                                                    const SortedEntries* current_sorted) const {
  return judge_update(*this, current, proposed.kind, proposed.entries, current_sorted, nullptr);
}

BlockListHold::Outcome BlockListHold::refuse_update(const domain::BlockList* current,
                                                    domain::BlockListKind proposed_kind,
                                                    std::span<const std::string_view> proposed_entries,
                                                    const SortedEntries* current_sorted,
                                                    std::optional<bool>* same_entries) const {
  return judge_update(*this, current, proposed_kind, proposed_entries, current_sorted, same_entries);
}

}  // namespace vantrel_core::lock_policy
