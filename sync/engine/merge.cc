#include "sync/engine/merge.h"

#include <algorithm>
#include <bit>
#include <map>
#include <set>
#include <unordered_set>

#include "core/app_icon.h"
#include "core/locks/emergency.h"
#include "core/locks/lock_breaks.h"
#include "core/locks/lock_policy.h"
#include "core/website_icon.h"

namespace vantrel_sync::engine {

namespace {

namespace domain = vantrel_core::domain;
namespace lp = vantrel_core::lock_policy;
using domain::LockType;

// A set of texts viewed in place, for the merges of long lists: open addressing over one table of
// indices into the inserted values, so building it costs no allocation per entry.
class StringSet {
 public:
  void reserve(std::size_t n) {
    if (n * 2 > slots_.size()) rehash(std::bit_ceil(std::max<std::size_t>(16, n * 2)));
    values_.reserve(n);
  }
  std::pair<const std::string_view*, bool> insert(std::string_view v) {
    if ((values_.size() + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(16, slots_.size() * 2));
    const auto h = static_cast<std::uint32_t>(std::hash<std::string_view>{}(v));
    for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.index == 0) {
        values_.push_back(v);
        slot = Slot{h, static_cast<std::uint32_t>(values_.size())};
        return {&values_.back(), true};
      }
      if (slot.hash == h && values_[slot.index - 1] == v) return {&values_[slot.index - 1], false};
    }
  }
  bool contains(std::string_view v) const {
    if (slots_.empty()) return false;
    const auto h = static_cast<std::uint32_t>(std::hash<std::string_view>{}(v));
    for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[i];
      if (slot.index == 0) return false;
      if (slot.hash == h && values_[slot.index - 1] == v) return true;
    }
  }
  std::size_t size() const { return values_.size(); }
  auto begin() const { return values_.begin(); }
  auto end() const { return values_.end(); }

 private:
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t index = 0;  // 0: empty; else the index of the value, plus one
  };
  void rehash(std::size_t capacity) {
    std::vector<Slot> next(capacity);
    for (const Slot& slot : slots_) {
      if (slot.index == 0) continue;
      std::size_t i = slot.hash & (capacity - 1);
      while (next[i].index != 0) i = (i + 1) & (capacity - 1);
      next[i] = slot;
    }
    slots_ = std::move(next);
  }
  std::vector<Slot> slots_;
  std::vector<std::string_view> values_;
};

StringSet set_of(const std::vector<std::string>& v) {
  StringSet s;
  s.reserve(v.size() * 2);
  for (const auto& e : v) s.insert(e);
  return s;
}

// The set rule over records compared whole (a few origin records per profile).
template <class T>
std::vector<T> record_set(Tally& tally, std::string_view name, const std::vector<T>& base,
                          const std::vector<T>& local, const std::vector<T>& remote) {
  if (base == local || local == remote) return remote;
  if (remote == base) {
    tally.keep(name);
    return local;
  }
  auto has = [](const std::vector<T>& v, const T& x) { return std::find(v.begin(), v.end(), x) != v.end(); };
  std::vector<T> out;
  for (const auto& e : remote)
    if ((!has(base, e) || has(local, e)) && !has(out, e)) out.push_back(e);
  for (const auto& e : local)
    if (!has(base, e) && !has(out, e)) out.push_back(e);
  if (out != remote) tally.keep(name);
  return out;
}

using Remap = std::unordered_map<std::string, std::string>;

