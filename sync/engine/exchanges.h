// The engine's side of the two SyncService calls: the traced pull and push steps, how a failed call
// is classified, the description of this device sent with them, the trace id of a sync, the
// server-history check and the decoding of pulled rows.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/domain.h"
#include "shared/runtime/clock.h"
#include "shared/types/telemetry/log.h"
#include "sync.pb.h"
#include "sync/client.h"
#include "sync/engine/catalog.h"
#include "sync/engine/step.h"
#include "sync/state/sync_state.h"
#include "sync/transport.h"

namespace vantrel_sync::engine {

namespace pb = ::vantrel_daemon_protobuf;
using transport::SyncTransport;

inline constexpr std::uint32_t kClientVersion = 5;

// The kind of a failed call's text; the first rule that matches wins: the update-required marker,
// the unauthenticated marker, the too-large marker, a server-busy refusal, "pull decode: " / "push decode: "
// at the start, else "rpc".
std::string_view rpc_error_kind(std::string_view text);

// How this device describes itself in every request.
struct ClientDescriptor {
  std::string platform;
  std::string device_kind;
  std::vector<std::string> sensable_conditions;

  static ClientDescriptor desktop(bool vault_key_present);
};

// The current span's trace id when there is a valid one, else a fresh one from the clock and a
// process-wide counter: 16 lowercase hex digits.
std::string new_trace_id(const vantrel_runtime::Clock& clock);
std::string fresh_trace_id(std::int64_t unix_ns);

// Records the answer's history id; true (after resetting the pull checkpoint) when it differs from
// the one recorded. An empty id changes nothing.
bool note_history(state::SyncState& state, const std::string& history_id);

// ---- Pulled rows
struct PulledProfile {
  Profile profile;
  // content_hash of the row as pulled, for a row this device has unanswered writes of (to tell its
  // own write coming back); none otherwise.
  std::optional<std::string> pulled_hash;
};
struct PulledProfileDelete {
  std::string id;
};
struct PulledList {
  BlockList list;
};
struct PulledListDelete {
  std::string id;
};
// A pulled row this build cannot read: skipped, named in a warning, and pulled again.
struct PulledUnreadable {
  std::string row_kind;  // "profile" or "block_list"
  std::string id;        // empty when the row names none
  std::string reason;
};
using PullEvent =
    std::variant<PulledProfile, PulledProfileDelete, PulledList, PulledListDelete, PulledUnreadable>;
struct PulledRow {
  std::uint64_t revision = 0;
  PullEvent event;
};

// Every profile upsert, profile delete, list upsert and list delete, in that order, each group in
// the answer's order; a row that does not decode becomes a PulledUnreadable in its place, so that
// one bad row does not stop the others. Span "sync.apply.decode".
//
// Each profile upsert of the answer is let go of once decoded (only its id stays), so that a large
// answer is not held twice: `unanswered` names the rows whose pulled_hash is taken first.
std::vector<PulledRow> decode_pulled_rows(
    pb::PullChangesResponse& answer, const state::RowMap<std::vector<state::UnansweredWrite>>& unanswered);

// ---- Stubs and the pull step
struct Filled {
  pb::PullChangesResponse answer;
  std::uint64_t filled = 0;
};
struct Unfillable {
  std::vector<std::string> texts;
};
using PullOutcome = std::variant<Filled, Unfillable, StepError>;

// Fills every stub (a list upsert with a body hash) from the shipped list whose entries hash to
// it; the texts of the stubs that cannot be filled otherwise. Takes the catalog's read lock.
std::variant<Filled, Unfillable> fill_in_stubs(const SyncCatalog& catalog, pb::PullChangesResponse answer);

// One pull, span "sync.pull" (a child of `parent`).
asio::awaitable<PullOutcome> pull_once(SyncTransport& transport, const SyncCatalog& catalog,
                                       pb::PullChangesRequest request,
                                       vantrel_types::logging::SpanHandle parent);
// One push, span "sync.push".
asio::awaitable<StepResult<pb::PushChangesResponse>> push_once(SyncTransport& transport,
                                                               pb::PushChangesRequest request,
                                                               vantrel_types::logging::SpanHandle parent);

// The largest push request sent as one: under the channel's message limit by a margin for the
// call's own framing.
inline constexpr std::size_t kPushRequestBudget = client::kMaxMessageBytes - 64 * 1024;

// A push the channel can carry: the request as one when it fits in `budget` bytes, else in batches of
// consecutive writes (profile writes first, then list writes), each under it, sent one after another,
// with their answers joined in the request's order. A failed batch fails the push: its writes and
// the later ones go again under the same write ids, so what landed is answered "already applied".
// A single write over the budget is refused (kind "protocol") before anything is sent.
asio::awaitable<StepResult<pb::PushChangesResponse>> push_batched(SyncTransport& transport,
                                                                  pb::PushChangesRequest request,
                                                                  vantrel_types::logging::SpanHandle parent,
                                                                  std::size_t budget = kPushRequestBudget);

// Counts of a push answer for its span: successes, conflicts and refused stubs.
struct PushCounts {
  std::uint64_t accepted = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t refused_stubs = 0;
};
PushCounts push_counts(const pb::PushChangesResponse& answer);

// The row a write concerns; nothing for an empty write (or an upsert without its row).
std::optional<std::string_view> profile_write_id(const pb::ProfileWrite& write);
std::optional<std::string_view> block_list_write_id(const pb::BlockListWrite& write);

}  // namespace vantrel_sync::engine
