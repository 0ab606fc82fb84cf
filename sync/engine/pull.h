// The pull half of a round: the pull that falls back to naming no bodies when a stub cannot be
// filled, and the application of an answer: missing merge bases backfilled, rows decoded and merged
// into the catalog (one write batch: each owed store written once, one recompilation) and into the
// checkpoint (in memory; the round saves it).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>

#include "shared/runtime/error.h"
#include "shared/types/telemetry/log.h"
#include "sync.pb.h"
#include "sync/engine/catalog.h"
#include "sync/engine/exchanges.h"
#include "sync/engine/step.h"
#include "sync/state/sync_state.h"

namespace vantrel_sync::engine {

class SpentTurnOffs;

// One pull naming the shipped bodies; when a stub cannot be filled, the same window again naming
// none (stubs then are a "protocol" failure).
asio::awaitable<StepResult<Filled>> pull_whole_lists(SyncTransport& transport, const SyncCatalog& catalog,
                                                     pb::PullChangesRequest request,
                                                     vantrel_types::logging::SpanHandle parent);

struct MergeOutcome {
  std::uint64_t rebased = 0;
  std::uint64_t withheld = 0;
  std::uint64_t kept = 0;
  std::uint64_t unreadable = 0;  // rows skipped because this build cannot read them
  bool rewound = false;
};

// Merges the decoded rows of one answer into the catalog and the checkpoint. `catalog_changed` is
// set when the catalog changed (never cleared). The caller has a write batch open and does not hold
// the catalog's read lock. An error text ends the merge; rows handled before stay applied.
// The answer's profile upserts carry their ids only (decode_pulled_rows let go of the rest).
// `spent`: the turn-off records used on this computer (those the merge takes join them); none kept
// when null.
vantrel_runtime::Result<MergeOutcome> merge_pulled_rows(SyncCatalog& catalog, state::SyncState& state,
                                                        std::vector<PulledRow> rows,
                                                        const pb::PullChangesResponse& answer,
                                                        bool& catalog_changed, std::uint64_t now,
                                                        SpentTurnOffs* spent = nullptr);

// Backfills bases, decodes and merges inside one write batch (span "sync.apply"). The answer's
// profile rows are let go of as they are decoded: the caller reads no more than its other fields.
StepResult<MergeOutcome> apply_pull_into(SyncCatalog& catalog, state::SyncState& state,
                                         pb::PullChangesResponse& answer, bool& catalog_changed,
                                         std::uint64_t now, const vantrel_types::logging::SpanHandle& parent,
                                         SpentTurnOffs* spent = nullptr);

}  // namespace vantrel_sync::engine
