#include "sync/engine/push_writes.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "core/proto_form.h"
#include "shared/types/messages/block_list_body.h"
#include "shared/types/telemetry/telemetry.h"
#include "sync/engine/digests.h"

namespace vantrel_sync::engine {

namespace {

namespace telemetry = vantrel_types::telemetry;
namespace body = vantrel_types::block_list_body;

pb::ProfileWrite profile_delete(const std::string& id, std::uint64_t expected) {
  pb::ProfileWrite w;
  w.mutable_delete_()->set_profile_id(id);
  w.mutable_delete_()->set_expected_base_revision(expected);
  return w;
}

pb::ProfileWrite profile_upsert(pb::Profile profile, std::uint64_t expected) {
  pb::ProfileWrite w;
  *w.mutable_upsert()->mutable_profile() = std::move(profile);
  w.mutable_upsert()->set_expected_base_revision(expected);
  return w;
}

pb::BlockListWrite list_delete(const std::string& id, std::uint64_t expected) {
  pb::BlockListWrite w;
  w.mutable_delete_()->set_block_list_id(id);
  w.mutable_delete_()->set_expected_base_revision(expected);
  return w;
}

pb::BlockListWrite list_upsert(pb::BlockList list, std::uint64_t expected) {
  pb::BlockListWrite w;
  *w.mutable_upsert()->mutable_block_list() = std::move(list);
  w.mutable_upsert()->set_expected_base_revision(expected);
  return w;
}

// Whether the server may hold another version of the row than `remote` records: a write of it was
// sent, its answer never came, and what it carried is not `digest`. Until that is known the row
// cannot be taken as already on the server.
bool unanswered_write_differs(const state::SyncState& st, const std::string& id, const std::string& digest) {
  const auto it = st.unanswered_profile_writes.find(id);
  if (it == st.unanswered_profile_writes.end()) return false;
  for (const auto& w : it->second)
    if (w.landed_as.is_delete || !w.landed_as.payload_hash || *w.landed_as.payload_hash != digest)
      return true;
  return false;
}

StepResult<PushWrites> build_locked(SyncCatalog& catalog, const state::SyncState& st,
                                    const std::set<Digest>* stub_bodies) {
  PushWrites out;
  auto lock = catalog.read_lock();

  // Each profile is encoded and hashed where the catalog holds it; its encoding is kept only when
  // it may be pushed.
  struct Seen {
    std::string id;
    std::string digest;
    std::optional<pb::Profile> form;
  };
  std::vector<Seen> seen;
  std::unordered_set<std::string> local_ids;
  catalog.for_each_profile([&](const Profile& p) {
    local_ids.insert(p.id);
    pb::Profile form = vantrel_core::encode::profile(p);
    std::string digest = content_hash(form);
    const auto entry = st.remote.find(p.id);
    const bool may_push = entry == st.remote.end() || !entry->second.payload_hash ||
                          *entry->second.payload_hash != digest || unanswered_write_differs(st, p.id, digest);
    seen.push_back(Seen{p.id, std::move(digest), may_push ? std::optional(std::move(form)) : std::nullopt});
  });
  std::vector<std::pair<std::string, std::uint64_t>> gone;
  for (const auto& [id, meta] : st.remote)
    if (!local_ids.contains(id)) gone.emplace_back(id, meta.server_revision);
  std::sort(gone.begin(), gone.end());
  for (const auto& [id, rev] : gone) out.profile_writes.push_back(profile_delete(id, rev));

  std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.id < b.id; });
  for (Seen& row : seen) {
    const std::string& digest = row.digest;
    const auto entry = st.remote.find(row.id);
    const bool dirty = catalog.is_local_dirty(row.id);
    if (entry == st.remote.end()) {
      out.profile_writes.push_back(profile_upsert(std::move(*row.form), 0));
      continue;
    }
    const auto& meta = entry->second;
    if (!meta.payload_hash) {
      if (dirty) out.profile_writes.push_back(profile_upsert(std::move(*row.form), meta.server_revision));
      continue;
    }
    if (*meta.payload_hash != digest) {
      out.profile_writes.push_back(profile_upsert(std::move(*row.form), meta.server_revision));
      continue;
    }
    if (!dirty) continue;
    if (unanswered_write_differs(st, row.id, digest)) {
      // The row's own lost write may have landed over what `remote` records: sent again under its
      // ids, the server either applies it or names the write that landed, and the base follows.
      out.profile_writes.push_back(profile_upsert(std::move(*row.form), meta.server_revision));
      continue;
    }
    auto cleared = catalog.change_profile_if(
        row.id, ProfileChange::clear_pending(), [&digest](const Profile* current, bool) {
          return current != nullptr && content_hash(vantrel_core::encode::profile(*current)) == digest;
        });
    if (!cleared) return step_failed(cleared.error().message, kind::kInternal);
    if (*cleared) {
      ++out.settled;
      VLOG_INFO(kTarget,
                "cloud_sync: local row already matches the server copy \u2014 clearing pending flag, nothing "
                "to push",
                {"profile_id", row.id});
    }
  }

