#include "sync/account.h"

#include "sync/auth.h"
#include "sync/status_text.h"

namespace vantrel_sync::account {

namespace pb = ::vantrel_daemon_protobuf;

AccountProfileInfo account_profile_from_proto(const pb::GetAccountProfileResponse& r) {
  return {r.display_name(), r.chosen_display_name(), r.provider_display_name(),
          r.supported_client_version() > 4};
}

nlohmann::ordered_json to_json(const AccountProfileInfo& info) {
  nlohmann::ordered_json out;
  out["displayName"] = info.display_name;
  out["chosenDisplayName"] = info.chosen_display_name;
  out["providerDisplayName"] = info.provider_display_name;
  if (info.server_stores_holds)
    out["serverStoresHolds"] = *info.server_stores_holds;
  else
    out["serverStoresHolds"] = nullptr;
  return out;
}

}  // namespace vantrel_sync::account

namespace vantrel_sync::account::rpc {
namespace {

namespace pb = ::vantrel_daemon_protobuf;

// One account call: connect, the bearer credential (its failure text unchanged, nothing sent), the
// call under the direct bound once the channel is ready (one that cannot connect: UNKNOWN "Service
// was not ready: " and the transport's text), and "{operation}: {status}" for a failed call.
template <class Resp, class Req>
asio::awaitable<std::expected<Resp, std::string>> account_call(std::string method, std::string operation,
                                                               std::string token, Req message,
                                                               client::CallEnv env,
                                                               std::optional<client::Nanos> bound = {}) {
  auto cloud = connect(env);
  if (!cloud) co_return std::unexpected(std::move(cloud.error()));
  auto request = auth::apply_bearer_str(call::Request<Req>{std::move(message), {}}, token);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto answer =
      co_await cloud->unary_when_ready<Resp>(method, std::move(*request), bound.value_or(env.direct_bound));
  if (!answer) co_return std::unexpected(operation + ": " + status_text::status_text(answer.error()));
  co_return std::move(answer->message);
}

}  // namespace

std::expected<client::CloudClient, std::string> connect(const client::CallEnv& env) {
  return client::connect(client::vantrel_sync_uri(), env);
}

asio::awaitable<std::expected<AccountProfileInfo, std::string>> get_account_profile(std::string token,
                                                                                    client::CallEnv env) {
  auto answer = co_await account_call<pb::GetAccountProfileResponse>(
      "GetAccountProfile", "get_account_profile", std::move(token), pb::GetAccountProfileRequest(), env);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return account_profile_from_proto(*answer);
}

asio::awaitable<std::expected<pb::SetDisplayNameResponse, std::string>> set_display_name(
    std::string token, std::string name, client::CallEnv env) {
  pb::SetDisplayNameRequest request;
  request.set_display_name(std::move(name));
  co_return co_await account_call<pb::SetDisplayNameResponse>("SetDisplayName", "set_display_name",
                                                              std::move(token), std::move(request), env);
}

asio::awaitable<std::expected<pb::DeleteAccountResponse, std::string>> delete_account(std::string token,
                                                                                      client::CallEnv env) {
  // The deletion may take the cloud a while: 120 s, not the 30 s of the other calls.
  pb::DeleteAccountRequest request;
  request.set_confirm(true);
  const auto bound = env.sync_bound;
  co_return co_await account_call<pb::DeleteAccountResponse>(
      "DeleteAccount", "delete_account", std::move(token), std::move(request), env, bound);
}

}  // namespace vantrel_sync::account::rpc

namespace vantrel_sync::group::rpc {

std::expected<client::CloudClient, std::string> connect(const client::CallEnv& env) {
  return client::connect_service(client::kGroupService, client::vantrel_sync_uri(),
                                 "connect vantrel_server group", env);
}

}  // namespace vantrel_sync::group::rpc
