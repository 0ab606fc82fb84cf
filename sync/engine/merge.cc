#include "sync/engine/merge.h"

#include <algorithm>
#include <bit>
#include <map>
#include <optional>
#include <set>

#include "core/app_icon.h"
#include "core/locks/emergency.h"
#include "core/locks/lock_breaks.h"
#include "core/locks/lock_policy.h"
#include "core/locks/paid_edit.h"
#include "core/website_icon.h"
#include "sync/engine/spent_turn_offs.h"

namespace vantrel_sync::engine {

namespace {

namespace domain = vantrel_core::domain;
namespace lp = vantrel_core::lock_policy;
namespace paid_edit = vantrel_core::paid_edit;
using domain::LockType;

std::uint32_t text_hash(std::string_view v) {
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(v));
}

// A set of texts viewed in place, for the merges of long lists: open addressing over one table
// that holds each text's view and hash, so building it costs no allocation per entry. Callers pass
// the hash, so that a list's hashes are computed once and a scan can fetch the slots it will ask
// for ahead of time: on long lists the lookups wait on memory, not on hashing.
class StringSet {
 public:
  void reserve(std::size_t n) {
    if (too_full(n)) rehash(std::bit_ceil(std::max<std::size_t>(16, n + n / 4 + 1)));
  }
  // Whether `v` was new.
  bool insert(std::string_view v, std::uint32_t h) {
    if (too_full(size_ + 1)) rehash(std::max<std::size_t>(16, slots_.size() * 2));
    for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.data == nullptr) {
        slot = Slot{v.data() != nullptr ? v.data() : "", static_cast<std::uint32_t>(v.size()), h};
        ++size_;
        return true;
      }
      if (slot.hash == h && slot.view() == v) return false;
    }
  }
  bool insert(std::string_view v) { return insert(v, text_hash(v)); }
  bool contains(std::string_view v, std::uint32_t h) const {
    if (slots_.empty()) return false;
    for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[i];
      if (slot.data == nullptr) return false;
      if (slot.hash == h && slot.view() == v) return true;
    }
  }
  void prefetch(std::uint32_t h) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
  }
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    const char* data = nullptr;  // null: empty
    std::uint32_t size = 0;
    std::uint32_t hash = 0;
    std::string_view view() const { return {data, size}; }
  };
  // At most four slots in five are taken: a lookup probes a few adjacent slots, and the table of a
  // long list stays small enough to stay in cache.
  bool too_full(std::size_t n) const { return n * 5 > slots_.size() * 4; }
  void rehash(std::size_t capacity) {
    std::vector<Slot> next(capacity);
    for (const Slot& slot : slots_) {
      if (slot.data == nullptr) continue;
      std::size_t i = slot.hash & (capacity - 1);
      while (next[i].data != nullptr) i = (i + 1) & (capacity - 1);
      next[i] = slot;
    }
    slots_ = std::move(next);
  }
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// How far ahead a scan fetches the slots it will look up.
constexpr std::size_t kScanAhead = 16;

// A list with its entries' hashes and its set, each computed on first use, so that one merge
// hashes each list and builds its set once. `List` is a list of entries or a vector of texts.
template <class List>
class IndexedList {
 public:
  explicit IndexedList(const List& entries) : entries_(entries) {}
  const List& entries() const { return entries_; }
  const std::vector<std::uint32_t>& hashes() const {
    if (!hashes_) {
      hashes_.emplace();
      hashes_->reserve(entries_.size());
      for (const auto& e : entries_) hashes_->push_back(text_hash(e));
    }
    return *hashes_;
  }
  const StringSet& set() const {
    if (!set_) {
      const auto& h = hashes();
      set_.emplace();
      set_->reserve(entries_.size());
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (i + kScanAhead < entries_.size()) set_->prefetch(h[i + kScanAhead]);
        set_->insert(entries_[i], h[i]);
      }
    }
    return *set_;
  }
  // Whether no entry is repeated.
  bool distinct() const { return set().size() == entries_.size(); }

  // Calls `f(entry, hash)` for each entry in order; `probes` are the lists whose sets `f` looks the
  // entry up in.
  template <class F>
  void scan(std::initializer_list<const IndexedList*> probes, F f) const {
    const auto& h = hashes();
    std::vector<const StringSet*> sets;
    sets.reserve(probes.size());
    for (const IndexedList* p : probes) sets.push_back(&p->set());
    const std::size_t n = entries_.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kScanAhead < n)
        for (const StringSet* s : sets) s->prefetch(h[i + kScanAhead]);
      f(entries_[i], h[i]);
    }
  }
  // Whether the entry with hash `h` is in this list.
  bool contains(std::string_view e, std::uint32_t h) const { return set().contains(e, h); }

 private:
  const List& entries_;
  mutable std::optional<std::vector<std::uint32_t>> hashes_;
  mutable std::optional<StringSet> set_;
};

