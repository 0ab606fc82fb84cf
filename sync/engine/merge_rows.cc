// merge_pulled_rows: every pulled row is stored, merged three ways with a pending local edit, kept
// back (and pulled again) or refused where it would loosen what a lock on this device holds; then
// the checkpoint records what the server holds and where the next pull starts.
#include <map>
#include <set>

#include "core/app_icon.h"
#include "core/locks/lock_breaks.h"
#include "core/locks/lock_policy.h"
#include "core/proto_form.h"
#include "core/website_icon.h"
#include "sync/engine/digests.h"
#include "sync/engine/merge.h"
#include "sync/engine/pull.h"
#include "sync/engine/spent_turn_offs.h"
#include "sync/engine/warnings.h"

namespace vantrel_sync::engine {

namespace {

namespace domain = vantrel_core::domain;
namespace lp = vantrel_core::lock_policy;
using state::SyncedBase;
using vantrel_runtime::Result;

std::string units_text(const std::vector<std::string_view>& units) {
  std::string out = "[";
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (i) out += ", ";
    out += "\"";
    out += units[i];
    out += "\"";
  }
  return out + "]";
}

// A lock on this device restricts the profile now (or a committed session runs): a pulled delete
// must not end that.
bool restricted_here(const Profile& p, std::uint64_t now) {
  return (lp::profile_restricted(p, now) && !lp::lock_lapsed(p.lock, now)) || lp::commitment_in_force(p, now);
}

class RowMerge {
 public:
  RowMerge(SyncCatalog& catalog, state::SyncState& st, bool& changed, std::uint64_t now, SpentTurnOffs* spent)
      : catalog_(catalog), st_(st), changed_(changed), now_(now), holds_(now), spent_(spent) {}

  Result<MergeOutcome> run(std::vector<PulledRow> rows, const pb::PullChangesResponse& answer);

 private:
  enum class Rebase {
    Rebased,
    Settled,
    AlreadyUnder,
    OwnWrite,
    Withdrawn,
    LandedMeanwhile,
    Quarantined,
    NoBase
  };

  void rewind(std::uint64_t r) {
    if (!rewind_to_ || *rewind_to_ > r) rewind_to_ = r;
  }
  void withhold_profile(const std::string& id, std::uint64_t r) {
    withheld_profiles_.insert(id);
    rewind(r);
  }
  void withhold_list(const std::string& id, std::uint64_t r) {
    withheld_lists_.insert(id);
    rewind(r);
  }
  // The end of storing a pulled row: when a local edit landed meanwhile the store was refused and
  // the row is withheld until the edit is pushed; otherwise the catalog changed.
  Result<void> stored_or_withheld(bool stored, bool block_list, const std::string& id, std::uint64_t r) {
    if (stored) {
      changed_ = true;
      return {};
    }
    if (block_list) {
      VLOG_INFO(kTarget,
                "cloud_sync: a local block-list edit landed while this pull was applying \u2014 keeping it; "
                "this revision is re-pulled once the edit is pushed",
                {"block_list_id", id}, {"revision", r});
      withhold_list(id, r);
    } else {
      VLOG_INFO(
          kTarget,
          "cloud_sync: a local edit landed while this pull was applying \u2014 keeping it; this revision "
          "is re-pulled once the edit is pushed",
          {"profile_id", id}, {"revision", r});
      withhold_profile(id, r);
    }
    return {};
  }
  std::optional<Profile> base_of(const std::string& id) const {
    auto it = st_.profile_bases.find(id);
    if (it == st_.profile_bases.end()) return std::nullopt;
    return decode_profile_base(it->second);
  }

  // The unanswered write of this device that the pulled row at `r` is (same content): its answer
  // was lost, and the row is what the checkpoint would have recorded had it come.
  const state::UnansweredWrite* own_profile_write(const std::string& id, std::uint64_t r) const;
  const state::UnansweredWrite* own_list_write(const std::string& id, std::uint64_t r) const;
  void adopt_own_profile_write(const std::string& id, std::uint64_t r, const state::UnansweredWrite& w);
  void adopt_own_list_write(const std::string& id, std::uint64_t r, const state::UnansweredWrite& w);

  Result<void> profile_upsert(std::uint64_t r, Profile pulled);
  Result<void> push_back_profile(std::uint64_t r, const Profile& local, const Profile& pulled);
  Result<void> keep_own_row(std::uint64_t r, const Profile& pulled);
  Result<void> store_pulled(std::uint64_t r, Profile pulled, const std::optional<Profile>& local,
                            bool pending_delete);
  Result<Rebase> rebase_dirty_profile(std::uint64_t r, const std::optional<Profile>& local,
                                      const Profile& pulled);
  Result<void> profile_delete(std::uint64_t r, const std::string& id);
  Result<void> list_upsert(std::uint64_t r, BlockList pulled);
  Result<void> keep_held_block_list(std::uint64_t r, const BlockList& local, const BlockList& pulled,
                                    ListHold hold);
  Result<Rebase> rebase_dirty_block_list(std::uint64_t r, const BlockList& pulled, ListHold hold);
  Result<void> list_delete(std::uint64_t r, const std::string& id);
  Result<void> unreadable_row(std::uint64_t r, const PulledUnreadable& row);
  ListHold introduced(const std::string& list_id) const;
  Result<void> list_stages(const std::set<std::string>& deleted_lists);

