#include "ui/commands/account/account_commands.h"

#include "ui/commands/account/social_commands.h"
#include "ui/commands/dispatch/uicmd.h"

namespace vantrel_ui_commands::uicmd {
namespace {

namespace gc = vantrel_ui_commands::grpc_client;
namespace account = vantrel_sync::account;
using nlohmann::json;

}  // namespace

asio::awaitable<gc::Outcome<account::AccountProfileInfo>> get_account_profile(
    uictx::UiCtx& ctx, vantrel_sync::client::CallEnv env) {
  auto token = co_await ctx.auth_jwt();
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return co_await account::rpc::get_account_profile(std::move(*token), std::move(env));
}

asio::awaitable<gc::Outcome<account::AccountProfileInfo>> set_display_name(
    uictx::UiCtx& ctx, std::string name, vantrel_sync::client::CallEnv env) {
  auto token = co_await ctx.auth_jwt();
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto set = co_await account::rpc::set_display_name(*token, std::move(name), env);
  if (!set) co_return std::unexpected(std::move(set.error()));
  // The names from the change itself; the provider's name and the holds rule from a read-back,
  // whose failure leaves them empty and null without failing the change.
  account::AccountProfileInfo out;
  out.display_name = std::move(*set->mutable_display_name());
  out.chosen_display_name = std::move(*set->mutable_chosen_display_name());
  out.server_stores_holds = std::nullopt;
  auto read = co_await account::rpc::get_account_profile(std::move(*token), std::move(env));
  if (read) {
    out.provider_display_name = std::move(read->provider_display_name);
    out.server_stores_holds = read->server_stores_holds;
  }
  co_return out;
}

asio::awaitable<gc::Outcome<nlohmann::ordered_json>> delete_vantrel_account(
    uictx::UiCtx& ctx, vantrel_sync::client::CallEnv env) {
  auto token = co_await ctx.auth_jwt();
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto deleted = co_await account::rpc::delete_account(std::move(*token), std::move(env));
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  // The account is gone: this device signs out too. When the stored sign-in cannot be removed, the
  // daemon still gives up the dead account's credential, and the page learns that the deletion
  // itself went through.
  auto forgotten = co_await ctx.forget_session();
  if (!forgotten) {
    co_await gc::invalidate_vantrel_jwt_push_cache();
    (void)co_await gc::set_vantrel_sync_jwt("", false);
    co_await gc::reset_grpc_client_cache();
    co_return std::unexpected(std::string(kDeletedButNotSignedOut) + forgotten.error());
  }
  nlohmann::ordered_json out;
  out["signInDeleted"] = deleted->sign_in_deleted();
  co_return out;
}

void register_account_commands(CommandBodies& bodies, std::shared_ptr<uictx::UiCtx> ctx,
                               vantrel_sync::client::CallEnv env) {
  add_traced(bodies, "get_account_profile_command",
             OrderedBody([ctx, env](const json&) -> asio::awaitable<gc::Outcome<nlohmann::ordered_json>> {
               auto profile = co_await get_account_profile(*ctx, env);
               if (!profile) co_return std::unexpected(std::move(profile.error()));
               co_return account::to_json(*profile);
             }));
  add_traced(
      bodies, "set_display_name_command",
      OrderedBody([ctx, env](const json& args) -> asio::awaitable<gc::Outcome<nlohmann::ordered_json>> {
        auto name = args.value("displayName", std::string());
        auto profile = co_await set_display_name(*ctx, std::move(name), env);
        if (!profile) co_return std::unexpected(std::move(profile.error()));
        co_return account::to_json(*profile);
      }));
  add_traced(bodies, "delete_vantrel_account_command",
             OrderedBody([ctx, env](const json&) -> asio::awaitable<gc::Outcome<nlohmann::ordered_json>> {
               co_return co_await delete_vantrel_account(*ctx, env);
             }));
  register_sync_endpoint_command(bodies);
  register_social_commands(bodies, ctx, env);
}

}  // namespace vantrel_ui_commands::uicmd
