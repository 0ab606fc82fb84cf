#include "sync/engine/settle.h"

#include <unordered_set>

#include "core/proto_form.h"
#include "shared/runtime/try.h"
#include "shared/types/telemetry/log.h"
#include "sync/engine/digests.h"

namespace vantrel_sync::engine {

namespace {

using vantrel_runtime::Result;

Result<void> adopt_landed_profile_write(SyncCatalog& catalog, state::SyncState& st,
                                        const pb::ProfileWriteAlreadyApplied& r) {
  const std::string& id = r.profile_id();
  std::vector<state::UnansweredWrite> list;
  if (auto it = st.unanswered_profile_writes.find(id); it != st.unanswered_profile_writes.end()) {
    list = std::move(it->second);
    st.unanswered_profile_writes.erase(it);
  }
  const state::UnansweredWrite* entry = nullptr;
  for (const auto& w : list)
    if (w.write_id == r.write_id()) entry = &w;
  if (entry == nullptr) {
    VLOG_WARN(kTarget,
              "cloud_sync: the server says an earlier write of this profile landed, but this device no "
              "longer holds "
              "it; the row stays pending",
              {"profile_id", id}, {"revision", r.revision()});
    return {};
  }
  if (auto it = st.remote.find(id); it != st.remote.end() && it->second.server_revision >= r.revision()) {
    VLOG_INFO(kTarget,
              "cloud_sync: an earlier write of this profile landed, at a revision this device has already "
              "moved past; "
              "the row stays pending",
              {"profile_id", id}, {"revision", r.revision()});
    return {};
  }
  st.conflict_rebase.erase(id);
  if (entry->landed_as.is_delete) {
    st.remote.erase(id);
    st.profile_bases.erase(id);
  } else {
    st.remote[id] = state::RemoteProfileMeta{entry->landed_as.payload_hash, r.revision()};
    if (entry->landed_as.base_payload)
      st.profile_bases[id] = state::SyncedBase{r.revision(), *entry->landed_as.base_payload};
    else
      st.profile_bases.erase(id);
    auto settled = settle_profile_if_still(catalog, id, entry->landed_as.payload_hash);
    if (!settled) return std::unexpected(std::move(settled.error()));
  }
  VLOG_INFO(kTarget,
            "cloud_sync: a write whose answer was lost had landed; recorded at the revision it landed at",
            {"profile_id", id}, {"revision", r.revision()});
  return {};
}

Result<void> adopt_landed_block_list_write(SyncCatalog& catalog, state::SyncState& st,
                                           const pb::BlockListWriteAlreadyApplied& r) {
  const std::string& id = r.block_list_id();
  std::vector<state::UnansweredWrite> list;
  if (auto it = st.unanswered_block_list_writes.find(id); it != st.unanswered_block_list_writes.end()) {
    list = std::move(it->second);
    st.unanswered_block_list_writes.erase(it);
  }
  const state::UnansweredWrite* entry = nullptr;
  for (const auto& w : list)
    if (w.write_id == r.write_id()) entry = &w;
  if (entry == nullptr) {
    VLOG_WARN(
        kTarget,
        "cloud_sync: the server says an earlier write of this block list landed, but this device no longer "
        "holds it; the list stays pending",
        {"block_list_id", id}, {"revision", r.revision()});
    return {};
  }
  if (auto it = st.remote_block_lists.find(id);
      it != st.remote_block_lists.end() && it->second.server_revision >= r.revision()) {
    VLOG_INFO(
        kTarget,
        "cloud_sync: an earlier write of this block list landed, at a revision this device has already moved "
        "past; the list stays pending",
        {"block_list_id", id}, {"revision", r.revision()});
    return {};
  }
  st.conflict_rebase_block_lists.erase(id);
  if (entry->landed_as.is_delete) {
    st.remote_block_lists.erase(id);
    st.block_list_bases.erase(id);
  } else {
    st.remote_block_lists[id] = state::RemoteProfileMeta{std::nullopt, r.revision()};
    if (entry->landed_as.base_payload)
      st.block_list_bases[id] = state::SyncedBase{r.revision(), *entry->landed_as.base_payload};
    else
      st.block_list_bases.erase(id);
    const std::string sent = entry->sent_digest;
    Result<bool> cleared;
    {
      auto lock = catalog.read_lock();
      cleared = catalog.change_block_list_if(
          id, BlockListChange::clear_pending(), [&sent](const BlockList* current, bool) {
            return current != nullptr && block_list_digest(*current) == sent;
          });
    }
    if (!cleared) return std::unexpected(std::move(cleared.error()));
  }
  VLOG_INFO(kTarget,
            "cloud_sync: a block-list write whose answer was lost had landed; recorded at the revision it "
            "landed at",
            {"block_list_id", id}, {"revision", r.revision()});
  return {};
}

Result<void> settle_profiles(SyncCatalog& catalog, state::SyncState& st,
                             const pb::PushChangesResponse& answer,
                             const std::vector<pb::ProfileWrite>& writes, Settled& settled) {
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const auto& w = writes[i];
    const auto& r = answer.results(static_cast<int>(i));
    if (r.has_success()) {
      const std::string& id = r.success().profile_id();
      if (w.has_delete_()) {
        st.remote.erase(id);
        st.conflict_rebase.erase(id);
        st.profile_bases.erase(id);
        st.unanswered_profile_writes.erase(id);
      } else if (w.has_upsert()) {
        std::optional<std::string> digest;
        if (w.upsert().has_profile()) digest = content_hash(w.upsert().profile());
        st.remote[id] = state::RemoteProfileMeta{digest, r.success().new_revision()};
        st.conflict_rebase.erase(id);
        st.unanswered_profile_writes.erase(id);
        if (w.upsert().has_profile())
          st.profile_bases[id] = profile_base(w.upsert().profile(), r.success().new_revision());
        auto cleared = settle_profile_if_still(catalog, id, digest);
        if (!cleared) return std::unexpected(std::move(cleared.error()));
        if (!*cleared)
          VLOG_INFO(kTarget,
                    "cloud_sync: row changed while its push was in flight \u2014 keeping the newer local "
                    "edit pending",
                    {"profile_id", id}, {"revision", r.success().new_revision()});
      }
    } else if (r.has_already_applied()) {
      VANTREL_TRY_VOID(adopt_landed_profile_write(catalog, st, r.already_applied()));
    } else if (r.has_conflict() && !r.conflict().profile_id().empty()) {
      const auto& c = r.conflict();
      auto known = st.conflict_rebase.find(c.profile_id());
      if (known != st.conflict_rebase.end() && known->second == c.server_revision()) {
        VLOG_ERROR(
            kTarget,
            "cloud_sync: the server keeps REFUSING this profile write at a revision already rebased onto "
            "\u2014 "
            "the local edit is kept and retried, NOT dropped (an older server refuses to re-create a deleted "
            "profile id)",
            {"profile_id", c.profile_id()}, {"server_revision", c.server_revision()},
            {"expected", c.client_expected_revision()});
        continue;
      }
      VLOG_INFO(kTarget, "cloud_sync: push conflict \u2014 rebasing onto server revision and retrying",
                {"profile_id", c.profile_id()}, {"server_revision", c.server_revision()},
                {"expected", c.client_expected_revision()});
      st.conflict_rebase[c.profile_id()] = c.server_revision();
      ++settled.rebased;
      if (c.server_revision() != 0)
        st.remote[c.profile_id()] = state::RemoteProfileMeta{std::nullopt, c.server_revision()};
      else
        st.remote.erase(c.profile_id());
    }
  }
  return {};
}

Result<void> settle_lists(SyncCatalog& catalog, state::SyncState& st, const pb::PushChangesResponse& answer,
                          const std::vector<pb::BlockListWrite>& writes, Settled& settled) {
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const auto& w = writes[i];
    const auto& r = answer.block_list_results(static_cast<int>(i));
    if (r.has_success()) {
      const std::string& id = r.success().block_list_id();
      if (w.has_upsert()) {
        const std::uint64_t rev = r.success().new_revision();
        st.remote_block_lists[id] = state::RemoteProfileMeta{std::nullopt, rev};
        st.conflict_rebase_block_lists.erase(id);
        st.unanswered_block_list_writes.erase(id);
        std::optional<state::SyncedBase> base;
        std::optional<std::string> pushed;
        if (w.upsert().has_block_list()) {
          base = block_list_base(w.upsert().block_list(), rev);
          pushed = sha256_hex(encode_deterministic(w.upsert().block_list()));
        }
        if (base)
          st.block_list_bases[id] = std::move(*base);
        else
          st.block_list_bases.erase(id);
        Result<bool> cleared;
        {
          auto lock = catalog.read_lock();
          cleared = catalog.change_block_list_if(id, BlockListChange::clear_pending(),
                                                 [&pushed](const BlockList* current, bool) {
                                                   if (current == nullptr) return true;
                                                   return pushed && block_list_digest(*current) == *pushed;
                                                 });
        }
        if (!cleared) return std::unexpected(std::move(cleared.error()));
        if (!*cleared)
          VLOG_INFO(
              kTarget,
              "cloud_sync: block list changed while its push was in flight; keeping the newer edit pending",
              {"block_list_id", id});
      } else if (w.has_delete_()) {
        st.remote_block_lists.erase(id);
        st.conflict_rebase_block_lists.erase(id);
        st.block_list_bases.erase(id);
        st.unanswered_block_list_writes.erase(id);
      }
    } else if (r.has_body_required()) {
      VLOG_WARN(kTarget,
                "cloud_sync: the server wants this block list whole; it stays pending until it lands",
                {"block_list_id", r.body_required().block_list_id()});
    } else if (r.has_already_applied()) {
      VANTREL_TRY_VOID(adopt_landed_block_list_write(catalog, st, r.already_applied()));
    } else if (r.has_conflict() && !r.conflict().block_list_id().empty()) {
      const auto& c = r.conflict();
      const std::string& id = c.block_list_id();
      if (w.has_delete_() && c.server_revision() != 0 &&
          c.server_revision() == c.client_expected_revision()) {
        VLOG_INFO(kTarget,
                  "cloud_sync: block list delete refused at its own revision \u2014 the server already "
                  "deleted it; settled",
                  {"block_list_id", id}, {"server_revision", c.server_revision()});
        st.remote_block_lists.erase(id);
        st.conflict_rebase_block_lists.erase(id);
        st.block_list_bases.erase(id);
        continue;
      }
      auto known = st.conflict_rebase_block_lists.find(id);
      if (known != st.conflict_rebase_block_lists.end() && known->second == c.server_revision()) {
        // The edit may strengthen a list a lock holds: it stays pending and goes again each round.
        VLOG_WARN(
            kTarget,
            "cloud_sync: the server keeps REFUSING this block-list write at a revision already rebased onto "
            "\u2014 the local edit is kept and retried, NOT dropped",
            {"block_list_id", id}, {"server_revision", c.server_revision()},
            {"expected", c.client_expected_revision()});
        continue;
      }
      VLOG_INFO(kTarget,
                "cloud_sync: block list push conflict \u2014 rebasing onto server revision and retrying",
                {"block_list_id", id}, {"server_revision", c.server_revision()},
                {"expected", c.client_expected_revision()});
      st.conflict_rebase_block_lists[id] = c.server_revision();
      ++settled.rebased;
      if (c.server_revision() != 0)
        st.remote_block_lists[id] = state::RemoteProfileMeta{std::nullopt, c.server_revision()};
      else
        st.remote_block_lists.erase(id);
    }
  }
  return {};
}

}  // namespace