  const std::vector<std::string> list_ids = catalog.list_block_list_ids_sorted();
  const std::unordered_set<std::string> local_lists(list_ids.begin(), list_ids.end());
  std::vector<std::pair<std::string, std::uint64_t>> gone_lists;
  for (const auto& [id, meta] : st.remote_block_lists)
    if (!local_lists.contains(id)) gone_lists.emplace_back(id, meta.server_revision);
  std::sort(gone_lists.begin(), gone_lists.end());
  for (const auto& [id, rev] : gone_lists) out.block_list_writes.push_back(list_delete(id, rev));

  const bool stubbing = stub_bodies != nullptr && !stub_bodies->empty();
  for (const auto& id : list_ids) {
    const auto entry = st.remote_block_lists.find(id);
    if (entry != st.remote_block_lists.end() && !catalog.is_local_block_list_dirty(id)) continue;
    auto list = catalog.get_block_list(id);
    if (!list) continue;
    const std::uint64_t base = entry == st.remote_block_lists.end() ? 0 : entry->second.server_revision;
    if (stubbing) {
      const Digest digest = body::hash_texts(list->entries);
      if (stub_bodies->contains(digest)) {
        pb::BlockListWrite w;
        auto* stub = w.mutable_stub();
        stub->set_body_hash(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
        BlockList bare = *list;
        bare.entries.clear();
        *stub->mutable_block_list() = vantrel_core::encode::block_list(bare);
        stub->set_expected_base_revision(base);
        out.stubs.emplace(out.block_list_writes.size(), std::move(*list));
        out.block_list_writes.push_back(std::move(w));
        continue;
      }
    }
    out.block_list_writes.push_back(list_upsert(vantrel_core::encode::block_list(*list), base));
  }
  return out;
}

std::optional<std::string> write_id_text(const std::optional<std::string_view>& id) {
  if (!id || id->empty()) return std::nullopt;
  return std::string(*id);
}

}  // namespace

void PushWrites::record_on(const vantrel_types::logging::SpanHandle& span) const {
  std::uint64_t upserts = 0, deletes = 0, lists = 0, list_deletes = 0;
  for (const auto& w : profile_writes) {
    upserts += w.has_upsert() ? 1 : 0;
    deletes += w.has_delete_() ? 1 : 0;
  }
  for (const auto& w : block_list_writes) {
    list_deletes += w.has_delete_() ? 1 : 0;
    lists += (w.has_upsert() || w.has_stub()) ? 1 : 0;
  }
  span.record({"profiles", upserts});
  span.record({"profile_deletes", deletes});
  span.record({"block_lists", lists});
  span.record({"block_list_deletes", list_deletes});
  span.record({"stubs", static_cast<std::uint64_t>(stubs.size())});
  span.record({"settled", settled});
}

