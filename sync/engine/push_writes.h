// Push-write building: the difference between the catalog and what the checkpoint records about
// the server, as the writes of one push (upserts of new or changed rows, deletes of rows gone here,
// stubs for lists whose entries equal a list this build ships), and the write ids that let a later
// round recognise a write whose answer was lost.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shared/types/messages/message_limits.h"
#include "shared/types/telemetry/log.h"
#include "sync.pb.h"
#include "sync/client.h"
#include "sync/engine/catalog.h"
#include "sync/engine/step.h"
#include "sync/state/sync_state.h"

namespace vantrel_sync::engine {

namespace pb = ::vantrel_daemon_protobuf;

// At most this many unanswered writes are remembered per row.
inline constexpr std::size_t kMaxUnansweredWrites = 8;

struct PushWrites {
  std::vector<pb::ProfileWrite> profile_writes;       // deletes first, then upserts
  std::vector<pb::BlockListWrite> block_list_writes;  // deletes first, then upserts and stubs
  std::map<std::size_t, BlockList> stubs;             // stub position -> the whole list it stands for
  std::uint64_t settled = 0;                          // marks cleared: the row already was the server's

  bool empty() const { return profile_writes.empty() && block_list_writes.empty(); }
  // Records profiles, profile_deletes, block_lists, block_list_deletes, stubs, settled.
  void record_on(const vantrel_types::logging::SpanHandle& span) const;

  struct Split {
    std::vector<pb::ProfileWrite> profile_writes;
    std::vector<pb::BlockListWrite> block_list_writes;
    // The block-list writes again, every stub replaced by an upsert of its whole list.
    std::vector<pb::BlockListWrite> whole;
    std::set<std::size_t> stub_positions;
  };
  Split split() &&;
};

// The most a whole-catalog pull answer may carry by what pushes leave in the account
// (message_limits.h says how it is derived from the pull limit).
inline constexpr std::size_t kAccountPullBudget = vantrel_types::message_limits::kAccountBytes;

// What hold_back_past_pull_budget kept out of a push.
struct HeldBack {
  std::vector<std::string> profiles;     // ids of the upserts held back
  std::vector<std::string> block_lists;  // ids of the list writes held back
  std::uint64_t account_bytes = 0;       // the account as a pull would carry it, with every write pushed
  std::uint64_t budget = 0;
  bool empty() const { return profiles.empty() && block_lists.empty(); }
  // "N change(s) ... held back ...": what the user is told.
  std::string message() const;
};

// Keeps out of `writes` the upserts that would leave the account holding more than `budget` bytes as
// one whole-catalog pull (what a device signing in must pull at once): the largest first, until the
// rest fits. The account is reckoned from the catalog (every row as this device holds it, a row
// pushed as written, a row held back as its last synced copy or not at all). Deletes and writes
// that do not grow a row are never held back. The rows held back stay marked, so they go once the
// account has room.
HeldBack hold_back_past_pull_budget(SyncCatalog& catalog, const state::SyncState& state, PushWrites& writes,
                                    std::size_t budget = kAccountPullBudget);

// Builds the writes of a push from the catalog's rows against the checkpoint (which it does not
// change). `stub_bodies`: the shipped body digests the server accepts as stubs; none or empty
// stubs nothing. Marks of rows that already match the server are cleared in one write batch.
StepResult<PushWrites> build_push_writes_stubbing(SyncCatalog& catalog, const state::SyncState& state,
                                                  const std::set<Digest>* stub_bodies);
// The same inside `span`, marked with the failure's kind on failure.
StepResult<PushWrites> run_step(const vantrel_types::logging::SpanHandle& span, SyncCatalog& catalog,
                                const state::SyncState& state, const std::set<Digest>& stub_bodies);

struct WriteName {
  std::string write_id;
  std::vector<std::string> unanswered_write_ids;  // this row's earlier unanswered writes, oldest first
  bool fresh = false;                             // minted now
};
struct WriteNames {
  std::map<std::string, WriteName> profiles;
  std::map<std::string, WriteName> block_lists;
  bool minted = false;
};

// Names one write of a row: the last entry again when its digest is the same (a repeat), else a
// new id appended (at most kMaxUnansweredWrites kept).
WriteName name_write(std::vector<state::UnansweredWrite>& list, const std::string& sent_digest,
                     state::LandedAs landed, vantrel_runtime::RandomSource& random);
WriteNames name_writes(state::SyncState& state, const std::vector<pb::ProfileWrite>& profile_writes,
                       const std::vector<pb::BlockListWrite>& block_list_writes,
                       vantrel_runtime::RandomSource& random);

// The `WriteId`s of a request's writes, in write order (a write without a name gets none).
void fill_write_ids(pb::PushChangesRequest& request, const WriteNames& names);

}  // namespace vantrel_sync::engine