// Appends the entries of `from` that `keep` takes and `out` does not hold yet, in order; `taken`
// holds what `out` holds. `probes` are the lists `keep` looks entries up in.
template <class List, class Keep>
void append_new(List& out, StringSet& taken, const IndexedList<List>& from,
                std::initializer_list<const IndexedList<List>*> probes, Keep keep) {
  from.scan(probes, [&](std::string_view e, std::uint32_t h) {
    if (keep(e, h) && taken.insert(e, h)) out.emplace_back(e);
  });
}

// Room for `count` entries of about `bytes` bytes in all.
void reserve_list(std::vector<std::string>& out, std::size_t count, std::size_t) {
  out.reserve(count);
}
void reserve_list(domain::EntryList& out, std::size_t count, std::size_t bytes) {
  out.reserve(count, bytes);
}
std::size_t text_bytes(const std::vector<std::string>&) {
  return 0;
}
std::size_t text_bytes(const domain::EntryList& list) {
  return list.text_size();
}
void trim_list(std::vector<std::string>&) {}
void trim_list(domain::EntryList& list) {
  list.shrink_to_fit();
}

// The set rule over lists of texts, with the lists' sets shared across one merge.
template <class List>
List string_set_rule(Tally& tally, std::string_view name, const IndexedList<List>& base,
                     const IndexedList<List>& local, const IndexedList<List>& remote) {
  const auto& B = base.entries();
  const auto& L = local.entries();
  const auto& R = remote.entries();
  if (B == L || L == R) return R;
  if (R == B) {
    tally.keep(name);
    return L;
  }
  List out;
  reserve_list(out, R.size() + L.size(), text_bytes(R) + text_bytes(L));
  auto from_remote = [&](std::string_view e, std::uint32_t h) {
    return !base.contains(e, h) || local.contains(e, h);
  };
  auto local_addition = [&](std::string_view e, std::uint32_t h) { return !base.contains(e, h); };
  if (remote.distinct() && local.distinct()) {
    // Nothing repeats within a side, and a local addition is taken already exactly when the
    // server holds it too.
    remote.scan({&base, &local}, [&](std::string_view e, std::uint32_t h) {
      if (from_remote(e, h)) out.emplace_back(e);
    });
    local.scan({&base, &remote}, [&](std::string_view e, std::uint32_t h) {
      if (local_addition(e, h) && !remote.contains(e, h)) out.emplace_back(e);
    });
  } else {
    StringSet taken;
    taken.reserve(R.size() + L.size());
    append_new(out, taken, remote, {&base, &local}, from_remote);
    append_new(out, taken, local, {&base}, local_addition);
  }
  trim_list(out);
  if (out != R) tally.keep(name);
  return out;
}

using EntryIndex = IndexedList<domain::EntryList>;

// Whether every entry of `list` is in `in`.
bool all_in(const EntryIndex& list, const EntryIndex& in) {
  const auto& h = list.hashes();
  const auto& v = list.entries();
  const StringSet& set = in.set();
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i + kScanAhead < v.size()) set.prefetch(h[i + kScanAhead]);
    if (!set.contains(v[i], h[i])) return false;
  }
  return true;
}

bool hold_refuses_indexed(ListHold hold, const BlockList* current, const BlockList& proposed,
                          const EntryIndex& before, const EntryIndex& after) {
  if (hold.free()) return false;
  if (current != nullptr && current->kind != proposed.kind) return true;
  if (hold.no_removals && !all_in(before, after)) return true;
  if (hold.no_additions && !all_in(after, before)) return true;
  return false;
}