PushWrites::Split PushWrites::split() && {
  Split s;
  s.whole = block_list_writes;
  for (const auto& [pos, list] : stubs) {
    if (pos >= s.whole.size()) continue;
    const std::uint64_t expected = s.whole[pos].stub().expected_base_revision();
    s.whole[pos] = list_upsert(vantrel_core::encode::block_list(list), expected);
    s.stub_positions.insert(pos);
  }
  s.profile_writes = std::move(profile_writes);
  s.block_list_writes = std::move(block_list_writes);
  return s;
}

StepResult<PushWrites> build_push_writes_stubbing(SyncCatalog& catalog, const state::SyncState& state,
                                                  const std::set<Digest>* stub_bodies) {
  WriteBatch batch = WriteBatch::open(catalog);
  auto built = build_locked(catalog, state, stub_bodies);
  if (!built) return built;  // the batch ends as it is dropped; its outcome is not reported
  if (auto failed = batch.end())
    return step_failed("cloud_sync: the catalog could not store its own rows (" + *failed +
                           "); nothing is pushed until it can",
                       kind::kIo);
  return built;
}

StepResult<PushWrites> run_step(const vantrel_types::logging::SpanHandle& span, SyncCatalog& catalog,
                                const state::SyncState& state, const std::set<Digest>& stub_bodies) {
  auto entered = span.enter();
  auto built = build_push_writes_stubbing(catalog, state, stub_bodies.empty() ? nullptr : &stub_bodies);
  if (!built) telemetry::record_failure(span, built.error().kind);
  return built;
}

WriteName name_write(std::vector<state::UnansweredWrite>& list, const std::string& sent_digest,
                     state::LandedAs landed, vantrel_runtime::RandomSource& random) {
  WriteName name;
  if (!list.empty() && list.back().sent_digest == sent_digest) {
    name.fresh = false;
  } else {
    list.push_back(
        state::UnansweredWrite{vantrel_runtime::random_uuid_v4(random), sent_digest, std::move(landed)});
    if (list.size() > kMaxUnansweredWrites)
      list.erase(list.begin(),
                 list.begin() + static_cast<std::ptrdiff_t>(list.size() - kMaxUnansweredWrites));
    name.fresh = true;
  }
  name.write_id = list.back().write_id;
  for (std::size_t i = 0; i + 1 < list.size(); ++i) name.unanswered_write_ids.push_back(list[i].write_id);
  return name;
}

WriteNames name_writes(state::SyncState& st, const std::vector<pb::ProfileWrite>& profile_writes,
                       const std::vector<pb::BlockListWrite>& block_list_writes,
                       vantrel_runtime::RandomSource& random) {
  WriteNames names;
  for (const auto& w : profile_writes) {
    auto id = write_id_text(w.has_upsert() && w.upsert().has_profile()
                                ? std::optional<std::string_view>(w.upsert().profile().id())
                            : w.has_delete_() ? std::optional<std::string_view>(w.delete_().profile_id())
                                              : std::nullopt);
    if (!id) continue;
    std::string digest;
    state::LandedAs landed;
    if (w.has_upsert()) {
      digest = content_hash(w.upsert().profile());
      landed = state::LandedAs::upsert(digest, profile_base_payload(w.upsert().profile()));
    } else {
      digest = "delete";
      landed = state::LandedAs::deleted();
    }
    auto name = name_write(st.unanswered_profile_writes[*id], digest, std::move(landed), random);
    names.minted = names.minted || name.fresh;
    names.profiles[*id] = std::move(name);
  }
  for (const auto& w : block_list_writes) {
    std::optional<std::string> id;
    std::string digest;
    state::LandedAs landed;
    if (w.has_upsert() && w.upsert().has_block_list()) {
      id = write_id_text(w.upsert().block_list().id());
      digest = sha256_hex(encode_deterministic(w.upsert().block_list()));
      landed = state::LandedAs::upsert(std::nullopt, block_list_base_payload(w.upsert().block_list()));
    } else if (w.has_delete_()) {
      id = write_id_text(w.delete_().block_list_id());
      digest = "delete";
      landed = state::LandedAs::deleted();
    } else if (w.has_stub() && w.stub().has_block_list()) {
      id = write_id_text(w.stub().block_list().id());
      digest = sha256_hex(encode_deterministic(w.stub()));
      landed = state::LandedAs::upsert(std::nullopt, std::nullopt);
    }
    if (!id) continue;
    auto name = name_write(st.unanswered_block_list_writes[*id], digest, std::move(landed), random);
    names.minted = names.minted || name.fresh;
    names.block_lists[*id] = std::move(name);
  }
  return names;
}

