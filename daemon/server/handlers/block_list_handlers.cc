// The block-list handlers of VantrelDaemonServer. The backend owns the lists, judges a user's edit or
// delete against the holds of locked profiles, stores and recompiles; these handlers check the
// request, call it and turn its answer into a response or a status.
#include "core/patterns/entry_forms.h"
#include "core/proto_form.h"
#include "daemon/server/handlers/name_checks.h"
#include "daemon/server/request_conventions.h"
#include "daemon/server/stubs/request_bounds.h"
#include "daemon/server/vantrel_daemon_server.h"
#include "shared/runtime/random.h"
#include "shared/runtime/unicode.h"
#include "shared/types/messages/codec.h"

namespace vantrel_daemon_server {

namespace codec = vantrel_types::protobuf_types;
namespace logging = vantrel_types::logging;
using logging::Field;
using vantrel_core::decode::BlockListFields;
using vantrel_core::decode::BlockListFieldViews;
using vantrel_core::decode::CreateBlockListFields;
using vantrel_core::decode::UpdateBlockListFields;
using vantrel_core::decode::UpdateBlockListFieldViews;
using vantrel_core::domain::BlockList;
using vantrel_core::domain::BlockListKind;
using vantrel_daemon_backend::BlockListEdit;

namespace {

grpc::Status invalid(std::string text) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(text));
}

std::string_view kind_name(BlockListKind kind) {
  switch (kind) {
    case BlockListKind::Websites:
      return "websites";
    case BlockListKind::Apps:
      return "apps";
    case BlockListKind::Dns:
      return "dns";
    case BlockListKind::Service:
      return "service";
  }
  return "";
}

bool blank(std::string_view text) {
  return vantrel_runtime::trim_white_space(text).empty();
}

// The refusal of the first entry that can be no name or pattern of a list of `kind`:
// "{message}.entries[{i}] {why}".
template <class Entries>
std::optional<grpc::Status> refuse_impossible_entry(std::string_view message, BlockListKind kind,
                                                    const Entries& entries) {
  namespace ef = vantrel_core::entry_forms;
  const auto text = kind == BlockListKind::Apps ? ef::EntryText::ProgramOrFile : ef::EntryText::NameOrPattern;
  std::size_t i = 0;
  for (const auto& entry : entries) {
    if (auto why = ef::impossible_entry(entry, text))
      return invalid(std::string(message) + ".entries[" + std::to_string(i) + "] " + *why);
    ++i;
  }
  return std::nullopt;
}

// The create check: the new list under a fresh id (drawn once the request passed), or the refusal.
// The kind is checked first. The entries are taken out of the request, not copied.
template <class NewId>
std::expected<BlockList, grpc::Status> check_create(CreateBlockListFields& q, NewId new_id) {
  if (q.kind < 1 || q.kind > 4)
    return std::unexpected(invalid("kind must be 1 (WEBSITES), 2 (APPS), 3 (DNS), or 4 (SERVICE)"));
  const std::string_view name = vantrel_runtime::trim_white_space(q.name);
  if (name.empty()) return std::unexpected(invalid("name must not be empty"));
  if (auto why = odd_name_text(name, kMaxNameBytes))
    return std::unexpected(invalid("CreateBlockListRequest.name " + *why));
  if (auto refused =
          refuse_impossible_entry("CreateBlockListRequest", static_cast<BlockListKind>(q.kind), q.entries))
    return std::unexpected(std::move(*refused));
  BlockList list;
  list.id = new_id();
  list.name = std::string(name);
  list.kind = static_cast<BlockListKind>(q.kind);
  list.entries = std::move(q.entries);
  return list;
}