Remap merge_remapping(Tally& tally, const Remap& base, const Remap& local, const Remap& remote) {
  static constexpr std::string_view kName = "rules.dns_remapping";
  if (local == base || local == remote) return remote;
  if (remote == base) {
    tally.keep(kName);
    return local;
  }
  std::set<std::string> keys;
  for (const Remap* m : {&base, &local, &remote})
    for (const auto& [k, _] : *m) keys.insert(k);
  auto value = [](const Remap& m, const std::string& k) -> std::optional<std::string> {
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
  Remap out;
  bool kept = false;
  bool conflicted = false;
  for (const auto& k : keys) {
    const auto b = value(base, k), l = value(local, k), r = value(remote, k);
    std::optional<std::string> v;
    if (l == b || l == r) {
      v = r;
    } else if (r == b) {
      v = l;
      kept = true;
    } else {
      v = r;
      conflicted = true;
    }
    if (v) out.emplace(k, std::move(*v));
  }
  if (kept) tally.keep(kName);
  if (conflicted) tally.conflict(kName);
  return out;
}

struct Commitment {
  std::optional<LockType> lock;
  bool require_partner_approval = false;
  std::vector<std::string> partners;
};
Commitment commitment_of(const Profile& p) {
  return Commitment{p.lock, p.require_partner_approval, p.accountability_partner_user_ids};
}
bool same_commitment(const Commitment& a, const Commitment& b) {
  return same_lock(a.lock, b.lock) && a.require_partner_approval == b.require_partner_approval &&
         a.partners == b.partners;
}

struct Override {
  std::optional<std::uint64_t> disabled_until_unix;
  std::optional<domain::Session> session;
  bool operator==(const Override&) const = default;
};
Override override_of(const Profile& p) {
  return Override{p.disabled_until_unix, p.session};
}

const domain::CodeLock* code_lock(const Profile& p) {
  return p.lock ? std::get_if<domain::CodeLock>(&*p.lock) : nullptr;
}
domain::CodeLock* code_lock(Profile& p) {
  return p.lock ? std::get_if<domain::CodeLock>(&*p.lock) : nullptr;
}
const domain::CodeLockEmergency* emergency_of(const Profile& p) {
  if (!p.lock) return nullptr;
  if (const auto* c = std::get_if<domain::CodeLock>(&*p.lock)) return &c->emergency;
  if (const auto* h = std::get_if<domain::HoldLock>(&*p.lock)) return &h->emergency;
  return nullptr;
}
domain::CodeLockEmergency* emergency_of(Profile& p) {
  return const_cast<domain::CodeLockEmergency*>(emergency_of(static_cast<const Profile&>(p)));
}
int lock_kind(const Profile& p) {
  if (!p.lock) return -1;
  return static_cast<int>(p.lock->index());
}

std::optional<std::uint64_t> nonzero(std::optional<std::uint64_t> v) {
  if (v && *v == 0) return std::nullopt;
  return v;
}

void guard_lock(Merge<Profile>& m, const Profile& base, const Profile& local, const Profile& remote,
                std::uint64_t now) {
  const bool newly = newly_restricted(base, remote, now);
  const bool commitment = override_of(remote) != override_of(base) && lp::commitment_in_force(remote, now);
  if (!newly && !commitment) return;
  const bool paid_disable = newly && !commitment && lp::lock_binds(base.lock) && base.enabled &&
                            !local.enabled && remote.enabled && !lp::lock_lapsed(base.lock, now) &&
                            same_lock(base.lock, local.lock) && same_lock(base.lock, remote.lock);
  Profile candidate = m.value;
  if (paid_disable) {
    candidate.enabled = remote.enabled;
  } else if (!remote.enabled && candidate.enabled) {
    candidate.enabled = false;
  }
  lp::carry_host_state(remote.lock, candidate.lock);
  if (lp::locked_profile_update_allowed_by_refinement(remote, candidate)) return;
  m.value = remote;
  m.tally.kept_local.clear();
  m.refused = true;
  if (paid_disable) {
    m.value.enabled = local.enabled;
    m.tally.kept_local = {"enabled"};
  }
}

// The time a side's temporary disable ended, when that side changed its override and the merge
// dropped that disable.
std::optional<std::uint64_t> disable_as_break(const Profile& side, const Profile& base, const Profile& merged,
                                              std::uint64_t now) {
  if (!side.disabled_until_unix || override_of(side) == override_of(base) ||
      merged.disabled_until_unix == side.disabled_until_unix)
    return std::nullopt;
  return std::min(now, *side.disabled_until_unix);
}

void merge_last_break_end(Merge<Profile>& m, const Profile& base, const Profile& local, const Profile& remote,
                          std::uint64_t now) {
  domain::CodeLock* merged = code_lock(m.value);
  if (merged == nullptr) return;
  std::optional<std::uint64_t> latest = nonzero(merged->breaks.last_break_ended_unix);
  if (const auto* l = code_lock(local)) latest = lp::later_break_end(latest, l->breaks.last_break_ended_unix);
  const auto* r = code_lock(remote);
  if (r != nullptr) latest = lp::later_break_end(latest, r->breaks.last_break_ended_unix);
  latest = lp::later_break_end(latest, disable_as_break(local, base, m.value, now));
  latest = lp::later_break_end(latest, disable_as_break(remote, base, m.value, now));
  latest = nonzero(latest);
  merged->breaks.last_break_ended_unix = latest;
  const std::optional<std::uint64_t> remote_value =
      r ? nonzero(r->breaks.last_break_ended_unix) : std::nullopt;
  if (latest != remote_value) m.tally.keep("lock.breaks.last_break_ended_unix");
}

void merge_emergency(Merge<Profile>& m, const Profile& local, const Profile& remote) {
  const int kind = lock_kind(m.value);
  if (kind != lock_kind(local) || kind != lock_kind(remote)) return;
  domain::CodeLockEmergency* merged = emergency_of(m.value);
  const domain::CodeLockEmergency* l = emergency_of(local);
  const domain::CodeLockEmergency* r = emergency_of(remote);
  if (merged == nullptr || l == nullptr || r == nullptr) return;
  auto [generation, spent] = vantrel_core::emergency::merge_emergency_stock(*l, *r);
  merged->restock_generation = generation;
  merged->spent_ids = std::move(spent);
  if (merged->restock_generation != r->restock_generation || merged->spent_ids != r->spent_ids)
    m.tally.keep("lock.emergency (restock_generation, spent_ids)");
}

}  // namespace

