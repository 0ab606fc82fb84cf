// Holds on shared block lists. A restricted profile must not be loosened by editing a list it uses: entries
// of a list that blocks may be added but not removed; entries of a list that counts toward a productive-time
// goal may be removed but not added (or the reverse, under a `not`); a list used both ways is frozen. A held
// list can always be renamed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/domain.h"

namespace vantrel_core::lock_policy {

struct BlockListHold {
  bool no_removals = false;   // an entry present now must stay
  bool no_additions = false;  // no entry may be added

  bool operator==(const BlockListHold&) const = default;
  bool free() const { return !no_removals && !no_additions; }

  // The judgement of a proposed version of a list. Numbered as the daemon reports them; 0 is the daemon's own
  // refusal to delete a held list.
  enum class Outcome : std::uint8_t {
    KindChangeRefused = 1,
    RemovalRefused = 2,
    AdditionRefused = 3,
    EntriesFrozen = 4,
    Allowed = 5,
  };

  // `current_sorted`, when given, hands over sorted_entries of `current`'s entries as the caller keeps
  // them while the list is unchanged; it is asked only when an edit of many entries is judged, which
  // then does not sort the stored entries again.
  using SortedEntries = std::function<const std::vector<std::string_view>&()>;
  Outcome refuse_update(const domain::BlockList* current, const domain::BlockList& proposed,
                        const SortedEntries* current_sorted = nullptr) const;
  // The same judgement of a proposed kind and entries given as views. When the judgement compares the
  // entries, `same_entries` (if given) learns whether the proposed ones are `current`'s, in order; it is
  // left alone otherwise.
  Outcome refuse_update(const domain::BlockList* current, domain::BlockListKind proposed_kind,
                        std::span<const std::string_view> proposed_entries,
                        const SortedEntries* current_sorted = nullptr,
                        std::optional<bool>* same_entries = nullptr) const;
};

// The entries sorted in byte order and without repeats, as views into `entries`.
std::vector<std::string_view> sorted_entries(const domain::EntryList& entries);
std::vector<std::string_view> sorted_entries(const std::vector<std::string>& entries);
std::vector<std::string_view> sorted_entries(std::span<const std::string_view> entries);

// The hold of list `id` at `now`: the union over every profile that is restricted (and whose lock has not
// lapsed). Takes any range of profiles (or of pointers to profiles).
BlockListHold block_list_hold_at(const std::vector<const domain::Profile*>& profiles,
                                 std::string_view list_id, std::uint64_t now);
BlockListHold block_list_hold_at(const std::vector<domain::Profile>& profiles, std::string_view list_id,
                                 std::uint64_t now);

// The hold one profile puts on the list (the building block of the union above).
BlockListHold block_list_hold_of(const domain::Profile& profile, std::string_view list_id, std::uint64_t now);

// Walks an activation expression: a productive-time leaf sets `no_additions` in plain polarity and
// `no_removals` under an odd number of `not` nodes.
void productive_goal_polarity(const domain::Expr& expr, bool negated, BlockListHold& hold);

// The ids of the built-in adult-content lists, which a profile with `block_adult_content` blocks with
// although its rules do not name them.
std::vector<std::string_view> adult_content_list_ids();

}  // namespace vantrel_core::lock_policy