// The update check: the edit as sent (id and name untrimmed, the entries as the views given), or the
// refusal. The kind is checked first.
std::expected<BlockListEdit, grpc::Status> check_update(const UpdateBlockListFieldViews& q) {
  if (!q.list) return std::unexpected(invalid("list is required"));
  auto kind = vantrel_core::decode::block_list_kind(q.list->kind);
  if (!kind) return std::unexpected(core_decode_err(kind.error()));
  if (blank(q.list->id)) return std::unexpected(invalid("list.id is required"));
  if (auto why = odd_name_text(q.list->name, kMaxNameBytes))
    return std::unexpected(invalid("BlockList.name " + *why));
  if (auto refused = refuse_impossible_entry("BlockList", *kind, q.list->entries))
    return std::unexpected(std::move(*refused));
  return BlockListEdit{std::string(q.list->id), std::string(q.list->name), *kind, q.list->entries};
}

std::vector<std::string> take_entries(google::protobuf::RepeatedPtrField<std::string>& entries) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(entries.size()));
  for (auto& entry : entries) out.push_back(std::move(entry));
  return out;
}

// The fields of a decoded request, taken out of it.
CreateBlockListFields take_fields(pb::CreateBlockListRequest& q) {
  return {std::move(*q.mutable_name()), static_cast<std::int32_t>(q.kind()),
          take_entries(*q.mutable_entries())};
}

UpdateBlockListFields take_fields(pb::UpdateBlockListRequest& q) {
  UpdateBlockListFields out;
  if (!q.has_list()) return out;
  auto& list = *q.mutable_list();
  out.list = BlockListFields{std::move(*list.mutable_id()), std::move(*list.mutable_name()),
                             static_cast<std::int32_t>(list.kind()), take_entries(*list.mutable_entries())};
  return out;
}

// Views of fields read into strings of their own (which outlive the views).
UpdateBlockListFieldViews views_of(const UpdateBlockListFields& q) {
  UpdateBlockListFieldViews out;
  if (!q.list) return out;
  out.list =
      BlockListFieldViews{q.list->id, q.list->name, q.list->kind,
                          std::vector<std::string_view>(q.list->entries.begin(), q.list->entries.end())};
  return out;
}

// The bytes of a BlockListResponse whose list is `size` bytes long and written by `append`: field 1
// (length-delimited), its length, the list.
template <class Append>
std::string response_bytes_of(std::size_t size, Append&& append) {
  constexpr char kListKey = (pb::BlockListResponse::kListFieldNumber << 3) | 2;
  std::string out;
  out.reserve(size + 11);
  out.push_back(kListKey);
  for (std::uint64_t n = size;; n >>= 7) {
    if (n < 0x80) {
      out.push_back(static_cast<char>(n));
      break;
    }
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
  }
  append(out);
  return out;
}

std::string response_bytes(const BlockList& list) {
  return response_bytes_of(vantrel_core::encode::block_list_size(list),
                           [&](std::string& out) { vantrel_core::encode::append_block_list(list, out); });
}

// The same for the list of an edit, its entries as views.
std::string response_bytes(const BlockListEdit& edit) {
  return response_bytes_of(vantrel_core::encode::block_list_size(edit.id, edit.name, edit.kind, edit.entries),
                           [&](std::string& out) {
                             vantrel_core::encode::append_block_list(edit.id, edit.name, edit.kind,
                                                                     edit.entries, out);
                           });
}

// The message form of an encoded answer, for callers in this process.
Reply<pb::BlockListResponse> as_message(Reply<std::string> bytes) {
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  pb::BlockListResponse response;
  if (!response.ParseFromString(*bytes))
    return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "internal error"));
  return response;
}

}  // namespace

asio::awaitable<Reply<pb::BlockListResponse>> VantrelDaemonServer::get_block_list(
    Request<pb::GetBlockListRequest> request) {
  co_return as_message(co_await get_block_list_encoded(std::move(request)));
}

asio::awaitable<Reply<pb::BlockListResponse>> VantrelDaemonServer::create_block_list(
    Request<pb::CreateBlockListRequest> request) {
  co_return as_message(co_await create_block_list_encoded(std::move(request)));
}

