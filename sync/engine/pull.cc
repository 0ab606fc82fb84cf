#include "sync/engine/pull.h"

#include <malloc.h>

#include "core/proto_form.h"
#include "shared/types/telemetry/telemetry.h"
#include "sync/engine/digests.h"
#include "sync/engine/exchanges.h"

namespace vantrel_sync::engine {

namespace {

namespace logging = vantrel_types::logging;
namespace telemetry = vantrel_types::telemetry;
using logging::Field;
using logging::SpanHandle;

std::string list_notation(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + texts[i] + "\"";
  }
  return out + "]";
}

// Names in the checkpoint the rows of this pull that cannot be read, and forgets the names of rows
// pulled readable or deleted now.
void name_unreadable_rows(state::SyncState& st, const std::vector<PulledRow>& rows) {
  for (const auto& row : rows) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, PulledProfile>)
            st.unreadable_profiles.erase(e.profile.id);
          else if constexpr (std::is_same_v<E, PulledProfileDelete>)
            st.unreadable_profiles.erase(e.id);
          else if constexpr (std::is_same_v<E, PulledList>)
            st.unreadable_block_lists.erase(e.list.id);
          else if constexpr (std::is_same_v<E, PulledListDelete>)
            st.unreadable_block_lists.erase(e.id);
          else {
            const std::string id = e.id.empty() ? "revision:" + std::to_string(row.revision) : e.id;
            (e.row_kind == "block_list" ? st.unreadable_block_lists : st.unreadable_profiles)[id] =
                row.revision;
            st.unreadable_named_by = kClientVersion;
          }
        },
        row.event);
  }
  if (st.unreadable_profiles.empty() && st.unreadable_block_lists.empty()) st.unreadable_named_by.reset();
}

}  // namespace

asio::awaitable<StepResult<Filled>> pull_whole_lists(SyncTransport& transport, const SyncCatalog& catalog,
                                                     pb::PullChangesRequest request, SpanHandle parent) {
  const auto named = static_cast<std::uint64_t>(request.stub_block_list_bodies_size());
  pb::PullChangesRequest again = request;
  auto first = co_await pull_once(transport, catalog, std::move(request), parent);
  if (auto* error = std::get_if<StepError>(&first)) co_return std::unexpected(std::move(*error));
  if (auto* filled = std::get_if<Filled>(&first)) {
    if (filled->filled > 0)
      VLOG_INFO(kTarget,
                "cloud_sync: block lists pulled as stubs, filled in from the bodies this device ships",
                {"stubs", filled->filled}, {"named", named});
    co_return std::move(*filled);
  }
  VLOG_WARN(kTarget,
            "cloud_sync: the pull answered block-list stubs this device cannot fill; pulling the same window "
            "again, "
            "naming no bodies",
            {"bodies", list_notation(std::get<Unfillable>(first).texts)});
  again.clear_stub_block_list_bodies();
  auto second = co_await pull_once(transport, catalog, std::move(again), parent);
  if (auto* error = std::get_if<StepError>(&second)) co_return std::unexpected(std::move(*error));
  if (auto* filled = std::get_if<Filled>(&second)) co_return std::move(*filled);
  co_return step_failed("cloud_sync: the server answered block-list stubs (" +
                            list_notation(std::get<Unfillable>(second).texts) +
                            ") to a pull that named no bodies; nothing is applied",
                        kind::kProtocol);
}

// A pulled answer at least this big is handed back to the system once decoded.
constexpr std::size_t kTrimAfterBytes = std::size_t{8} << 20;

StepResult<MergeOutcome> apply_pull_into(SyncCatalog& catalog, state::SyncState& st,
                                         pb::PullChangesResponse& answer, bool& catalog_changed,
                                         std::uint64_t now, const SpanHandle& parent, SpentTurnOffs* spent) {
  auto entered_parent = parent.enter();
  logging::Span span(logging::Level::Info, kTarget, "sync.apply",
                     {Field::empty("otel.status_code"), Field::empty("error.type")});
  auto failed = [&](StepError e) -> StepResult<MergeOutcome> {
    telemetry::record_failure(span, e.kind);
    return std::unexpected(std::move(e));
  };
  WriteBatch batch = WriteBatch::open(catalog);

  std::vector<std::pair<std::string, state::SyncedBase>> backfilled;
  {
    auto lock = catalog.read_lock();
    for (const auto& [id, meta] : st.remote) {
      if (!meta.payload_hash || st.profile_bases.contains(id)) continue;
      auto local = catalog.get_profile(id);
      if (!local) continue;
      const pb::Profile form = vantrel_core::encode::profile(*local);
      if (content_hash(form) == *meta.payload_hash)
        backfilled.emplace_back(id, profile_base(form, meta.server_revision));
    }
  }
  for (auto& [id, base] : backfilled) st.profile_bases.emplace(id, std::move(base));

  const std::size_t answer_bytes = answer.ByteSizeLong();
  auto rows = decode_pulled_rows(answer, st.unanswered_profile_writes);
  name_unreadable_rows(st, rows);
  // The decoded answer went row by row into many small blocks the allocator keeps: a big one is
  // handed back to the system now, before the merge and the store write take memory of their own.
  if (answer_bytes >= kTrimAfterBytes) ::malloc_trim(0);

  MergeOutcome outcome;
  {
    logging::Span merge_span(
        logging::Level::Info, kTarget, "sync.apply.merge",
        {Field::empty("rebased"), Field::empty("withheld"), Field::empty("kept"), Field::empty("unreadable"),
         Field::empty("rewound"), Field::empty("catalog_changed"), Field::empty("otel.status_code"),
         Field::empty("error.type")});
    auto merged = merge_pulled_rows(catalog, st, std::move(rows), answer, catalog_changed, now, spent);
    if (!merged) {
      telemetry::record_failure(merge_span, kind::kInternal);
      return failed(StepError{merged.error().message, kind::kInternal});
    }
    outcome = *merged;
    merge_span.record({"rebased", outcome.rebased});
    merge_span.record({"withheld", outcome.withheld});
    merge_span.record({"kept", outcome.kept});
    merge_span.record({"unreadable", outcome.unreadable});
    merge_span.record({"rewound", outcome.rewound});
    merge_span.record({"catalog_changed", catalog_changed});
  }
  if (auto stored = batch.end())
    return failed(
        StepError{"cloud_sync: the pulled rows could not be stored (" + *stored +
                      "); what could not be stored is not applied, and this device goes on enforcing what "
                      "it held. The checkpoint stays where it was, and the next round pulls these rows "
                      "again",
                  kind::kIo});
  return outcome;
}

}  // namespace vantrel_sync::engine
