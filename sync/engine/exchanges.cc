#include "sync/engine/exchanges.h"

#include <map>

#include "core/proto_form.h"
#include "shared/types/messages/block_list_body.h"
#include "shared/types/telemetry/telemetry.h"
#include "shared/types/telemetry/trace_ids.h"
#include "sync/auth.h"
#include "sync/cloud_endpoint.h"
#include "sync/load_shed/retry.h"
#include "sync/update_required.h"

namespace vantrel_sync::engine {

namespace {

namespace logging = vantrel_types::logging;
namespace telemetry = vantrel_types::telemetry;
namespace body = vantrel_types::block_list_body;
using logging::Field;
using logging::SpanHandle;

SpanHandle child_span(const SpanHandle& parent, std::string_view name, std::initializer_list<Field> fields) {
  auto entered = parent.enter();
  return SpanHandle::create(logging::Level::Info, kTarget, name, fields);
}

}  // namespace

std::string_view rpc_error_kind(std::string_view text) {
  if (text.find(update_required::kMarker) != std::string_view::npos) return kind::kUpdateRequired;
  if (text.find(auth::kUnauthenticatedMarker) != std::string_view::npos) return kind::kUnauthenticated;
  if (load_shed::is_server_busy_error(text)) return kind::kServerBusy;
  if (text.size() >= 13 && (text.substr(0, 4) == "pull" || text.substr(0, 4) == "push") &&
      text.substr(4, 9) == " decode: ")
    return kind::kDecode;
  return kind::kRpc;
}

ClientDescriptor ClientDescriptor::desktop(bool vault_key_present) {
  return ClientDescriptor{"macos", "daemon", client::current_capabilities(vault_key_present)};
}

std::string fresh_trace_id(std::int64_t unix_ns) {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t ns = unix_ns < 0 ? 0 : static_cast<std::uint64_t>(unix_ns);
  const std::uint64_t id = ns * 0x9e3779b97f4a7c15ULL + counter.fetch_add(1);
  return telemetry::format_trace_id16(id);
}

std::string new_trace_id(const vantrel_runtime::Clock& clock) {
  if (auto current = telemetry::current_trace_id16()) {
    if (auto id = telemetry::parse_trace_id16(*current)) return telemetry::format_trace_id16(*id);
  }
  return fresh_trace_id(clock.now_unix_ms() * 1'000'000);
}

bool note_history(state::SyncState& state, const std::string& history_id) {
  if (history_id.empty()) return false;
  const bool changed = state.server_history_id && *state.server_history_id != history_id;
  if (changed) state.reset_pull_checkpoint();
  state.server_history_id = history_id;
  return changed;
}

StepResult<std::vector<PulledRow>> decode_pulled_rows(const pb::PullChangesResponse& answer) {
  logging::Span span(logging::Level::Info, kTarget, "sync.apply.decode",
                     {Field::empty("otel.status_code"), Field::empty("error.type")});
  auto failed = [&](std::string text) {
    telemetry::record_failure(span, kind::kDecode);
    return step_failed(std::move(text), kind::kDecode);
  };
  std::vector<PulledRow> rows;
  rows.reserve(static_cast<std::size_t>(answer.upserts_size() + answer.deletes_size() +
                                        answer.block_list_upserts_size() + answer.block_list_deletes_size()));
  for (const auto& u : answer.upserts()) {
    if (!u.has_profile()) return failed("pull upsert missing profile");
    auto p = vantrel_core::decode::profile(u.profile());
    if (!p) return failed(p.error().message);
    rows.push_back(PulledRow{u.revision(), PulledProfile{std::move(*p)}});
  }
  for (const auto& d : answer.deletes())
    rows.push_back(PulledRow{d.revision(), PulledProfileDelete{d.profile_id()}});
  for (const auto& u : answer.block_list_upserts()) {
    if (!u.has_block_list()) return failed("pull upsert missing block_list");
    auto l = vantrel_core::decode::block_list(u.block_list());
    if (!l) return failed(l.error().message);
    rows.push_back(PulledRow{u.revision(), PulledList{std::move(*l)}});
  }
  for (const auto& d : answer.block_list_deletes())
    rows.push_back(PulledRow{d.revision(), PulledListDelete{d.block_list_id()}});
  return rows;
}

std::variant<Filled, Unfillable> fill_in_stubs(const SyncCatalog& catalog, pb::PullChangesResponse answer) {
  bool any = false;
  for (const auto& u : answer.block_list_upserts()) any = any || !u.body_hash().empty();
  if (!any) return Filled{std::move(answer), 0};
  logging::Span span(logging::Level::Info, kTarget, "sync.pull.fill_stubs",
                     {Field::empty("filled"), Field::empty("unfillable")});
  std::vector<std::string> unfillable;
  std::uint64_t filled = 0;
  {
    auto lock = catalog.read_lock();
    std::map<std::string, std::optional<std::vector<std::string>>> found;
    for (auto& u : *answer.mutable_block_list_upserts()) {
      if (u.body_hash().empty()) continue;
      if (u.body_hash().size() != 32) {
        unfillable.push_back("a " + std::to_string(u.body_hash().size()) + "-byte hash");
        continue;
      }
      auto it = found.find(u.body_hash());
      if (it == found.end()) {
        Digest digest{};
        std::copy(u.body_hash().begin(), u.body_hash().end(), reinterpret_cast<char*>(digest.data()));
        auto entries = catalog.shipped_block_list_entries(digest);
        if (entries && body::hash(std::span<const std::string>(*entries)) != digest) entries.reset();
        it = found.emplace(u.body_hash(), std::move(entries)).first;
      }
      if (!it->second || !u.has_block_list()) {
        Digest digest{};
        std::copy(u.body_hash().begin(), u.body_hash().end(), reinterpret_cast<char*>(digest.data()));
        unfillable.push_back(body::to_hex(digest));
        continue;
      }
      auto* list = u.mutable_block_list();
      list->clear_entries();
      for (const auto& e : *it->second) list->add_entries(e);
      u.clear_body_hash();
      ++filled;
    }
  }
  span.record({"filled", filled});
  span.record({"unfillable", static_cast<std::uint64_t>(unfillable.size())});
  if (!unfillable.empty()) return Unfillable{std::move(unfillable)};
  return Filled{std::move(answer), filled};
}

asio::awaitable<PullOutcome> pull_once(SyncTransport& transport, const SyncCatalog& catalog,
                                       pb::PullChangesRequest request, SpanHandle parent) {
  auto span =
      child_span(parent, "sync.pull",
                 {Field::empty("stubs_named"), Field::empty("upserts"), Field::empty("deletes"),
                  Field::empty("block_list_upserts"), Field::empty("block_list_deletes"),
                  Field::empty("stubs"), Field::empty("otel.status_code"), Field::empty("error.type")});
  span.record({"stubs_named", static_cast<std::uint64_t>(request.stub_block_list_bodies_size())});
  auto answer = co_await transport.pull_changes(std::move(request));
  if (!answer) {
    const auto k = rpc_error_kind(answer.error());
    telemetry::record_failure(span, k);
    co_return StepError{std::move(answer.error()), k};
  }
  std::uint64_t stubs = 0;
  for (const auto& u : answer->block_list_upserts()) stubs += u.body_hash().empty() ? 0 : 1;
  span.record({"upserts", static_cast<std::uint64_t>(answer->upserts_size())});
  span.record({"deletes", static_cast<std::uint64_t>(answer->deletes_size())});
  span.record({"block_list_upserts", static_cast<std::uint64_t>(answer->block_list_upserts_size())});
  span.record({"block_list_deletes", static_cast<std::uint64_t>(answer->block_list_deletes_size())});
  span.record({"stubs", stubs});
  auto entered = span.enter();
  auto filled = fill_in_stubs(catalog, std::move(*answer));
  if (auto* f = std::get_if<Filled>(&filled)) co_return std::move(*f);
  co_return std::get<Unfillable>(std::move(filled));
}

asio::awaitable<StepResult<pb::PushChangesResponse>> push_once(SyncTransport& transport,
                                                               pb::PushChangesRequest request,
                                                               SpanHandle parent) {
  std::uint64_t stubs = 0;
  for (const auto& w : request.block_list_writes()) stubs += w.has_stub() ? 1 : 0;
  auto span = child_span(parent, "sync.push",
                         {{"profiles", static_cast<std::uint64_t>(request.writes_size())},
                          {"block_lists", static_cast<std::uint64_t>(request.block_list_writes_size())},
                          {"stubs", stubs},
                          Field::empty("otel.status_code"),
                          Field::empty("error.type")});
  auto answer = co_await transport.push_changes(std::move(request));
  if (!answer) {
    const auto k = rpc_error_kind(answer.error());
    telemetry::record_failure(span, k);
    co_return step_failed(std::move(answer.error()), k);
  }
  co_return std::move(*answer);
}

PushCounts push_counts(const pb::PushChangesResponse& answer) {
  PushCounts c;
  for (const auto& r : answer.results()) {
    c.accepted += r.has_success() ? 1 : 0;
    c.conflicts += r.has_conflict() ? 1 : 0;
  }
  for (const auto& r : answer.block_list_results()) {
    c.accepted += r.has_success() ? 1 : 0;
    c.conflicts += r.has_conflict() ? 1 : 0;
    c.refused_stubs += r.has_body_required() ? 1 : 0;
  }
  return c;
}

std::optional<std::string_view> profile_write_id(const pb::ProfileWrite& write) {
  if (write.has_upsert()) {
    if (!write.upsert().has_profile()) return std::nullopt;
    return std::string_view(write.upsert().profile().id());
  }
  if (write.has_delete_()) return std::string_view(write.delete_().profile_id());
  return std::nullopt;
}

std::optional<std::string_view> block_list_write_id(const pb::BlockListWrite& write) {
  if (write.has_upsert()) {
    if (!write.upsert().has_block_list()) return std::nullopt;
    return std::string_view(write.upsert().block_list().id());
  }
  if (write.has_delete_()) return std::string_view(write.delete_().block_list_id());
  if (write.has_stub()) {
    if (!write.stub().has_block_list()) return std::nullopt;
    return std::string_view(write.stub().block_list().id());
  }
  return std::nullopt;
}

}  // namespace vantrel_sync::engine
