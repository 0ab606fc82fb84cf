#include "sync/client.h"

#include <iterator>

namespace vantrel_sync::client {

std::expected<CloudClient, std::string> connect_service(std::string_view service, std::string_view endpoint,
                                                        std::string_view label, const CallEnv& env) {
  auto channel = env.cache().channel(endpoint);
  if (!channel) return std::unexpected(std::string(label) + ": " + channel.error());
  load_shed::channel::ShedEnv shed_env{&env.time(), env.jitter};
  return CloudClient(load_shed::channel::ShedRetry(std::move(*channel), env.policy, std::move(shed_env)),
                     std::string(service));
}

std::expected<CloudClient, std::string> connect(std::string_view endpoint, const CallEnv& env) {
  return connect_service(kSyncService, endpoint, "connect vantrel_server sync", env);
}

std::string deadline_message(Nanos limit) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return "no answer from vantrel_server within " + std::to_string(secs < 0 ? 0 : secs) + "s; gave up waiting";
}

std::uint64_t now_unix(const CallEnv& env) {
  const std::int64_t ms = env.time().now_unix_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

asio::awaitable<std::expected<grpc_call::ServerStream<pb::SyncAccountUpdated>, std::string>>
watch_sync_updates(std::shared_ptr<auth::SyncJwtStore> store, CallEnv env) {
  auto client = connect(vantrel_sync_uri(), env);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto request = auth::apply_to_request(call::Request<pb::WatchSyncUpdatesRequest>{}, *store, now_unix(env));
  if (!request) co_return std::unexpected(std::move(request.error().message));
  auto stream = co_await within<grpc_call::ServerStream<pb::SyncAccountUpdated>>(
      env.time(), env.direct_bound,
      client->server_stream<pb::SyncAccountUpdated>("WatchSyncUpdates", std::move(*request)));
  if (!stream) {
    const auto& status = stream.error();
    co_return std::unexpected(load_shed::with_hint_marker(
        auth::format_rpc_error("watch_sync_updates", status.code == grpc::StatusCode::UNAUTHENTICATED,
                               status),
        load_shed::status_hint(status)));
  }
  co_return std::move(*stream);
}

asio::awaitable<std::expected<std::vector<pb::VaultEnrollment>, std::string>> list_vault_enrollments(
    std::shared_ptr<auth::SyncJwtStore> store, CallEnv env) {
  auto answer = co_await direct_call<pb::ListVaultEnrollmentsResponse>(
      std::string(kSyncService), "connect vantrel_server sync", "ListVaultEnrollments",
      "list_vault_enrollments", std::move(store), pb::ListVaultEnrollmentsRequest{}, std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Moved out of the answer, which is dropped here: no copy of each enrollment.
  auto& enrollments = *answer->message.mutable_enrollments();
  std::vector<pb::VaultEnrollment> out(std::make_move_iterator(enrollments.begin()),
                                       std::make_move_iterator(enrollments.end()));
  co_return out;
}

asio::awaitable<std::expected<void, std::string>> request_vault_enrollment(
    std::shared_ptr<auth::SyncJwtStore> store, std::string device_id, bool reopen, CallEnv env) {
  pb::RequestVaultEnrollmentRequest message;
  message.set_device_id(std::move(device_id));
  message.set_reopen(reopen);
  auto answer = co_await direct_call<pb::RequestVaultEnrollmentResponse>(
      std::string(kSyncService), "connect vantrel_server sync", "RequestVaultEnrollment",
      "request_vault_enrollment", std::move(store), std::move(message), std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace vantrel_sync::client
