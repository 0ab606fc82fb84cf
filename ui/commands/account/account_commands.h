// The account screen's cloud commands: the account profile, the chosen display name and the
// deletion of the account, each with the signed-in user's token from the UI context.
#pragma once

#include <memory>

#include "sync/account.h"
#include "sync/client.h"
#include "ui/commands/daemon_client/grpc_client.h"
#include "ui/commands/daemon_client/uictx.h"
#include "ui/commands/dispatch/dispatch.h"

namespace vantrel_ui_commands::uicmd {

// The start of the answer to a deletion the cloud carried out when this device's sign-in could not
// be removed afterwards; the sign-out's own error follows.
inline constexpr std::string_view kDeletedButNotSignedOut =
    "the account was deleted, but this device could not sign out: ";

asio::awaitable<grpc_client::Outcome<vantrel_sync::account::AccountProfileInfo>> get_account_profile(
    uictx::UiCtx& ctx, vantrel_sync::client::CallEnv env = {});
// SetDisplayName with the name unchanged, then the profile read back.
asio::awaitable<grpc_client::Outcome<vantrel_sync::account::AccountProfileInfo>> set_display_name(
    uictx::UiCtx& ctx, std::string name, vantrel_sync::client::CallEnv env = {});
// DeleteAccount; on success the local session is forgotten. {signInDeleted}.
asio::awaitable<grpc_client::Outcome<nlohmann::ordered_json>> delete_vantrel_account(
    uictx::UiCtx& ctx, vantrel_sync::client::CallEnv env = {});

// get_account_profile_command, set_display_name_command, delete_vantrel_account_command,
// get_sync_endpoint_command and the group and partner commands (social_commands.h).
void register_account_commands(CommandBodies& bodies, std::shared_ptr<uictx::UiCtx> ctx,
                               vantrel_sync::client::CallEnv env = {});

}  // namespace vantrel_ui_commands::uicmd