  SyncCatalog& catalog_;
  state::SyncState& st_;
  bool& changed_;
  std::uint64_t now_;
  ListHolds holds_;
  // The turn-off records used on this computer; a record taken here joins them. Null: none kept.
  SpentTurnOffs* spent_;
  std::set<std::string> withheld_profiles_, withheld_lists_;
  std::map<std::string, SyncedBase> rebased_profiles_;
  // Pulled rows paid for too late here: seen, but not applied and not pushed over.
  std::map<std::string, SyncedBase> kept_on_here_;
  // Pulled deletes of profiles locked here whose local row goes back to the server.
  std::set<std::string> deletes_pushed_back_;
  std::map<std::string, std::optional<SyncedBase>> rebased_lists_;
  std::set<std::string> kept_profiles_, kept_lists_;
  std::vector<std::pair<std::optional<Profile>, Profile>> restricted_pulled_;
  std::map<std::string, std::pair<std::uint64_t, BlockList>> pending_list_deletes_;
  std::optional<std::uint64_t> rewind_to_;
  std::uint64_t unreadable_ = 0;
  const pb::PullChangesResponse* answer_ = nullptr;
  // The content digests of the pulled profile rows taken before they were let go of, by id and
  // revision (decode_pulled_rows takes them for rows with unanswered writes).
  std::map<std::pair<std::string, std::uint64_t>, std::string> pulled_hashes_;
};

// ---- This device's own writes coming back

const state::UnansweredWrite* RowMerge::own_profile_write(const std::string& id, std::uint64_t r) const {
  const auto list = st_.unanswered_profile_writes.find(id);
  if (list == st_.unanswered_profile_writes.end() || answer_ == nullptr) return nullptr;
  const auto pulled = pulled_hashes_.find(std::make_pair(id, r));
  if (pulled == pulled_hashes_.end()) return nullptr;
  for (const auto& w : list->second)
    if (!w.landed_as.is_delete && w.landed_as.payload_hash == pulled->second) return &w;
  return nullptr;
}

const state::UnansweredWrite* RowMerge::own_list_write(const std::string& id, std::uint64_t r) const {
  const auto list = st_.unanswered_block_list_writes.find(id);
  if (list == st_.unanswered_block_list_writes.end() || answer_ == nullptr) return nullptr;
  for (const auto& u : answer_->block_list_upserts()) {
    if (u.revision() != r || !u.has_block_list() || u.block_list().id() != id) continue;
    const std::string digest = block_list_digest(u.block_list());
    for (const auto& w : list->second)
      if (!w.landed_as.is_delete && w.sent_digest == digest) return &w;
  }
  return nullptr;
}

// The pending edit was made after that write was sent, so the write, not the older base, is what it
// is merged against; merged against the older base, an edit back to it would be taken for no edit
// and the write would win over it.
void RowMerge::adopt_own_profile_write(const std::string& id, std::uint64_t r,
                                       const state::UnansweredWrite& w) {
  VLOG_INFO(kTarget,
            "cloud_sync: the pulled row is this device's own write whose answer was lost \u2014 it becomes "
            "the base of the newer local edit",
            {"profile_id", id}, {"revision", r});
  const state::LandedAs landed = w.landed_as;
  st_.remote[id] = state::RemoteProfileMeta{landed.payload_hash, r};
  if (landed.base_payload)
    st_.profile_bases[id] = SyncedBase{r, *landed.base_payload};
  else
    st_.profile_bases.erase(id);
  st_.unanswered_profile_writes.erase(id);
  st_.conflict_rebase.erase(id);
}

void RowMerge::adopt_own_list_write(const std::string& id, std::uint64_t r, const state::UnansweredWrite& w) {
  VLOG_INFO(kTarget,
            "cloud_sync: the pulled list is this device's own write whose answer was lost \u2014 it becomes "
            "the base of the newer local edit",
            {"block_list_id", id}, {"revision", r});
  const state::LandedAs landed = w.landed_as;
  st_.remote_block_lists[id] = state::RemoteProfileMeta{std::nullopt, r};
  if (landed.base_payload)
    st_.block_list_bases[id] = SyncedBase{r, *landed.base_payload};
  else
    st_.block_list_bases.erase(id);
  st_.unanswered_block_list_writes.erase(id);
  st_.conflict_rebase_block_lists.erase(id);
}

// ---- Profiles

Result<void> RowMerge::profile_upsert(std::uint64_t r, Profile pulled) {
  const std::string id = pulled.id;
  std::optional<Profile> local;
  bool pending = false;
  {
    auto lock = catalog_.read_lock();
    local = catalog_.get_profile(id);
    pending = catalog_.is_local_dirty(id);
  }
  const std::optional<Profile> base = base_of(id);
  const Profile* judged_by = pending ? (base ? &*base : nullptr) : (local ? &*local : nullptr);
  serve_on_this_clock(st_, judged_by, pulled, r, now_);
  if (lp::profile_restricted(pulled, now_)) restricted_pulled_.emplace_back(base, pulled);

  if (local && *local == pulled) {
    Result<bool> cleared;
    {
      auto lock = catalog_.read_lock();
      cleared = catalog_.change_profile_if(id, ProfileChange::clear_pending(),
                                           [&pulled](const Profile* current, bool is_pending) {
                                             return current != nullptr && is_pending && *current == pulled;
                                           });
    }
    if (!cleared) return std::unexpected(std::move(cleared.error()));
    if (*cleared)
      VLOG_INFO(
          kTarget,
          "cloud_sync: local edit already on the server (identical bytes) \u2014 settled, nothing to push",
          {"profile_id", id}, {"revision", r});
    else
      VLOG_DEBUG(kTarget,
                 "cloud_sync: skip pull upsert (byte-identical to the loaded profile; already applied)",
                 {"profile_id", id}, {"revision", r});
    st_.conflict_rebase.erase(id);
    st_.profiles_pushed_back.erase(id);
    return {};
  }
  bool pending_delete = false;
  if (!local && st_.remote.contains(id)) {
    if (delete_refused(base ? &*base : nullptr, pulled, now_)) {
      warn_delete_refused(id, r);
      st_.conflict_rebase.erase(id);
      pending_delete = true;
    } else {
      VLOG_DEBUG(kTarget, "cloud_sync: skip pull upsert (pending local delete not pushed yet)",
                 {"profile_id", id});
      rewind(r);
      return {};
    }
  }
  if (!pending_delete) {
    bool pending_now = false;
    {
      auto lock = catalog_.read_lock();
      pending_now = catalog_.is_local_dirty(id);
    }
    if (pending_now) {
      auto outcome = rebase_dirty_profile(r, local, pulled);
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      return {};
    }
    // Judged as the same edit made here would be: what the lock here refuses is not taken from
    // another device either.
    if (local) {
      switch (judge_pulled_change(*local, pulled, now_, spent_)) {
        case PulledChange::Allowed:
          break;
        case PulledChange::Paid:
          warn_paid_loosening_taken(id, r, *pulled.lock_payment);
          if (spent_ != nullptr) spent_->note(*pulled.lock_payment, now_);
          break;
        case PulledChange::PaidTooLate:
          warn_paid_too_long_ago(id, r, *pulled.lock_payment);
          st_.conflict_rebase.erase(id);
          kept_on_here_[id] = profile_base(vantrel_core::encode::profile(pulled), r);
          return {};
        case PulledChange::Loosens:
          if (st_.profiles_pushed_back.contains(id)) return keep_own_row(r, pulled);
          return push_back_profile(r, *local, pulled);
      }
    }
  }
  return store_pulled(r, std::move(pulled), local, pending_delete);
}

// The other device answered this device's push-back with its own unpaid loosening: each keeps its
// row and neither pushes again, until a paid change (or a row the lock here takes) settles them.
Result<void> RowMerge::keep_own_row(std::uint64_t r, const Profile& pulled) {
  const std::string& id = pulled.id;
  warn_profile_rows_withhold_each_other(id, r);
  st_.conflict_rebase.erase(id);
  kept_on_here_[id] = profile_base(vantrel_core::encode::profile(pulled), r);
  return {};
}

// What goes back over a withheld row: the local row, with what the pulled row adds that only
// tightens it (entries added to its block lists and switches switched on) and its free fields (the
// name and the icon), so that the push-back loses nothing the other device's user did that the lock
// here allows. Each part is taken only when the whole still refines the local row.
Profile pushed_back_row(const Profile& local, const Profile& pulled, std::uint64_t now) {
  Profile back = local;
  auto take = [&](auto&& change) {
    Profile candidate = back;
    change(candidate);
    if (candidate != back && judge_pulled_change(local, candidate, now) == PulledChange::Allowed)
      back = std::move(candidate);
  };
  auto take_list = [&](auto list) {
    take([&](Profile& p) {
      std::set<std::string, std::less<>> have((p.rules.*list).begin(), (p.rules.*list).end());
      for (std::string_view entry : pulled.rules.*list)
        if (have.emplace(entry).second) (p.rules.*list).emplace_back(entry);
    });
  };
  take_list(&domain::Rules::blocked_websites);
  take_list(&domain::Rules::blocked_apps);
  take_list(&domain::Rules::locked_files);
  take_list(&domain::Rules::website_block_list_ids);
  take_list(&domain::Rules::app_block_list_ids);
  take_list(&domain::Rules::dns_blocked_domains);
  take_list(&domain::Rules::dns_block_list_ids);
  take_list(&domain::Rules::blocked_services);
  take_list(&domain::Rules::service_block_list_ids);
  using Switch = bool domain::Rules::*;
  for (Switch on : {&domain::Rules::internet_blocked, &domain::Rules::search_engine_url_safe,
                    &domain::Rules::block_adult_content})
    take([&](Profile& p) { p.rules.*on = p.rules.*on || pulled.rules.*on; });
  take([&](Profile& p) { p.name = pulled.name; });
  take([&](Profile& p) { p.icon = pulled.icon; });
  return back;
}

// The local row stays (with what the pulled row only tightens) and is marked to be pushed over the
// pulled revision, so that the server holds what the lock here holds again.
Result<void> RowMerge::push_back_profile(std::uint64_t r, const Profile& local, const Profile& pulled) {
  const std::string& id = local.id;
  Profile back = pushed_back_row(local, pulled, now_);
  Result<bool> marked;
  {
    auto lock = catalog_.read_lock();
    marked = catalog_.change_profile_if(
        id, ProfileChange::store(std::move(back), PendingMark::Set),
        [&local](const Profile* current, bool) { return current != nullptr && *current == local; });
  }
  if (!marked) {
    warn_quarantined(id, r, marked.error().message);
    withhold_profile(id, r);
    return {};
  }
  if (!*marked) return stored_or_withheld(false, false, id, r);
  warn_profile_loosening_withheld(id, r);
  st_.conflict_rebase.erase(id);
  st_.profiles_pushed_back[id] = r;
  rebased_profiles_[id] = profile_base(vantrel_core::encode::profile(pulled), r);
  return {};
}

Result<void> RowMerge::store_pulled(std::uint64_t r, Profile pulled, const std::optional<Profile>& local,
                                    bool pending_delete) {
  const std::string id = pulled.id;
  auto& rules = pulled.rules;
  if (local)
    rules.blocked_app_icons = vantrel_core::app_icon::merge_carried(
        rules.blocked_app_icons, local->rules.blocked_app_icons, rules.blocked_apps);
  rules.website_icons = vantrel_core::website_icon::merge_carried(
      rules.website_icons,
      local ? local->rules.website_icons : std::vector<vantrel_core::domain::WebsiteIcon>{},
      vantrel_core::website_icon::hosts_named_by(
          {rules.blocked_websites, rules.productive_websites, rules.blocked_websites_exceptions}));
  Result<bool> stored;
  {
    auto lock = catalog_.read_lock();
    stored = catalog_.change_profile_if(
        id, ProfileChange::store(std::move(pulled), PendingMark::Clear),
        [&local, pending_delete](const Profile* current, bool pending) {
          const bool same = current == nullptr ? !local.has_value() : (local && *current == *local);
          return same && (!pending || pending_delete);
        });
  }
  if (!stored) {
    warn_quarantined(id, r, stored.error().message);
    if (pending_delete) {
      st_.remote.erase(id);
      st_.profile_bases.erase(id);
    }
    withhold_profile(id, r);
    return {};
  }
  if (*stored) st_.profiles_pushed_back.erase(id);
  return stored_or_withheld(*stored, false, id, r);
}

Result<RowMerge::Rebase> RowMerge::rebase_dirty_profile(std::uint64_t r, const std::optional<Profile>& local,
                                                        const Profile& pulled) {
  const std::string& id = pulled.id;
  auto outcome = [&]() -> Result<Rebase> {
    if (!local) return Rebase::NoBase;
    if (const auto* own = own_profile_write(id, r)) {
      adopt_own_profile_write(id, r, *own);
      return Rebase::OwnWrite;
    }
    auto entry = st_.profile_bases.find(id);
    if (entry == st_.profile_bases.end()) {
      warn_no_base("profile", id, r);
      return Rebase::NoBase;
    }
    if (entry->second.revision >= r) return Rebase::AlreadyUnder;
    auto base = decode_profile_base(entry->second);
    if (!base) {
      warn_no_base("profile", id, r);
      return Rebase::NoBase;
    }
    Merge<Profile> m = merge_profile(*base, *local, pulled, now_);
    switch (judge_pulled_change(*local, m.value, now_, spent_)) {
      case PulledChange::Allowed:
        break;
      case PulledChange::Paid:
        warn_paid_loosening_taken(id, r, *m.value.lock_payment);
        if (spent_ != nullptr) spent_->note(*m.value.lock_payment, now_);
        break;
      default:
        // The pending edit stays whole and goes over the pulled revision.
        warn_profile_loosening_withheld(id, r);
        st_.profiles_pushed_back[id] = r;
        rebased_profiles_[id] = profile_base(vantrel_core::encode::profile(pulled), r);
        return Rebase::Rebased;
    }
    st_.profiles_pushed_back.erase(id);
    warn_about_losses("profile", id, r, m.tally.conflicts, m.refused);
    const bool keeps = !m.tally.kept_local.empty();
    Result<bool> stored;
    {
      auto lock = catalog_.read_lock();
      stored = catalog_.change_profile_if(
          id, ProfileChange::store(std::move(m.value), keeps ? PendingMark::Set : PendingMark::Clear),
          [&local](const Profile* current, bool) { return current != nullptr && *current == *local; });
    }
    if (!stored) {
      warn_quarantined(id, r, stored.error().message);
      return Rebase::Quarantined;
    }
    if (!*stored) return Rebase::LandedMeanwhile;
    if (keeps) {
      VLOG_INFO(kTarget,
                "cloud_sync: rebased a pending edit onto the newer server row \u2014 pushing only this "
                "device's changes",
                {"profile_id", id}, {"revision", r}, {"kept", units_text(m.tally.kept_local)});
      rebased_profiles_[id] = profile_base(vantrel_core::encode::profile(pulled), r);
      return Rebase::Rebased;
    }
    VLOG_INFO(
        kTarget,
        "cloud_sync: rebased a pending edit \u2014 nothing of it is left to push; the row is the server's",
        {"profile_id", id}, {"revision", r});
    return Rebase::Settled;
  }();
  if (!outcome) return outcome;
  switch (*outcome) {
    case Rebase::Rebased:
    case Rebase::Settled:
      changed_ = true;
      break;
    case Rebase::AlreadyUnder:
      VLOG_DEBUG(kTarget,
                 "cloud_sync: pulled revision already underlies the pending edit \u2014 nothing to merge",
                 {"profile_id", id}, {"revision", r});
      break;
    case Rebase::LandedMeanwhile:
    case Rebase::Quarantined:
      withhold_profile(id, r);
      break;
    case Rebase::NoBase:
      VLOG_DEBUG(kTarget, "cloud_sync: skip pull upsert (local edits pending push; no base to merge against)",
                 {"profile_id", id});
      rewind(r);
      break;
    case Rebase::OwnWrite:
    case Rebase::Withdrawn:
      break;
  }
  return outcome;
}

Result<void> RowMerge::profile_delete(std::uint64_t r, const std::string& id) {
  const bool known = st_.remote.contains(id);
  std::optional<Profile> local;
  bool pending = false;
  {
    auto lock = catalog_.read_lock();
    local = catalog_.get_profile(id);
    pending = catalog_.is_local_dirty(id);
  }
  if (!known && pending && local) {
    VLOG_INFO(
        kTarget,
        "cloud_sync: keeping a profile re-created here under a deleted id \u2014 the pulled delete names its "
        "previous life",
        {"profile_id", id}, {"revision", r});
    kept_profiles_.insert(id);
    return {};
  }
  // A lock on this device is never ended by another device's delete, as a held list is not: the
  // local row is pushed back over the delete, so the server holds the locked profile again.
  bool restricted = false;
  Result<bool> deleted;
  {
    auto lock = catalog_.read_lock();
    deleted =
        catalog_.change_profile_if(id, ProfileChange::remove(), [&](const Profile* current, bool is_pending) {
          if (current != nullptr && restricted_here(*current, now_)) {
            restricted = true;
            return false;
          }
          return !(is_pending && !known && current != nullptr);
        });
  }
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  if (restricted && !local) {
    warn_profile_delete_withheld(id, r);
    withhold_profile(id, r);
    return {};
  }
  if (restricted) {
    Result<bool> marked;
    {
      auto lock = catalog_.read_lock();
      marked = catalog_.change_profile_if(
          id, ProfileChange::store(*local, PendingMark::Set),
          [&local](const Profile* current, bool) { return current != nullptr && *current == *local; });
    }
    if (!marked) return std::unexpected(std::move(marked.error()));
    warn_profile_delete_withheld(id, r);
    if (*marked) {
      deletes_pushed_back_.insert(id);
      st_.conflict_rebase.erase(id);
    } else {
      withhold_profile(id, r);
    }
    return {};
  }
  if (*deleted)
    changed_ = true;
  else
    kept_profiles_.insert(id);
  return {};
}

// ---- Block lists

Result<void> RowMerge::list_upsert(std::uint64_t r, BlockList pulled) {
  const std::string id = pulled.id;
  bool present = false;
  {
    auto lock = catalog_.read_lock();
    present = catalog_.has_block_list(id);
  }
  if (!present && st_.remote_block_lists.contains(id)) {
    pending_list_deletes_.insert_or_assign(id, std::make_pair(r, std::move(pulled)));
    return {};
  }
  const ListHold hold = holds_.of(catalog_, id);
  bool pending = false;
  std::optional<BlockList> local;
  {
    auto lock = catalog_.read_lock();
    pending = catalog_.is_local_block_list_dirty(id);
    local = catalog_.get_block_list(id);
  }
  if (pending) {
    auto outcome = rebase_dirty_block_list(r, pulled, hold);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return {};
  }
  if (!hold.free() && local && hold_refuses(hold, &*local, pulled))
    return keep_held_block_list(r, *local, pulled, hold);
  // The list as this device holds it already (its own push coming back): nothing to store.
  if (local && *local == pulled) {
    VLOG_DEBUG(kTarget, "cloud_sync: skip pull block list upsert (equal to the stored list)",
               {"block_list_id", id}, {"revision", r});
    return {};
  }
  Result<bool> stored;
  {
    auto lock = catalog_.read_lock();
    stored = catalog_.change_block_list_if(id, BlockListChange::store(std::move(pulled), PendingMark::Keep),
                                           [](const BlockList*, bool is_pending) { return !is_pending; });
  }
  if (!stored) return std::unexpected(std::move(stored.error()));
  return stored_or_withheld(*stored, true, id, r);
}

Result<void> RowMerge::keep_held_block_list(std::uint64_t r, const BlockList& local, const BlockList& pulled,
                                            ListHold hold) {
  std::optional<BlockList> held = hold_block_list(hold, pulled, local, pulled);
  const bool cut = !held.has_value();
  const BlockList kept = held ? std::move(*held) : local;
  const bool this_device_only = !hold.no_removals || hold.no_additions || cut;
  if (kept == local && this_device_only) {
    warn_held_block_list(local.id, r, HeldReason::HeldHere);
    return {};
  }
  Result<bool> stored;
  {
    auto lock = catalog_.read_lock();
    stored = catalog_.change_block_list_if(
        local.id, BlockListChange::store(kept, this_device_only ? PendingMark::Keep : PendingMark::Set),
        [&local](const BlockList* current, bool pending) {
          return current != nullptr && *current == local && !pending;
        });
  }
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) {
    withhold_list(local.id, r);
    return {};
  }
  if (this_device_only) {
    warn_held_block_list(local.id, r, HeldReason::HeldHere);
  } else {
    warn_held_block_list(local.id, r, HeldReason::HeldPushedBack);
    rebased_lists_[local.id] = block_list_base(vantrel_core::encode::block_list(pulled), r);
  }
  if (kept != local) changed_ = true;
  return {};
}