void Tally::keep(std::string_view unit) {
  if (std::find(kept_local.begin(), kept_local.end(), unit) == kept_local.end()) kept_local.push_back(unit);
}

void Tally::conflict(std::string_view unit) {
  if (std::find(conflicts.begin(), conflicts.end(), unit) == conflicts.end()) conflicts.push_back(unit);
}

std::vector<std::string> Tally::string_set(std::string_view name, const std::vector<std::string>& base,
                                           const std::vector<std::string>& local,
                                           const std::vector<std::string>& remote) {
  if (base == local || local == remote) return remote;
  if (remote == base) {
    keep(name);
    return local;
  }
  const StringSet in_base = set_of(base);
  const StringSet in_local = set_of(local);
  StringSet taken;
  taken.reserve((remote.size() + local.size()) * 2);
  std::vector<std::string> out;
  out.reserve(remote.size() + local.size());
  for (const auto& e : remote) {
    if ((!in_base.contains(e) || in_local.contains(e)) && taken.insert(e).second) out.push_back(e);
  }
  for (const auto& e : local) {
    if (!in_base.contains(e) && taken.insert(e).second) out.push_back(e);
  }
  if (out != remote) keep(name);
  return out;
}

bool same_lock(const std::optional<LockType>& a, const std::optional<LockType>& b) {
  return lp::lock_is_same_lock(lp::lock_without_host_state(a), lp::lock_without_host_state(b));
}

bool newly_restricted(const Profile& base, const Profile& profile, std::uint64_t now) {
  if (!lp::profile_restricted(profile, now) || lp::lock_lapsed(profile.lock, now)) return false;
  return !same_lock(base.lock, profile.lock) || (!base.enabled && profile.enabled) ||
         (override_of(profile) != override_of(base) && lp::profile_session_running(profile, now));
}

