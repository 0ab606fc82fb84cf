#include "sync/engine/exchanges.h"

#include <map>

#include "core/proto_form.h"
#include "shared/types/messages/block_list_body.h"
#include "shared/types/messages/codec.h"
#include "shared/types/telemetry/telemetry.h"
#include "shared/types/telemetry/trace_ids.h"
#include "sync/auth.h"
#include "sync/cloud_endpoint.h"
#include "sync/engine/digests.h"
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
  if (text.find(transport::kPullTooLargeMarker) != std::string_view::npos) return kind::kPullTooLarge;
  if (load_shed::is_server_busy_error(text)) return kind::kServerBusy;
  if (text.size() >= 13 && (text.substr(0, 4) == "pull" || text.substr(0, 4) == "push") &&
      text.substr(4, 9) == " decode: ")
    return kind::kDecode;
  return kind::kRpc;
}

ClientDescriptor ClientDescriptor::desktop(bool vault_key_present) {
  return ClientDescriptor{"linux", "daemon", client::current_capabilities(vault_key_present)};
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

std::vector<PulledRow> decode_pulled_rows(
    pb::PullChangesResponse& answer, const state::RowMap<std::vector<state::UnansweredWrite>>& unanswered) {
  logging::Span span(
      logging::Level::Info, kTarget, "sync.apply.decode",
      {Field::empty("unreadable"), Field::empty("otel.status_code"), Field::empty("error.type")});
  std::vector<PulledRow> rows;
  std::uint64_t unreadable = 0;
  auto skip = [&](std::uint64_t revision, std::string_view row_kind, std::string id, std::string reason) {
    ++unreadable;
    rows.push_back(
        PulledRow{revision, PulledUnreadable{std::string(row_kind), std::move(id), std::move(reason)}});
  };
  rows.reserve(static_cast<std::size_t>(answer.upserts_size() + answer.deletes_size() +
                                        answer.block_list_upserts_size() + answer.block_list_deletes_size()));
  for (auto& u : *answer.mutable_upserts()) {
    if (!u.has_profile()) {
      skip(u.revision(), "profile", {}, "pull upsert missing profile");
      continue;
    }
    auto p = vantrel_core::decode::profile(u.profile());
    if (!p) {
      skip(u.revision(), "profile", u.profile().id(), p.error().message);
      continue;
    }
    std::optional<std::string> pulled_hash;
    if (unanswered.contains(u.profile().id())) pulled_hash = content_hash(u.profile());
    // The row as pulled goes now; the merge reads only its id from the answer.
    auto id_only = std::make_unique<pb::Profile>();
    id_only->set_id(u.profile().id());
    u.set_allocated_profile(id_only.release());
    rows.push_back(PulledRow{u.revision(), PulledProfile{std::move(*p), std::move(pulled_hash)}});
  }
  for (const auto& d : answer.deletes())
    rows.push_back(PulledRow{d.revision(), PulledProfileDelete{d.profile_id()}});
  for (const auto& u : answer.block_list_upserts()) {
    if (!u.has_block_list()) {
      skip(u.revision(), "block_list", {}, "pull upsert missing block_list");
      continue;
    }
    auto l = vantrel_core::decode::block_list(u.block_list());
    if (!l) {
      skip(u.revision(), "block_list", u.block_list().id(), l.error().message);
      continue;
    }
    rows.push_back(PulledRow{u.revision(), PulledList{std::move(*l)}});
  }
  for (const auto& d : answer.block_list_deletes())
    rows.push_back(PulledRow{d.revision(), PulledListDelete{d.block_list_id()}});
  span.record({"unreadable", unreadable});
  if (unreadable != 0) telemetry::record_failure(span, kind::kDecode);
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

asio::awaitable<StepResult<pb::PushChangesResponse>> push_batched(SyncTransport& transport,
                                                                  pb::PushChangesRequest request,
                                                                  SpanHandle parent, std::size_t budget) {
  namespace codec = vantrel_types::protobuf_types;
  if (codec::encoded_length(request) <= budget)
    co_return co_await push_once(transport, std::move(request), std::move(parent));

  pb::PushChangesRequest header = request;
  header.clear_writes();
  header.clear_block_list_writes();
  header.clear_profile_write_ids();
  header.clear_block_list_write_ids();
  const std::size_t header_bytes = codec::encoded_length(header);
  std::map<std::uint32_t, const pb::WriteId*> profile_ids, list_ids;
  for (const auto& id : request.profile_write_ids()) profile_ids[id.write_index()] = &id;
  for (const auto& id : request.block_list_write_ids()) list_ids[id.write_index()] = &id;

  // Each batch: [first, end) of the profile writes and of the list writes.
  struct Batch {
    std::size_t profiles_from = 0, profiles_to = 0, lists_from = 0, lists_to = 0;
  };
  std::vector<Batch> batches(1);
  std::size_t used = header_bytes;
  auto place = [&](std::size_t bytes, bool list) -> bool {
    // A field's tag and length take at most 6 bytes here (a length under 2^28).
    const std::size_t cost = bytes + 12;
    if (header_bytes + cost > budget) return false;
    if (used + cost > budget) {
      Batch next;
      next.profiles_from = next.profiles_to = batches.back().profiles_to;
      next.lists_from = next.lists_to = batches.back().lists_to;
      batches.push_back(next);
      used = header_bytes;
    }
    used += cost;
    (list ? batches.back().lists_to : batches.back().profiles_to) += 1;
    return true;
  };
  auto id_bytes = [](const std::map<std::uint32_t, const pb::WriteId*>& ids, std::size_t i) {
    auto it = ids.find(static_cast<std::uint32_t>(i));
    return it == ids.end() ? std::size_t{0} : codec::encoded_length(*it->second) + 6;
  };
  for (std::size_t i = 0; i < static_cast<std::size_t>(request.writes_size()); ++i) {
    const std::size_t bytes =
        codec::encoded_length(request.writes(static_cast<int>(i))) + id_bytes(profile_ids, i);
    if (!place(bytes, false))
      co_return step_failed("cloud_sync: a profile write of " + std::to_string(bytes) +
                                " bytes is more than one push can carry (" + std::to_string(budget) +
                                " bytes); nothing is pushed",
                            kind::kProtocol);
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(request.block_list_writes_size()); ++i) {
    const std::size_t bytes =
        codec::encoded_length(request.block_list_writes(static_cast<int>(i))) + id_bytes(list_ids, i);
    if (!place(bytes, true))
      co_return step_failed("cloud_sync: a block-list write of " + std::to_string(bytes) +
                                " bytes is more than one push can carry (" + std::to_string(budget) +
                                " bytes); nothing is pushed",
                            kind::kProtocol);
  }
  VLOG_INFO(kTarget, "cloud_sync: the push is larger than one request can carry; sending it in batches",
            {"batches", static_cast<std::uint64_t>(batches.size())},
            {"profile_writes", static_cast<std::uint64_t>(request.writes_size())},
            {"block_list_writes", static_cast<std::uint64_t>(request.block_list_writes_size())});

  pb::PushChangesResponse joined;
  for (const Batch& b : batches) {
    pb::PushChangesRequest part = header;
    for (std::size_t i = b.profiles_from; i < b.profiles_to; ++i) {
      *part.add_writes() = std::move(*request.mutable_writes(static_cast<int>(i)));
      if (auto it = profile_ids.find(static_cast<std::uint32_t>(i)); it != profile_ids.end()) {
        auto* id = part.add_profile_write_ids();
        *id = *it->second;
        id->set_write_index(static_cast<std::uint32_t>(i - b.profiles_from));
      }
    }
    for (std::size_t i = b.lists_from; i < b.lists_to; ++i) {
      *part.add_block_list_writes() = std::move(*request.mutable_block_list_writes(static_cast<int>(i)));
      if (auto it = list_ids.find(static_cast<std::uint32_t>(i)); it != list_ids.end()) {
        auto* id = part.add_block_list_write_ids();
        *id = *it->second;
        id->set_write_index(static_cast<std::uint32_t>(i - b.lists_from));
      }
    }
    auto answer = co_await push_once(transport, std::move(part), parent);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (static_cast<std::size_t>(answer->results_size()) != b.profiles_to - b.profiles_from ||
        static_cast<std::size_t>(answer->block_list_results_size()) != b.lists_to - b.lists_from)
      co_return step_failed(
          "cloud_sync: a push batch of " +
              std::to_string(b.profiles_to - b.profiles_from + b.lists_to - b.lists_from) + " write(s) got " +
              std::to_string(answer->results_size() + answer->block_list_results_size()) + " result(s) back",
          kind::kProtocol);
    for (auto& r : *answer->mutable_results()) *joined.add_results() = std::move(r);
    for (auto& r : *answer->mutable_block_list_results()) *joined.add_block_list_results() = std::move(r);
  }
  co_return joined;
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