Result<RowMerge::Rebase> RowMerge::rebase_dirty_block_list(std::uint64_t r, const BlockList& pulled,
                                                           ListHold hold) {
  const std::string& id = pulled.id;
  auto outcome = [&]() -> Result<Rebase> {
    std::optional<BlockList> local;
    {
      auto lock = catalog_.read_lock();
      local = catalog_.get_block_list(id);
    }
    if (!local) {
      warn_no_base("block_list", id, r);
      return Rebase::NoBase;
    }
    if (const auto* own = own_list_write(id, r)) {
      adopt_own_list_write(id, r, *own);
      return Rebase::OwnWrite;
    }
    auto entry = st_.block_list_bases.find(id);
    if (entry == st_.block_list_bases.end()) {
      warn_no_base("block_list", id, r);
      return Rebase::NoBase;
    }
    if (entry->second.revision >= r) return Rebase::AlreadyUnder;
    auto base = decode_block_list_base(entry->second);
    if (!base) {
      warn_no_base("block_list", id, r);
      return Rebase::NoBase;
    }
    auto merged = merge_held_block_list(*base, *local, pulled, hold);
    auto is_local = [&local](const BlockList* current, bool) {
      return current != nullptr && *current == *local;
    };
    if (!merged) {
      Result<bool> cleared;
      {
        auto lock = catalog_.read_lock();
        cleared = catalog_.change_block_list_if(id, BlockListChange::clear_pending(), is_local);
      }
      if (!cleared) return std::unexpected(std::move(cleared.error()));
      if (!*cleared) return Rebase::LandedMeanwhile;
      warn_held_block_list(id, r, HeldReason::EditWithdrawnHeld);
      return Rebase::Withdrawn;
    }
    Merge<BlockList>& m = merged->merge;
    warn_about_losses("block_list", id, r, m.tally.conflicts, m.refused);
    if (merged->hold_cut) warn_held_block_list(id, r, HeldReason::RebasedUnderHold);
    const bool keeps = !m.tally.kept_local.empty();
    const std::string kept_text = units_text(m.tally.kept_local);
    Result<bool> stored;
    {
      auto lock = catalog_.read_lock();
      stored = catalog_.change_block_list_if(
          id, BlockListChange::store(std::move(m.value), keeps ? PendingMark::Keep : PendingMark::Clear),
          is_local);
    }
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return Rebase::LandedMeanwhile;
    if (!keeps) return Rebase::Settled;
    VLOG_INFO(kTarget, "cloud_sync: rebased a pending block-list edit onto the newer server list",
              {"block_list_id", id}, {"revision", r}, {"kept", kept_text});
    rebased_lists_[id] = block_list_base(vantrel_core::encode::block_list(pulled), r);
    return Rebase::Rebased;
  }();
  if (!outcome) return outcome;
  switch (*outcome) {
    case Rebase::Rebased:
    case Rebase::Settled:
      changed_ = true;
      break;
    case Rebase::LandedMeanwhile:
    case Rebase::NoBase:
      VLOG_DEBUG(
          kTarget,
          "cloud_sync: skip pull block list upsert (local edits pending push; no base to merge against)",
          {"block_list_id", id});
      rewind(r);
      break;
    default:
      break;
  }
  return outcome;
}