std::optional<BlockList> hold_block_list_indexed(ListHold hold, const BlockList& merged,
                                                 const BlockList& held, const BlockList& pulled,
                                                 const EntryIndex& in_merged, const EntryIndex& in_held,
                                                 const EntryIndex& in_pulled) {
  if (hold.free()) return merged;
  if (held.kind != pulled.kind) return std::nullopt;
  domain::EntryList entries;
  StringSet taken;
  auto all = [](std::string_view, std::uint32_t) { return true; };
  if (hold.no_removals && hold.no_additions) {
    if (in_held.set().size() != in_pulled.set().size() || !all_in(in_held, in_pulled)) return std::nullopt;
    if (in_pulled.distinct()) {
      entries = pulled.entries;
    } else {
      append_new(entries, taken, in_pulled, {}, all);
    }
  } else if (hold.no_removals) {
    const std::size_t most = pulled.entries.size() + merged.entries.size() + held.entries.size();
    entries.reserve(most, pulled.entries.text_size() + merged.entries.text_size() + held.entries.text_size());
    if (in_pulled.distinct() && in_merged.distinct() && in_held.distinct()) {
      // Each list adds what the lists before it lack.
      entries = pulled.entries;
      in_merged.scan({&in_pulled}, [&](std::string_view e, std::uint32_t h) {
        if (!in_pulled.contains(e, h)) entries.push_back(e);
      });
      in_held.scan({&in_pulled, &in_merged}, [&](std::string_view e, std::uint32_t h) {
        if (!in_pulled.contains(e, h) && !in_merged.contains(e, h)) entries.push_back(e);
      });
    } else {
      taken.reserve(most);
      append_new(entries, taken, in_pulled, {}, all);
      append_new(entries, taken, in_merged, {}, all);
      append_new(entries, taken, in_held, {}, all);
    }
  } else {
    auto kept = [&](std::string_view e, std::uint32_t h) {
      return in_held.contains(e, h) && in_pulled.contains(e, h);
    };
    if (in_merged.distinct()) {
      in_merged.scan({&in_held, &in_pulled}, [&](std::string_view e, std::uint32_t h) {
        if (kept(e, h)) entries.push_back(e);
      });
    } else {
      append_new(entries, taken, in_merged, {&in_held, &in_pulled}, kept);
    }
  }
  BlockList out;
  out.id = pulled.id;
  out.kind = held.kind;
  bool same_as_pulled = entries.size() == pulled.entries.size();
  if (same_as_pulled) {
    const StringSet& set = in_pulled.set();
    same_as_pulled = std::all_of(entries.begin(), entries.end(),
                                 [&](std::string_view e) { return set.contains(e, text_hash(e)); });
  }
  if (same_as_pulled) {
    out.entries = pulled.entries;
    out.name = pulled.name == merged.name ? pulled.name : merged.name;
  } else {
    entries.shrink_to_fit();
    out.entries = std::move(entries);
    out.name = merged.name;
  }
  return out;
}

Merge<BlockList> merge_block_list_indexed(const BlockList& base, const BlockList& local,
                                          const BlockList& remote, const EntryIndex& in_base,
                                          const EntryIndex& in_local, const EntryIndex& in_remote) {
  Merge<BlockList> m;
  m.value.id = remote.id;
  m.value.name = m.tally.unit("name", base.name, local.name, remote.name);
  m.value.kind = m.tally.unit("kind", base.kind, local.kind, remote.kind);
  m.value.entries = string_set_rule(m.tally, "entries", in_base, in_local, in_remote);
  return m;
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
  using Index = IndexedList<std::vector<std::string>>;
  return string_set_rule(*this, name, Index(base), Index(local), Index(remote));
}

domain::EntryList Tally::string_set(std::string_view name, const domain::EntryList& base,
                                    const domain::EntryList& local, const domain::EntryList& remote) {
  return string_set_rule(*this, name, EntryIndex(base), EntryIndex(local), EntryIndex(remote));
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
  // No edit of its own: the later payment travels on (the server's on a tie).
  out.lock_payment = remote.lock_payment;
  if (local.lock_payment &&
      (!remote.lock_payment || local.lock_payment->paid_at_unix > remote.lock_payment->paid_at_unix))
    out.lock_payment = local.lock_payment;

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
  return merge_block_list_indexed(base, local, remote, EntryIndex(base.entries), EntryIndex(local.entries),
                                  EntryIndex(remote.entries));
}

