// The desktop application's own calls to the cloud on behalf of the signed-in user: the clients of
// SyncService (account), GroupService and PartnerService over the shared channel, and the account
// calls (the profile, the chosen name, the deletion) with the user's token as the bearer credential
// and the 30 s bound of direct calls.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "sync.pb.h"
#include "sync/client.h"

namespace vantrel_sync::account {

// The account profile as the page receives it.
struct AccountProfileInfo {
  std::string display_name;
  std::string chosen_display_name;
  std::string provider_display_name;
  // Null in the record a display-name change assembles when its read-back of the profile failed.
  std::optional<bool> server_stores_holds = false;
  bool operator==(const AccountProfileInfo&) const = default;
};

AccountProfileInfo account_profile_from_proto(const ::vantrel_daemon_protobuf::GetAccountProfileResponse& r);
// {displayName, chosenDisplayName, providerDisplayName, serverStoresHolds}, in this order.
nlohmann::ordered_json to_json(const AccountProfileInfo& info);

}  // namespace vantrel_sync::account

namespace vantrel_sync::account::rpc {

// The SyncService client: "connect vantrel_server sync: {error}" when no channel can be had.
std::expected<client::CloudClient, std::string> connect(const client::CallEnv& env = {});

// SyncService/GetAccountProfile with `token`; "get_account_profile: {status}" on a failed call.
asio::awaitable<std::expected<AccountProfileInfo, std::string>> get_account_profile(std::string token,
                                                                                    client::CallEnv env = {});
// SyncService/SetDisplayName with the name unchanged; "set_display_name: {status}".
asio::awaitable<std::expected<::vantrel_daemon_protobuf::SetDisplayNameResponse, std::string>>
set_display_name(std::string token, std::string name, client::CallEnv env = {});
// SyncService/DeleteAccount; "delete_account: {status}".
asio::awaitable<std::expected<::vantrel_daemon_protobuf::DeleteAccountResponse, std::string>> delete_account(
    std::string token, client::CallEnv env = {});

}  // namespace vantrel_sync::account::rpc

namespace vantrel_sync::group::rpc {

// The GroupService client: "connect vantrel_server group: {error}".
std::expected<client::CloudClient, std::string> connect(const client::CallEnv& env = {});

}  // namespace vantrel_sync::group::rpc