Result<void> RowMerge::list_delete(std::uint64_t r, const std::string& id) {
  const ListHold hold = holds_.of(catalog_, id);
  if (!hold.free()) {
    Result<bool> cleared;
    {
      auto lock = catalog_.read_lock();
      cleared =
          catalog_.change_block_list_if(id, BlockListChange::clear_pending(),
                                        [](const BlockList* current, bool) { return current != nullptr; });
    }
    if (!cleared) return std::unexpected(std::move(cleared.error()));
    if (*cleared) {
      warn_held_block_list(id, r, HeldReason::HeldDeleteRefused);
      kept_lists_.insert(id);
      return {};
    }
  }
  Result<bool> deleted;
  {
    auto lock = catalog_.read_lock();
    deleted = catalog_.change_block_list_if(id, BlockListChange::remove(),
                                            [](const BlockList*, bool) { return true; });
  }
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  changed_ = true;
  return {};
}

// A row this build cannot read leaves the local row and its synced record as they are, and the rest
// of the answer applies. The pull moves past it: the checkpoint names it (apply_pull_into) until a
// readable copy replaces it, so it is not pulled again, with every row after it, at every round.
Result<void> RowMerge::unreadable_row(std::uint64_t r, const PulledUnreadable& row) {
  ++unreadable_;
  warn_unreadable_row(row.row_kind, row.id, r, row.reason);
  if (row.row_kind == "block_list")
    withheld_lists_.insert(row.id);
  else
    withheld_profiles_.insert(row.id);
  return {};
}