asio::awaitable<Reply<pb::BlockListResponse>> VantrelDaemonServer::update_block_list(
    Request<pb::UpdateBlockListRequest> request) {
  co_return as_message(co_await update_block_list_encoded(std::move(request)));
}

asio::awaitable<Reply<std::string>> VantrelDaemonServer::get_block_list_encoded(
    Request<pb::GetBlockListRequest> request) {
  std::optional<BlockList> list;
  { list = backend_->get_block_list(request.message.id()); }
  if (!list) co_return std::unexpected(grpc::Status(grpc::StatusCode::NOT_FOUND, "block list not found"));
  co_return response_bytes(*list);
}

asio::awaitable<Reply<pb::ListBlockListsResponse>> VantrelDaemonServer::list_block_lists(
    Request<pb::ListBlockListsRequest>) {
  std::vector<BlockList> lists;
  { lists = backend_->list_block_lists_sorted(); }
  pb::ListBlockListsResponse response;
  response.mutable_lists()->Reserve(static_cast<int>(lists.size()));
  for (const auto& list : lists) *response.add_lists() = vantrel_core::encode::block_list(list);
  co_return response;
}

asio::awaitable<Reply<std::string>> VantrelDaemonServer::create_block_list_encoded(
    Request<pb::CreateBlockListRequest> request) {
  auto fields = take_fields(request.message);
  co_return co_await create_block_list_from(std::move(fields));
}

asio::awaitable<Reply<std::string>> VantrelDaemonServer::update_block_list_encoded(
    Request<pb::UpdateBlockListRequest> request) {
  auto fields = take_fields(request.message);
  co_return co_await update_block_list_from(views_of(fields), nullptr);
}

// The request's bytes passed the strict decoder's checks in the stub; they are read here straight
// into the list's fields (one string per entry), and freed before the list is stored.
asio::awaitable<Reply<std::string>> VantrelDaemonServer::create_block_list_from_bytes(
    Request<std::string> request) {
  auto fields = vantrel_core::decode::create_block_list_request(request.message);
  std::string().swap(request.message);
  if (!fields) co_return std::unexpected(core_decode_err(fields.error()));
  // A CreateBlockListRequest carries no id: the bound on ids has nothing to refuse.
  co_return co_await create_block_list_from(std::move(*fields));
}

// The list is read as views into the request's bytes, which stay until the edit is answered: its
// entries cost one array of views, and a rename copies none of them. The stub leaves these bytes to
// this check: bytes in the writer's own form are checked while they are read, in one pass, and are
// then the answer's bytes too (the answer is the list as sent); any other bytes go through the
// strict decoder first, which refuses what it refuses for every method.
asio::awaitable<Reply<std::string>> VantrelDaemonServer::update_block_list_from_bytes(
    Request<std::string> request) {
  static_assert(int{pb::UpdateBlockListRequest::kListFieldNumber} ==
                int{pb::BlockListResponse::kListFieldNumber});
  auto fields = vantrel_core::decode::update_block_list_request_in_own_form(request.message);
  std::string* answer = fields ? &request.message : nullptr;
  if (!fields) {
    if (auto checked = codec::check_decodable(request.message, *pb::UpdateBlockListRequest::descriptor());
        !checked)
      co_return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, checked.error().message));
    auto read = vantrel_core::decode::update_block_list_request_views(request.message);
    if (!read) co_return std::unexpected(core_decode_err(read.error()));
    fields = std::move(*read);
  }
  if (fields->list) {
    const auto& id_field = *pb::BlockList::descriptor()->FindFieldByNumber(pb::BlockList::kIdFieldNumber);
    if (auto refused = stubs::request_bounds::refuse_long_id(id_field, fields->list->id))
      co_return std::unexpected(std::move(*refused));
  }
  co_return co_await update_block_list_from(std::move(*fields), answer);
}