bool hold_refuses(ListHold hold, const BlockList* current, const BlockList& proposed) {
  static const domain::EntryList kEmpty;
  return hold_refuses_indexed(hold, current, proposed,
                              EntryIndex(current != nullptr ? current->entries : kEmpty),
                              EntryIndex(proposed.entries));
}

std::optional<BlockList> hold_block_list(ListHold hold, const BlockList& merged, const BlockList& held,
                                         const BlockList& pulled) {
  return hold_block_list_indexed(hold, merged, held, pulled, EntryIndex(merged.entries),
                                 EntryIndex(held.entries), EntryIndex(pulled.entries));
}

std::optional<HeldMerge> merge_held_block_list(const BlockList& base, const BlockList& local,
                                               const BlockList& remote, ListHold hold) {
  // Each list's set is built at most once for the whole merge.
  const EntryIndex in_base(base.entries), in_local(local.entries), in_remote(remote.entries);
  Merge<BlockList> m = merge_block_list_indexed(base, local, remote, in_base, in_local, in_remote);
  if (hold.free()) return HeldMerge{std::move(m), false};
  const EntryIndex in_merged(m.value.entries);
  if (!hold_refuses_indexed(hold, &local, m.value, in_local, in_merged) &&
      !hold_refuses_indexed(hold, &remote, m.value, in_remote, in_merged))
    return HeldMerge{std::move(m), false};
  std::optional<BlockList> held =
      hold_block_list_indexed(hold, m.value, local, remote, in_merged, in_local, in_remote);
  BlockList value;
  if (!held) {
    if (hold_refuses_indexed(hold, &local, remote, in_local, in_remote)) return std::nullopt;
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

PulledChange judge_pulled_change(const Profile& local, const Profile& pulled, std::uint64_t now,
                                 const SpentTurnOffs* spent) {
  const bool locked_here = (lp::profile_restricted(local, now) && !lp::lock_lapsed(local.lock, now)) ||
                           lp::commitment_in_force(local, now);
  if (!locked_here) return PulledChange::Allowed;
  Profile judged = pulled;
  // Breaks are served on this clock before the row is judged; a session the row still runs (a
  // committed one this device serves is already put back into it) is no loosening.
  judged.disabled_until_unix = local.disabled_until_unix;
  if (lp::profile_session_running(pulled, now) || !lp::profile_session_running(local, now))
    judged.session = local.session;
  lp::carry_host_state(local.lock, judged.lock);
  judged.icon = local.icon;
  auto refused = [&](const Profile& p) {
    return lp::update_refused_by_commitment(local, p, now) ||
           lp::update_refused_by_restriction(local, p, now);
  };
  if (!refused(judged)) return PulledChange::Allowed;
  // A way out paid on another device: the row carries the payment, and it pays here when it was made
  // for this profile and this kind of change (and, a turn-off, not used here already: neither the one
  // the row here carries nor any this computer made or took while its window could count), names the
  // lock this device holds and its window is open on this clock. A committed session is not paid past.
  const bool paid_for_this = pulled.lock_payment &&
                             paid_edit::payment_covers(local, pulled, *pulled.lock_payment) &&
                             !(spent != nullptr && spent->spent(*pulled.lock_payment)) &&
                             paid_edit::payment_names_lock(local, *pulled.lock_payment) &&
                             !lp::update_refused_by_commitment(local, judged, now);
  if (paid_for_this && paid_edit::payment_window_open(*pulled.lock_payment, now)) return PulledChange::Paid;
  // Paid for this lock, but where this clock no longer lets the payment count: the paying device
  // keeps what it paid for, and this one keeps its own row without pushing it over.
  if (paid_for_this && paid_edit::payment_window_closed(*pulled.lock_payment, now))
    return PulledChange::PaidTooLate;
  // Nothing that pays here (a switch-off included): the locked row goes back over it, once.
  return PulledChange::Loosens;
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