ListHold RowMerge::introduced(const std::string& list_id) const {
  ListHold out;
  for (const auto& [base, pulled] : restricted_pulled_) {
    const ListHold h = list_hold_introduced(base ? &*base : nullptr, pulled, list_id, now_);
    out.no_removals = out.no_removals || h.no_removals;
    out.no_additions = out.no_additions || h.no_additions;
  }
  return out;
}

Result<void> RowMerge::list_stages(const std::set<std::string>& deleted_lists) {
  bool post_changed = false;
  {
    auto lock = catalog_.read_lock();
    // 1. Pending list deletes that pulled rows met.
    for (const auto& [id, entry] : pending_list_deletes_) {
      const auto& [r, pulled] = entry;
      if (!restricted_pulled_.empty() && !introduced(id).free() && !catalog_.has_block_list(id)) {
        auto stored =
            catalog_.change_block_list_if(id, BlockListChange::store(pulled, PendingMark::Clear),
                                          [](const BlockList* current, bool) { return current == nullptr; });
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (*stored) {
          st_.conflict_rebase_block_lists.erase(id);
          warn_list_write_withdrawn(id, r, WithdrawnReason::DeleteRestored);
          post_changed = true;
        } else {
          rewind(r);
        }
        continue;
      }
      VLOG_DEBUG(kTarget, "cloud_sync: skip pull block list upsert (pending local delete not pushed yet)",
                 {"block_list_id", id});
      rewind(r);
    }
    if (!restricted_pulled_.empty()) {
      // 2. Pending list deletes the pull did not touch.
      std::vector<std::pair<std::string, std::uint64_t>> untouched;
      for (const auto& [id, meta] : st_.remote_block_lists) {
        if (pending_list_deletes_.contains(id) || deleted_lists.contains(id) || catalog_.has_block_list(id))
          continue;
        untouched.emplace_back(id, meta.server_revision);
      }
      std::sort(untouched.begin(), untouched.end());
      for (const auto& [id, revision] : untouched) {
        if (introduced(id).free()) continue;
        std::optional<BlockList> base;
        if (auto b = st_.block_list_bases.find(id);
            b != st_.block_list_bases.end() && b->second.revision == revision)
          base = decode_block_list_base(b->second);
        if (base) {
          auto stored = catalog_.change_block_list_if(
              id, BlockListChange::store(*base, PendingMark::Keep),
              [](const BlockList* current, bool) { return current == nullptr; });
          if (!stored) return std::unexpected(std::move(stored.error()));
          if (*stored) {
            warn_list_write_withdrawn(id, revision, WithdrawnReason::DeleteRestoredFromBase);
            post_changed = true;
            st_.conflict_rebase_block_lists.erase(id);
          }
          continue;
        }
        st_.remote_block_lists.erase(id);
        st_.block_list_bases.erase(id);
        rewind(revision);
        warn_list_write_withdrawn(id, revision, WithdrawnReason::DeleteRefetched);
        st_.conflict_rebase_block_lists.erase(id);
      }
      // 3. Pending list edits a new restriction refuses.
      for (const auto& id : catalog_.list_block_list_ids_sorted()) {
        if (!catalog_.is_local_block_list_dirty(id) || rebased_lists_.contains(id)) continue;
        const ListHold hold = introduced(id);
        if (hold.free()) continue;
        auto meta = st_.remote_block_lists.find(id);
        auto local = catalog_.get_block_list(id);
        if (meta == st_.remote_block_lists.end() || !local) continue;
        const std::uint64_t revision = meta->second.server_revision;
        std::optional<BlockList> base;
        if (auto b = st_.block_list_bases.find(id);
            b != st_.block_list_bases.end() && b->second.revision == revision)
          base = decode_block_list_base(b->second);
        auto is_local = [&local](const BlockList* current, bool) {
          return current != nullptr && *current == *local;
        };
        if (base) {
          if (!hold_refuses(hold, &*base, *local)) continue;
          std::optional<BlockList> held = hold_block_list(hold, *local, *base, *base);
          const BlockList kept = held ? std::move(*held) : *base;
          const bool same = kept == *base;
          auto stored = catalog_.change_block_list_if(
              id, BlockListChange::store(kept, same ? PendingMark::Clear : PendingMark::Keep), is_local);
          if (!stored) return std::unexpected(std::move(stored.error()));
          if (*stored) {
            if (same) {
              st_.conflict_rebase_block_lists.erase(id);
              warn_list_write_withdrawn(id, revision, WithdrawnReason::EditRefused);
            } else {
              warn_list_write_withdrawn(id, revision, WithdrawnReason::EditClamped);
            }
            post_changed = true;
          }
          continue;
        }
        auto cleared = catalog_.change_block_list_if(id, BlockListChange::clear_pending(), is_local);
        if (!cleared) return std::unexpected(std::move(cleared.error()));
        if (*cleared) {
          st_.conflict_rebase_block_lists.erase(id);
          rewind(revision);
          warn_list_write_withdrawn(id, revision, WithdrawnReason::EditNotPushed);
        }
      }
    }
  }
  if (post_changed) changed_ = true;
  return {};
}