void fill_write_ids(pb::PushChangesRequest& request, const WriteNames& names) {
  auto add = [](auto* ids, std::uint32_t index, const WriteName& name) {
    auto* w = ids->Add();
    w->set_write_index(index);
    w->set_write_id(name.write_id);
    for (const auto& u : name.unanswered_write_ids) w->add_unanswered_write_ids(u);
  };
  for (int i = 0; i < request.writes_size(); ++i) {
    const auto& w = request.writes(i);
    std::optional<std::string_view> id;
    if (w.has_upsert() && w.upsert().has_profile()) id = w.upsert().profile().id();
    if (w.has_delete_()) id = w.delete_().profile_id();
    if (!id) continue;
    auto it = names.profiles.find(std::string(*id));
    if (it != names.profiles.end())
      add(request.mutable_profile_write_ids(), static_cast<std::uint32_t>(i), it->second);
  }
  for (int i = 0; i < request.block_list_writes_size(); ++i) {
    const auto& w = request.block_list_writes(i);
    std::optional<std::string_view> id;
    if (w.has_upsert() && w.upsert().has_block_list()) id = w.upsert().block_list().id();
    if (w.has_delete_()) id = w.delete_().block_list_id();
    if (w.has_stub() && w.stub().has_block_list()) id = w.stub().block_list().id();
    if (!id) continue;
    auto it = names.block_lists.find(std::string(*id));
    if (it != names.block_lists.end())
      add(request.mutable_block_list_write_ids(), static_cast<std::uint32_t>(i), it->second);
  }
}

namespace {

// What one row adds to a pull answer besides its message: the upsert's tags, lengths and revision.
constexpr std::uint64_t kRowOverhead = 16;

std::uint64_t row_bytes(std::size_t message_bytes) {
  return static_cast<std::uint64_t>(message_bytes) + kRowOverhead;
}

std::string mebibytes(std::uint64_t bytes) {
  const std::uint64_t tenths = (bytes * 10 + 512 * 1024) / (1024 * 1024);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

}  // namespace

std::string HeldBack::message() const {
  const std::size_t n = profiles.size() + block_lists.size();
  std::string names;
  auto add = [&](std::string_view kind, const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      if (!names.empty()) names += ", ";
      names += std::string(kind) + " " + id;
    }
  };
  add("profile", profiles);
  add("block list", block_lists);
  return std::to_string(n) + (n == 1 ? " change was" : " changes were") +
         " not synced: with them the account would hold " + mebibytes(account_bytes) + ", more than the " +
         mebibytes(budget) +
         " an account may hold so that a device can still pull it whole (one pull carries " +
         mebibytes(vantrel_types::message_limits::kPullAnswerBytes) +
         " at most). Make profiles or block lists smaller, or delete some; until then they stay on this "
         "device "
         "only (" +
         names + ")";
}