Merge<Profile> merge_profile(const Profile& base, const Profile& local, const Profile& remote,
                             std::uint64_t now) {
  Merge<Profile> m;
  Tally& t = m.tally;
  Profile& out = m.value;
  out.id = remote.id;

  const Commitment c =
      t.unit_by("commitment (lock, require_partner_approval, accountability_partner_user_ids)",
                commitment_of(base), commitment_of(local), commitment_of(remote), same_commitment);
  out.lock = c.lock;
  out.require_partner_approval = c.require_partner_approval;
  out.accountability_partner_user_ids = c.partners;
  const Override o = t.unit("override (disabled_until_unix, session)", override_of(base), override_of(local),
                            override_of(remote));
  out.disabled_until_unix = o.disabled_until_unix;
  out.session = o.session;
  out.name = t.unit("name", base.name, local.name, remote.name);
  out.enabled = t.unit("enabled", base.enabled, local.enabled, remote.enabled);
  out.priority = t.unit("priority", base.priority, local.priority, remote.priority);

  const auto& B = base.rules;
  const auto& L = local.rules;
  const auto& R = remote.rules;
  auto& O = out.rules;
  O.blocked_apps = t.string_set("rules.blocked_apps", B.blocked_apps, L.blocked_apps, R.blocked_apps);
  O.blocked_app_origins = record_set(t, "rules.blocked_app_origins", B.blocked_app_origins,
                                     L.blocked_app_origins, R.blocked_app_origins);
  const bool pair_is_local =
      O.blocked_apps == L.blocked_apps && O.blocked_app_origins == L.blocked_app_origins;
  const bool pair_is_remote =
      O.blocked_apps == R.blocked_apps && O.blocked_app_origins == R.blocked_app_origins;
  if (!pair_is_local && !pair_is_remote)
    vantrel_core::app_scope::prune_origins(O.blocked_app_origins, O.blocked_apps);
  O.blocked_websites =
      t.string_set("rules.blocked_websites", B.blocked_websites, L.blocked_websites, R.blocked_websites);
  O.internet_blocked =
      t.unit("rules.internet_blocked", B.internet_blocked, L.internet_blocked, R.internet_blocked);
  O.locked_files = t.string_set("rules.locked_files", B.locked_files, L.locked_files, R.locked_files);
  O.dns_remapping = merge_remapping(t, B.dns_remapping, L.dns_remapping, R.dns_remapping);
  O.website_block_list_ids = t.string_set("rules.website_block_list_ids", B.website_block_list_ids,
                                          L.website_block_list_ids, R.website_block_list_ids);
  O.app_block_list_ids = t.string_set("rules.app_block_list_ids", B.app_block_list_ids, L.app_block_list_ids,
                                      R.app_block_list_ids);
  O.dns_blocked_domains = t.string_set("rules.dns_blocked_domains", B.dns_blocked_domains,
                                       L.dns_blocked_domains, R.dns_blocked_domains);
  O.dns_block_list_ids = t.string_set("rules.dns_block_list_ids", B.dns_block_list_ids, L.dns_block_list_ids,
                                      R.dns_block_list_ids);
  O.app_whitelist_mode =
      t.unit("rules.app_whitelist_mode", B.app_whitelist_mode, L.app_whitelist_mode, R.app_whitelist_mode);
  O.search_engine_url_safe = t.unit("rules.search_engine_url_safe", B.search_engine_url_safe,
                                    L.search_engine_url_safe, R.search_engine_url_safe);
  O.block_adult_content = t.unit("rules.block_adult_content", B.block_adult_content, L.block_adult_content,
                                 R.block_adult_content);
  O.productive_websites = t.string_set("rules.productive_websites", B.productive_websites,
                                       L.productive_websites, R.productive_websites);
  O.productive_website_block_list_ids =
      t.string_set("rules.productive_website_block_list_ids", B.productive_website_block_list_ids,
                   L.productive_website_block_list_ids, R.productive_website_block_list_ids);
  O.productive_apps =
      t.string_set("rules.productive_apps", B.productive_apps, L.productive_apps, R.productive_apps);
  O.blocked_services =
      t.string_set("rules.blocked_services", B.blocked_services, L.blocked_services, R.blocked_services);
  O.service_block_list_ids = t.string_set("rules.service_block_list_ids", B.service_block_list_ids,
                                          L.service_block_list_ids, R.service_block_list_ids);
  O.blocked_websites_exceptions =
      t.string_set("rules.blocked_websites_exceptions", B.blocked_websites_exceptions,
                   L.blocked_websites_exceptions, R.blocked_websites_exceptions);
  out.activation_condition = t.unit("activation_condition", base.activation_condition,
                                    local.activation_condition, remote.activation_condition);
  out.sync_device_ids =
      t.unit("sync_device_ids", base.sync_device_ids, local.sync_device_ids, remote.sync_device_ids);
  out.youtube_suggestions_settings_json =
      t.unit("youtube_suggestions_settings_json", base.youtube_suggestions_settings_json,
             local.youtube_suggestions_settings_json, remote.youtube_suggestions_settings_json);
  out.reddit_distraction_settings_json =
      t.unit("reddit_distraction_settings_json", base.reddit_distraction_settings_json,
             local.reddit_distraction_settings_json, remote.reddit_distraction_settings_json);
  out.instagram_distraction_settings_json =
      t.unit("instagram_distraction_settings_json", base.instagram_distraction_settings_json,
             local.instagram_distraction_settings_json, remote.instagram_distraction_settings_json);
  out.youtube_channel_rules_json =
      t.unit("youtube_channel_rules_json", base.youtube_channel_rules_json, local.youtube_channel_rules_json,
             remote.youtube_channel_rules_json);
  out.icon = t.unit("icon", base.icon, local.icon, remote.icon);

  if (!t.kept_local.empty()) guard_lock(m, base, local, remote, now);
  merge_last_break_end(m, base, local, remote, now);
  merge_emergency(m, local, remote);

  // Icons a device carries never enter the tally.
  auto& rules = m.value.rules;
  rules.blocked_app_icons =
      vantrel_core::app_icon::merge_carried(R.blocked_app_icons, L.blocked_app_icons, rules.blocked_apps);
  rules.website_icons = vantrel_core::website_icon::merge_carried(
      R.website_icons, L.website_icons,
      vantrel_core::website_icon::hosts_named_by(
          {rules.blocked_websites, rules.blocked_websites_exceptions, rules.productive_websites}));
  return m;
}