asio::awaitable<Reply<std::string>> VantrelDaemonServer::create_block_list_from(CreateBlockListFields q) {
  RequestSpan span(
      "daemon.create_block_list",
      {Field::empty("trace_id"), Field::empty("block_list_id"), Field::empty("kind"),
       Field("entries", q.entries.size()), Field::empty("otel.status_code"), Field::empty("error.type")});
  auto guard = cloud_rounds_->push_local_edits();
  record_trace_id_field(span);
  auto new_id = [this] { return vantrel_runtime::random_uuid_v4(*env_.random); };
  auto checked = step<BlockList>("block_list.validate", [&] { return check_create(q, new_id); });
  if (!checked) co_return std::unexpected(span.fail(std::move(checked.error())));
  span.record({"block_list_id", checked->id});
  span.record({"kind", kind_name(checked->kind)});
  std::expected<void, vantrel_daemon_backend::Status> stored;
  std::string answer;
  {
    if (auto refused = backend_->dns_policy_refusal(nullptr, &*checked))
      co_return std::unexpected(span.fail(to_status(*refused)));
    // The answer is the list as stored, written before the list moves into the store.
    answer = response_bytes(*checked);
    stored = backend_->edit_block_list(std::move(*checked));
  }
  if (!stored) co_return std::unexpected(span.fail(to_status(stored.error())));
  cloud_rounds_->schedule_cloud_sync();
  co_return answer;
}

asio::awaitable<Reply<std::string>> VantrelDaemonServer::update_block_list_from(UpdateBlockListFieldViews q,
                                                                                std::string* answer_bytes) {
  RequestSpan span("daemon.update_block_list",
                   {Field::empty("trace_id"), Field::empty("block_list_id"), Field::empty("kind"),
                    Field::empty("entries"), Field::empty("otel.status_code"), Field::empty("error.type")});
  auto guard = cloud_rounds_->push_local_edits();
  record_trace_id_field(span);
  auto checked = step<BlockListEdit>("block_list.validate", [&] { return check_update(q); });
  if (!checked) co_return std::unexpected(span.fail(std::move(checked.error())));
  span.record({"block_list_id", checked->id});
  span.record({"kind", kind_name(checked->kind)});
  span.record({"entries", checked->entries.size()});
  std::expected<void, vantrel_daemon_backend::Status> updated;
  std::string answer;
  {
    if (auto refused = backend_->dns_policy_refusal(*checked))
      co_return std::unexpected(span.fail(to_status(*refused)));
    // The answer is the list as sent, written before its entries move into the store (unless the
    // request's bytes are that answer already); a refusal drops it.
    if (answer_bytes == nullptr) answer = response_bytes(*checked);
    updated = backend_->update_block_list_as_user(*checked);
  }
  if (!updated) co_return std::unexpected(span.fail(to_status(updated.error())));
  // The views into the request's bytes are done with: the bytes become the answer.
  if (answer_bytes != nullptr) answer = std::move(*answer_bytes);
  cloud_rounds_->schedule_cloud_sync();
  co_return answer;
}

asio::awaitable<Reply<pb::DeleteBlockListResponse>> VantrelDaemonServer::delete_block_list(
    Request<pb::DeleteBlockListRequest> request) {
  const auto& id = request.message.id();
  RequestSpan span("daemon.delete_block_list",
                   {Field::empty("trace_id"), Field("block_list_id", id), Field::empty("deleted"),
                    Field::empty("otel.status_code"), Field::empty("error.type")});
  auto guard = cloud_rounds_->push_local_edits();
  record_trace_id_field(span);
  std::expected<bool, vantrel_daemon_backend::Status> deleted;
  {
    // One read side across the clearing of lapsed locks and the held-or-delete decision.
    backend_->reconcile_timed_profile_locks(true);
    deleted = backend_->delete_block_list_unless_held(id);
  }
  if (!deleted) co_return std::unexpected(span.fail(to_status(deleted.error())));
  span.record({"deleted", *deleted});
  if (*deleted) cloud_rounds_->schedule_cloud_sync();
  pb::DeleteBlockListResponse response;
  response.set_success(*deleted);
  co_return response;
}

}  // namespace vantrel_daemon_server