Result<MergeOutcome> RowMerge::run(std::vector<PulledRow> rows, const pb::PullChangesResponse& answer) {
  answer_ = &answer;
  for (auto& row : rows)
    if (auto* p = std::get_if<PulledProfile>(&row.event); p && p->pulled_hash)
      pulled_hashes_.emplace(std::make_pair(p->profile.id, row.revision), std::move(*p->pulled_hash));
  for (auto& row : rows) {
    Result<void> handled = std::visit(
        [&](auto& e) -> Result<void> {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, PulledProfile>)
            return profile_upsert(row.revision, std::move(e.profile));
          else if constexpr (std::is_same_v<E, PulledProfileDelete>)
            return profile_delete(row.revision, e.id);
          else if constexpr (std::is_same_v<E, PulledList>)
            return list_upsert(row.revision, std::move(e.list));
          else if constexpr (std::is_same_v<E, PulledListDelete>)
            return list_delete(row.revision, e.id);
          else
            return unreadable_row(row.revision, e);
        },
        row.event);
    if (!handled) return std::unexpected(std::move(handled.error()));
  }

  MergeOutcome outcome;
  outcome.rebased = rebased_profiles_.size() + rebased_lists_.size();

  // Profile rows.
  for (const auto& u : answer.upserts()) {
    if (!u.has_profile()) continue;  // unreadable: quarantined above
    const std::string& id = u.profile().id();
    const std::uint64_t rev = u.revision();
    if (auto it = rebased_profiles_.find(id); it != rebased_profiles_.end()) {
      st_.remote[id] = state::RemoteProfileMeta{std::nullopt, rev};
      st_.profile_bases[id] = std::move(it->second);
      rebased_profiles_.erase(it);
      continue;
    }
    if (auto it = kept_on_here_.find(id); it != kept_on_here_.end()) {
      st_.remote[id] = state::RemoteProfileMeta{std::nullopt, rev};
      st_.profile_bases[id] = std::move(it->second);
      kept_on_here_.erase(it);
      continue;
    }
    if (withheld_profiles_.contains(id)) continue;
    std::optional<Profile> local;
    {
      auto lock = catalog_.read_lock();
      if (catalog_.is_local_dirty(id)) continue;
      local = catalog_.get_profile(id);
    }
    if (!local) {
      st_.remote[id] = state::RemoteProfileMeta{std::nullopt, rev};
      continue;
    }
    const pb::Profile form = vantrel_core::encode::profile(*local);
    st_.profile_bases[id] = profile_base(form, rev);
    st_.unanswered_profile_writes.erase(id);
    st_.remote[id] = state::RemoteProfileMeta{content_hash(form), rev};
  }
  // Profile deletes.
  for (const auto& d : answer.deletes()) {
    const std::string& id = d.profile_id();
    if (deletes_pushed_back_.contains(id)) {
      st_.remote[id] = state::RemoteProfileMeta{std::nullopt, d.revision()};
      st_.profile_bases.erase(id);
      st_.unanswered_profile_writes.erase(id);
      continue;
    }
    if (kept_profiles_.contains(id) || withheld_profiles_.contains(id)) continue;
    st_.remote.erase(id);
    st_.profiles_pushed_back.erase(id);
    st_.profile_bases.erase(id);
    st_.served_breaks.erase(id);
    st_.unanswered_profile_writes.erase(id);
  }

  // Block lists.
  std::set<std::string> deleted_lists;
  for (const auto& d : answer.block_list_deletes()) deleted_lists.insert(d.block_list_id());
  if (auto staged = list_stages(deleted_lists); !staged) return std::unexpected(std::move(staged.error()));
  for (const auto& u : answer.block_list_upserts()) {
    if (!u.has_block_list()) continue;  // unreadable: quarantined above
    const std::string& id = u.block_list().id();
    const std::uint64_t rev = u.revision();
    if (auto it = rebased_lists_.find(id); it != rebased_lists_.end()) {
      st_.remote_block_lists[id] = state::RemoteProfileMeta{std::nullopt, rev};
      if (it->second)
        st_.block_list_bases[id] = std::move(*it->second);
      else
        st_.block_list_bases.erase(id);
      rebased_lists_.erase(it);
      continue;
    }
    if (withheld_lists_.contains(id)) continue;
    {
      auto lock = catalog_.read_lock();
      if (catalog_.is_local_block_list_dirty(id)) continue;
    }
    if (auto base = block_list_base(u.block_list(), rev))
      st_.block_list_bases[id] = std::move(*base);
    else
      st_.block_list_bases.erase(id);
    st_.unanswered_block_list_writes.erase(id);
    st_.remote_block_lists[id] = state::RemoteProfileMeta{std::nullopt, rev};
  }
  for (const auto& d : answer.block_list_deletes()) {
    const std::string& id = d.block_list_id();
    if (kept_lists_.contains(id)) {
      st_.remote_block_lists[id] = state::RemoteProfileMeta{std::nullopt, d.revision()};
      st_.block_list_bases.erase(id);
      continue;
    }
    st_.remote_block_lists.erase(id);
    st_.block_list_bases.erase(id);
    st_.unanswered_block_list_writes.erase(id);
  }

  // The pull checkpoint.
  std::uint64_t max = 0;
  for (const auto& u : answer.upserts()) max = std::max(max, u.revision());
  for (const auto& d : answer.deletes()) max = std::max(max, d.revision());
  for (const auto& u : answer.block_list_upserts()) max = std::max(max, u.revision());
  for (const auto& d : answer.block_list_deletes()) max = std::max(max, d.revision());
  if (rewind_to_)
    st_.last_pull_head_revision = *rewind_to_ == 0 ? 0 : *rewind_to_ - 1;
  else if (max != 0)
    st_.last_pull_head_revision = max;
  else
    st_.last_pull_head_revision = answer.current_revision();

  outcome.withheld = withheld_profiles_.size() + withheld_lists_.size();
  outcome.kept = kept_profiles_.size() + kept_lists_.size();
  outcome.unreadable = unreadable_;
  outcome.rewound = rewind_to_.has_value();
  return outcome;
}

}  // namespace

Result<MergeOutcome> merge_pulled_rows(SyncCatalog& catalog, state::SyncState& state,
                                       std::vector<PulledRow> rows, const pb::PullChangesResponse& answer,
                                       bool& catalog_changed, std::uint64_t now, SpentTurnOffs* spent) {
  RowMerge merge(catalog, state, catalog_changed, now, spent);
  return merge.run(std::move(rows), answer);
}

}  // namespace vantrel_sync::engine