// ---- Block lists

Merge<BlockList> merge_block_list(const BlockList& base, const BlockList& local, const BlockList& remote) {
  Merge<BlockList> m;
  m.value.id = remote.id;
  m.value.name = m.tally.unit("name", base.name, local.name, remote.name);
  m.value.kind = m.tally.unit("kind", base.kind, local.kind, remote.kind);
  m.value.entries = m.tally.string_set("entries", base.entries, local.entries, remote.entries);
  return m;
}

bool hold_refuses(ListHold hold, const BlockList* current, const BlockList& proposed) {
  if (hold.free()) return false;
  if (current != nullptr && current->kind != proposed.kind) return true;
  static const std::vector<std::string> kEmpty;
  const auto& before = current != nullptr ? current->entries : kEmpty;
  const StringSet in_before = set_of(before);
  const StringSet in_after = set_of(proposed.entries);
  const bool nothing_removed =
      std::all_of(before.begin(), before.end(), [&](const std::string& e) { return in_after.contains(e); });
  const bool nothing_added = std::all_of(proposed.entries.begin(), proposed.entries.end(),
                                         [&](const std::string& e) { return in_before.contains(e); });
  if (hold.no_removals && !nothing_removed) return true;
  if (hold.no_additions && !nothing_added) return true;
  return false;
}

