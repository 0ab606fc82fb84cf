#include "sync/transport.h"

#include "shared/types/telemetry/log.h"
#include "sync/load_shed/retry.h"
#include "sync/update_required.h"

namespace vantrel_sync::transport {

namespace {

bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_zstd(std::string_view entry) {
  if (entry.size() != 4) return false;
  static constexpr char kZstd[] = "zstd";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = entry[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kZstd[i]) return false;
  }
  return true;
}

std::string debug_list(const google::protobuf::RepeatedPtrField<std::string>& items) {
  std::string out = "[";
  for (int i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + items.Get(i) + "\"";
  }
  return out + "]";
}

}  // namespace

bool accept_encoding_lists_zstd(const std::string* value) {
  if (!value || !is_visible_ascii(*value)) return false;
  std::string_view rest = *value;
  while (true) {
    const auto comma = rest.find(',');
    if (equals_zstd(trim_ascii(rest.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

bool answer_over_receive_limit(const call::Status& status) {
  // gRPC's text is all that tells its own refusal apart; it has not changed across its versions.
  return status.code == grpc::StatusCode::RESOURCE_EXHAUSTED &&
         status.message.rfind("Received message larger than max", 0) == 0;
}

std::string classify_rpc_error(std::string_view method, const call::Status& status) {
  if (method == "pull_changes" && answer_over_receive_limit(status))
    return std::string(kPullTooLargeMarker) + ": " + std::string(method) + ": " + status.message;
  if (status.code == grpc::StatusCode::FAILED_PRECONDITION) {
    if (const std::string* v = status.metadata.get(kMinClientVersionHeader); v && is_visible_ascii(*v))
      return std::string(update_required::kMarker) + ": " + std::string(method) + ": " + status.message;
  }
  return load_shed::with_hint_marker(
      auth::format_rpc_error(method, status.code == grpc::StatusCode::UNAUTHENTICATED, status),
      load_shed::status_hint(status));
}

GrpcTransport::GrpcTransport(std::shared_ptr<auth::SyncJwtStore> store, std::optional<std::string> trace_id,
                             client::CallEnv env)
    : store_(std::move(store)), trace_id_(std::move(trace_id)), env_(std::move(env)) {}

std::shared_ptr<GrpcTransport> GrpcTransport::with_trace_id(std::shared_ptr<auth::SyncJwtStore> store,
                                                            std::optional<std::string> trace_id,
                                                            client::CallEnv env) {
  return std::make_shared<GrpcTransport>(std::move(store), std::move(trace_id), std::move(env));
}

asio::awaitable<std::expected<pb::PullChangesResponse, std::string>> GrpcTransport::pull_changes(
    pb::PullChangesRequest message) {
  VLOG_DEBUG(kTarget, "vantrel_sync: pull_changes reporting platform=" + message.platform() +
                          " device_kind=" + message.device_kind() +
                          " sensable_conditions=" + debug_list(message.sensable_conditions()));
  auto sync = client::connect(client::vantrel_sync_uri(), env_);
  if (!sync) co_return std::unexpected(std::move(sync.error()));
  auto request = auth::apply_to_request(call::Request<pb::PullChangesRequest>{std::move(message), {}},
                                        *store_, client::now_unix(env_));
  if (!request) co_return std::unexpected(std::move(request.error().message));
  std::optional<std::string_view> trace;
  if (trace_id_) trace = *trace_id_;
  auto traced = auth::apply_trace_id(std::move(*request), trace);
  auto answer =
      co_await sync->unary<pb::PullChangesResponse>("PullChanges", std::move(traced), env_.sync_bound);
  if (!answer) co_return std::unexpected(classify_rpc_error("pull_changes", answer.error()));
  accepts_zstd_ = accept_encoding_lists_zstd(answer->metadata.get("grpc-accept-encoding"));
  co_return std::move(answer->message);
}

asio::awaitable<std::expected<pb::PushChangesResponse, std::string>> GrpcTransport::push_changes(
    pb::PushChangesRequest message) {
  auto sync = client::connect(client::vantrel_sync_uri(), env_);
  if (!sync) co_return std::unexpected(std::move(sync.error()));
  auto request = auth::apply_to_request(call::Request<pb::PushChangesRequest>{std::move(message), {}},
                                        *store_, client::now_unix(env_));
  if (!request) co_return std::unexpected(std::move(request.error().message));
  std::optional<std::string_view> trace;
  if (trace_id_) trace = *trace_id_;
  auto traced = auth::apply_trace_id(std::move(*request), trace);
  auto answer =
      co_await sync->unary<pb::PushChangesResponse>("PushChanges", std::move(traced), env_.sync_bound);
  if (!answer) co_return std::unexpected(classify_rpc_error("push_changes", answer.error()));
  co_return std::move(answer->message);
}

}  // namespace vantrel_sync::transport
