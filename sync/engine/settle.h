// Settling a push answer: for every write, what the server now holds is recorded in the checkpoint,
// the row's pending mark is cleared when the local row is still what was pushed, a refused write
// starts a rebase, and a write that had landed in an earlier push whose answer was lost is
// recognised by its write id.
#pragma once

#include <vector>

#include "sync.pb.h"
#include "sync/engine/catalog.h"
#include "sync/engine/step.h"
#include "sync/state/sync_state.h"

namespace vantrel_sync::engine {

namespace pb = ::vantrel_daemon_protobuf;

// What settling an answer leaves to do.
struct Settled {
  // Writes the server refused for a revision this device had not seen, now rebased onto it: they
  // go again in the next round, which should run at once.
  std::uint64_t rebased = 0;
};

// One write batch over the whole answer. A count that does not match the writes changes nothing
// (kind "protocol").
StepResult<Settled> apply_push_results(SyncCatalog& catalog, state::SyncState& state,
                                       const pb::PushChangesResponse& answer,
                                       const std::vector<pb::ProfileWrite>& profile_writes,
                                       const std::vector<pb::BlockListWrite>& block_list_writes);

// Clears the profile's mark when the stored row is gone or still has `pushed` as its digest.
vantrel_runtime::Result<bool> settle_profile_if_still(SyncCatalog& catalog, const std::string& id,
                                                      const std::optional<std::string>& pushed);

// Whether this device holds profile changes the server lacks.
bool profile_writes_pending(const SyncCatalog& catalog, const state::SyncState& state);

}  // namespace vantrel_sync::engine