Result<bool> settle_profile_if_still(SyncCatalog& catalog, const std::string& id,
                                     const std::optional<std::string>& pushed) {
  auto lock = catalog.read_lock();
  return catalog.change_profile_if(
      id, ProfileChange::clear_pending(), [&pushed](const Profile* current, bool) {
        if (current == nullptr) return true;
        return pushed && content_hash(vantrel_core::encode::profile(*current)) == *pushed;
      });
}

bool profile_writes_pending(const SyncCatalog& catalog, const state::SyncState& st) {
  auto lock = catalog.read_lock();
  // The ids alone: the rows are not copied for this.
  std::vector<std::string> ids;
  catalog.for_each_profile([&ids](const Profile& p) { ids.push_back(p.id); });
  if (st.remote.empty()) return !ids.empty();
  const std::unordered_set<std::string> local(ids.begin(), ids.end());
  for (const auto& [id, _] : st.remote)
    if (!local.contains(id)) return true;
  for (const auto& id : ids)
    if (!st.remote.contains(id) || catalog.is_local_dirty(id)) return true;
  return false;
}

StepResult<Settled> apply_push_results(SyncCatalog& catalog, state::SyncState& st,
                                       const pb::PushChangesResponse& answer,
                                       const std::vector<pb::ProfileWrite>& profile_writes,
                                       const std::vector<pb::BlockListWrite>& block_list_writes) {
  if (static_cast<std::size_t>(answer.results_size()) != profile_writes.size())
    return step_failed("cloud_sync: push result count " + std::to_string(answer.results_size()) +
                           " != writes " + std::to_string(profile_writes.size()),
                       kind::kProtocol);
  if (static_cast<std::size_t>(answer.block_list_results_size()) != block_list_writes.size())
    return step_failed("cloud_sync: block list push result count " +
                           std::to_string(answer.block_list_results_size()) + " != writes " +
                           std::to_string(block_list_writes.size()),
                       kind::kProtocol);
  Settled settled;
  WriteBatch batch = WriteBatch::open(catalog);
  if (auto done = settle_profiles(catalog, st, answer, profile_writes, settled); !done)
    return step_failed(done.error().message, kind::kInternal);
  if (auto done = settle_lists(catalog, st, answer, block_list_writes, settled); !done)
    return step_failed(done.error().message, kind::kInternal);
  if (auto stored = batch.end())
    return step_failed(
        "cloud_sync: the push landed but its bookkeeping could not be stored (" + *stored +
            "); the checkpoint stays where it was, and the next round settles the push from its echo",
        kind::kIo);
  return settled;
}

}  // namespace vantrel_sync::engine
