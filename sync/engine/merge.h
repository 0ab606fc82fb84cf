// Three-way merges of a pulled row against its base and the local row, and the lock rules around
// them: field group by field group, the server winning a group both sides changed differently,
// lists that behave as sets merged element by element; then a guard that refuses this device's
// changes where they would loosen a profile the other side has just restricted, and the list
// holds that keep a list a locked profile uses from being weakened. All pure: they read their
// arguments and `now` (Unix seconds) and change nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain.h"
#include "core/locks/block_list_hold.h"

namespace vantrel_sync::engine {

using Profile = vantrel_core::domain::Profile;
using BlockList = vantrel_core::domain::BlockList;
using ListHold = vantrel_core::lock_policy::BlockListHold;

class SpentTurnOffs;

// The field groups of a merge, by name: those whose merged value keeps this device's change (and
// must be pushed), and those both sides changed differently (the server's value taken).
struct Tally {
  std::vector<std::string_view> kept_local;
  std::vector<std::string_view> conflicts;

  void keep(std::string_view unit);
  void conflict(std::string_view unit);
  bool operator==(const Tally&) const = default;

  // The scalar rule: local == base or local == remote -> remote; remote == base -> local (kept);
  // otherwise remote (conflict).
  template <class T, class Eq>
  T unit_by(std::string_view name, const T& base, const T& local, const T& remote, Eq&& eq) {
    if (eq(local, base) || eq(local, remote)) return remote;
    if (eq(remote, base)) {
      keep(name);
      return local;
    }
    conflict(name);
    return remote;
  }
  template <class T>
  T unit(std::string_view name, const T& base, const T& local, const T& remote) {
    return unit_by(name, base, local, remote, [](const T& a, const T& b) { return a == b; });
  }
  // The set rule for lists of texts; never records a conflict.
  std::vector<std::string> string_set(std::string_view name, const std::vector<std::string>& base,
                                      const std::vector<std::string>& local,
                                      const std::vector<std::string>& remote);
  vantrel_core::domain::EntryList string_set(std::string_view name,
                                             const vantrel_core::domain::EntryList& base,
                                             const vantrel_core::domain::EntryList& local,
                                             const vantrel_core::domain::EntryList& remote);
};

template <class T>
struct Merge {
  T value;
  Tally tally;
  bool refused = false;
};

// The profile merge: the merged profile (the remote's id), its tally and whether the lock guard
// refused this device's changes.
Merge<Profile> merge_profile(const Profile& base, const Profile& local, const Profile& remote,
                             std::uint64_t now);

// Two locks are the same lock once each device's runtime state is removed.
bool same_lock(const std::optional<vantrel_core::domain::LockType>& a,
               const std::optional<vantrel_core::domain::LockType>& b);

// The profile is restricted now and, compared with its base, newly so: another lock, switched on,
// or a running session that the base did not have.
bool newly_restricted(const Profile& base, const Profile& profile, std::uint64_t now);

// How this device judges a pulled row that would replace `local`: as it would judge the same edit
// made here, by the lock rules on this device's lock clock (`now`). A break and a committed session
// are left to the peer-clock rules, and the lock's per-device bookkeeping is not compared. A turn-off
// record `spent` holds was used on this computer already and pays nothing again.
enum class PulledChange : std::uint8_t {
  Allowed,      // nothing here restricts the profile, its lock has lapsed here, or the row refines it
  Paid,         // the row loosens it, but carries a payment for this lock whose window is open here
  PaidTooLate,  // it carries a payment for this lock whose window does not count here: kept out, not pushed
  Loosens,      // any other change the lock here refuses: withheld, and the local row pushed back once
};
PulledChange judge_pulled_change(const Profile& local, const Profile& pulled, std::uint64_t now,
                                 const SpentTurnOffs* spent = nullptr);

// ---- Block lists

Merge<BlockList> merge_block_list(const BlockList& base, const BlockList& local, const BlockList& remote);

struct HeldMerge {
  Merge<BlockList> merge;
  bool hold_cut = false;  // the hold changed what the plain merge gave
};
// The merge under a hold; nothing when, under the hold, neither side keeps the list at least as
// strong (the pulled version is refused and the local list stays).
std::optional<HeldMerge> merge_held_block_list(const BlockList& base, const BlockList& local,
                                               const BlockList& remote, ListHold hold);

// What the hold lets a change make of `held`: `merged` unchanged when not held; nothing when the
// kinds differ or a frozen list's entries would change.
std::optional<BlockList> hold_block_list(ListHold hold, const BlockList& merged, const BlockList& held,
                                         const BlockList& pulled);

// The hold `profile` puts on list `id` that its base did not already put.
ListHold list_hold_introduced(const Profile* base, const Profile& profile, std::string_view id,
                              std::uint64_t now);

// Whether deleting `profile` (the pulled row of a profile this device deleted) now would be a
// loosening nothing paid for: the row turned the profile on, changed its turn-off method while it
// was on, or started a committed session after this device last saw it (`base`).
bool delete_refused(const Profile* base, const Profile& profile, std::uint64_t now);

// The verdict of a hold on a change from `current` (null: empty) to `proposed`, in time linear in
// the entries. The same verdict as the policy core's BlockListHold::refuse_update.
bool hold_refuses(ListHold hold, const BlockList* current, const BlockList& proposed);

}  // namespace vantrel_sync::engine