HeldBack hold_back_past_pull_budget(SyncCatalog& catalog, const state::SyncState& state, PushWrites& writes,
                                    std::size_t budget) {
  HeldBack out;
  out.budget = budget;
  // The writes that may be held back, by row id: the bytes the write brings, the bytes the row keeps
  // in the account when held back.
  struct Candidate {
    bool block_list = false;
    std::size_t index = 0;
    std::string id;
    std::uint64_t pushed = 0;
    std::uint64_t kept = 0;
  };
  std::map<std::string, std::size_t> profile_upserts, list_upserts;
  for (std::size_t i = 0; i < writes.profile_writes.size(); ++i)
    if (writes.profile_writes[i].has_upsert())
      profile_upserts[writes.profile_writes[i].upsert().profile().id()] = i;
  for (std::size_t i = 0; i < writes.block_list_writes.size(); ++i) {
    const auto& w = writes.block_list_writes[i];
    if (w.has_upsert()) list_upserts[w.upsert().block_list().id()] = i;
  }
  if (profile_upserts.empty() && list_upserts.empty()) return out;

  std::vector<Candidate> candidates;
  std::uint64_t total = 0;
  {
    auto lock = catalog.read_lock();
    catalog.for_each_profile([&](const Profile& p) {
      auto it = profile_upserts.find(p.id);
      if (it == profile_upserts.end()) {
        total += row_bytes(vantrel_core::encode::profile(p).ByteSizeLong());
        return;
      }
      const std::uint64_t pushed =
          row_bytes(writes.profile_writes[it->second].upsert().profile().ByteSizeLong());
      std::uint64_t kept = 0;
      if (auto base = state.profile_bases.find(p.id); base != state.profile_bases.end())
        kept = row_bytes(base_payload_size(base->second.payload));
      total += pushed;
      candidates.push_back(Candidate{false, it->second, p.id, pushed, kept});
    });
    for (const auto& list : catalog.list_block_lists_sorted()) {
      auto it = list_upserts.find(list.id);
      if (it == list_upserts.end()) {
        total += row_bytes(vantrel_core::encode::block_list(list).ByteSizeLong());
        continue;
      }
      const std::uint64_t pushed =
          row_bytes(writes.block_list_writes[it->second].upsert().block_list().ByteSizeLong());
      std::uint64_t kept = 0;
      if (auto base = state.block_list_bases.find(list.id); base != state.block_list_bases.end())
        kept = row_bytes(base_payload_size(base->second.payload));
      total += pushed;
      candidates.push_back(Candidate{true, it->second, list.id, pushed, kept});
    }
  }
  out.account_bytes = total;
  if (total <= budget) return out;

  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.pushed - std::min(a.pushed, a.kept) > b.pushed - std::min(b.pushed, b.kept);
  });
  std::set<std::size_t> drop_profiles, drop_lists;
  for (const auto& c : candidates) {
    if (total <= budget || c.pushed <= c.kept) break;
    total -= c.pushed - c.kept;
    (c.block_list ? drop_lists : drop_profiles).insert(c.index);
    (c.block_list ? out.block_lists : out.profiles).push_back(c.id);
  }
  std::sort(out.profiles.begin(), out.profiles.end());
  std::sort(out.block_lists.begin(), out.block_lists.end());

  std::vector<pb::ProfileWrite> profile_writes;
  for (std::size_t i = 0; i < writes.profile_writes.size(); ++i)
    if (!drop_profiles.contains(i)) profile_writes.push_back(std::move(writes.profile_writes[i]));
  writes.profile_writes = std::move(profile_writes);
  std::vector<pb::BlockListWrite> list_writes;
  std::map<std::size_t, BlockList> stubs;
  for (std::size_t i = 0; i < writes.block_list_writes.size(); ++i) {
    if (drop_lists.contains(i)) continue;
    if (auto stub = writes.stubs.find(i); stub != writes.stubs.end())
      stubs.emplace(list_writes.size(), std::move(stub->second));
    list_writes.push_back(std::move(writes.block_list_writes[i]));
  }
  writes.block_list_writes = std::move(list_writes);
  writes.stubs = std::move(stubs);
  return out;
}

}  // namespace vantrel_sync::engine