std::optional<BlockList> hold_block_list(ListHold hold, const BlockList& merged, const BlockList& held,
                                         const BlockList& pulled) {
  if (hold.free()) return merged;
  if (held.kind != pulled.kind) return std::nullopt;
  const StringSet in_held = set_of(held.entries);
  const StringSet in_pulled = set_of(pulled.entries);
  std::vector<std::string> entries;
  StringSet taken;
  auto take = [&](const std::string& e) {
    if (taken.insert(e).second) entries.push_back(e);
  };
  if (hold.no_removals && hold.no_additions) {
    if (in_held.size() != in_pulled.size() ||
        !std::all_of(in_held.begin(), in_held.end(),
                     [&](std::string_view e) { return in_pulled.contains(e); }))
      return std::nullopt;
    for (const auto& e : pulled.entries) take(e);
  } else if (hold.no_removals) {
    taken.reserve((pulled.entries.size() + merged.entries.size() + held.entries.size()) * 2);
    for (const auto& e : pulled.entries) take(e);
    for (const auto& e : merged.entries) take(e);
    for (const auto& e : held.entries) take(e);
  } else {
    for (const auto& e : merged.entries)
      if (in_held.contains(e) && in_pulled.contains(e)) take(e);
  }
  BlockList out;
  out.id = pulled.id;
  out.kind = held.kind;
  const bool same_as_pulled = entries.size() == pulled.entries.size() &&
                              std::all_of(entries.begin(), entries.end(),
                                          [&](const std::string& e) { return in_pulled.contains(e); });
  if (same_as_pulled) {
    out.entries = pulled.entries;
    out.name = pulled.name == merged.name ? pulled.name : merged.name;
  } else {
    out.entries = std::move(entries);
    out.name = merged.name;
  }
  return out;
}

std::optional<HeldMerge> merge_held_block_list(const BlockList& base, const BlockList& local,
                                               const BlockList& remote, ListHold hold) {
  Merge<BlockList> m = merge_block_list(base, local, remote);
  if (hold.free() || (!hold_refuses(hold, &local, m.value) && !hold_refuses(hold, &remote, m.value)))
    return HeldMerge{std::move(m), false};
  std::optional<BlockList> held = hold_block_list(hold, m.value, local, remote);
  BlockList value;
  if (!held) {
    if (hold_refuses(hold, &local, remote)) return std::nullopt;
    value = remote;
  } else {
    value = std::move(*held);
  }
  HeldMerge out;
  out.hold_cut = true;
  out.merge.tally.conflicts = m.tally.conflicts;
  if (value.name != remote.name) out.merge.tally.keep("name");
  if (value.kind != remote.kind) out.merge.tally.keep("kind");
  if (value.entries != remote.entries) out.merge.tally.keep("entries");
  out.merge.refused = true;
  out.merge.value = std::move(value);
  return out;
}

ListHold list_hold_introduced(const Profile* base, const Profile& profile, std::string_view id,
                              std::uint64_t now) {
  const ListHold h = lp::block_list_hold_of(profile, id, now);
  if (h.free()) return h;
  if (base == nullptr || newly_restricted(*base, profile, now)) return h;
  if (override_of(profile) != override_of(*base) && lp::commitment_in_force(profile, now)) return h;
  const ListHold before = lp::block_list_hold_of(*base, id, now);
  return ListHold{h.no_removals && !before.no_removals, h.no_additions && !before.no_additions};
}

bool delete_refused(const Profile* base, const Profile& profile, std::uint64_t now) {
  const bool restricts = profile.enabled && lp::lock_binds(profile.lock);
  const bool committed = lp::commitment_in_force(profile, now);
  const bool lapsed = lp::lock_lapsed(profile.lock, now);
  const bool override_unchanged = base != nullptr && override_of(*base) == override_of(profile);
  if (restricts && base != nullptr) {
    if (!override_unchanged && committed) return true;
    if (lapsed) return false;
    if (base->enabled) return !same_lock(profile.lock, base->lock);
    return true;
  }
  if (restricts) return lapsed ? committed : true;
  if (base == nullptr) return committed;
  if (override_unchanged) return false;
  return committed;
}

}  // namespace vantrel_sync::engine
