#include "ui/commands/account/social_commands.h"

#include "sync/group.h"
#include "sync/partner/page.h"
#include "ui/commands/account/cloud_watchers.h"
#include "ui/commands/dispatch/args.h"
#include "ui/commands/dispatch/uicmd.h"
#include "ui/commands/installer/daemon_outcomes.h"

namespace vantrel_ui_commands::uicmd {
namespace {

namespace gc = vantrel_ui_commands::grpc_client;
namespace group = vantrel_sync::group;
namespace partner = vantrel_sync::partner;
namespace logging = vantrel_types::logging;
using nlohmann::json;
using Json = nlohmann::ordered_json;
using Env = vantrel_sync::client::CallEnv;
using Call =
    std::function<asio::awaitable<std::expected<Json, std::string>>(std::string token, const json& args)>;

std::string text(const json& a, const char* key) {
  auto it = a.find(key);
  return it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::optional<std::string> opt_text(const json& a, const char* key) {
  auto it = a.find(key);
  if (it == a.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
std::vector<std::string> list(const json& a, const char* key) {
  std::vector<std::string> out;
  auto it = a.find(key);
  if (it != a.end() && it->is_array())
    for (const auto& v : *it) out.push_back(v.get<std::string>());
  return out;
}
bool flag(const json& a, const char* key) {
  auto it = a.find(key);
  return it != a.end() && it->is_boolean() && it->get<bool>();
}
template <class T>
T number(const json& a, const char* key) {
  auto it = a.find(key);
  return it != a.end() && it->is_number_integer() ? it->get<T>() : T{};
}

// The span fields, each recorded from the page's arguments when the span opens.
using Recorder = std::function<void(const logging::SpanHandle&, const json&)>;
SpanFields fields(std::vector<std::string> keys, Recorder at_creation) {
  return SpanFields{std::move(keys), std::move(at_creation)};
}
SpanFields text_field(const char* field, const char* key) {
  return fields({field}, [field, key](const logging::SpanHandle& span, const json& a) {
    span.record(logging::Field(field, text(a, key)));
  });
}

// One cloud command: the token from the UI context (its failure unchanged, nothing sent), then the
// call with it.
void add_cloud(CommandBodies& bodies, std::string_view name, std::shared_ptr<uictx::UiCtx> ctx, Call call,
               SpanFields span = {}) {
  add_traced(
      bodies, name,
      OrderedBody([ctx, call = std::move(call)](const json& args) -> asio::awaitable<gc::Outcome<Json>> {
        auto token = co_await ctx->auth_jwt();
        if (!token) co_return std::unexpected(std::move(token.error()));
        co_return co_await call(std::move(*token), args);
      }),
      std::move(span));
}

// A proposed edit as the page writes it: {draft, base} or [draft, base], both texts.
std::expected<std::optional<partner::ProposedEditInfo>, std::string> proposed_edit(const json& a) {
  auto it = a.find("proposedEdit");
  // Missing and null alike: no proposed edit.
  if (it == a.end() || it->is_null()) return std::nullopt;
  auto refuse = [](std::string reason) {
    return std::unexpected(invalid_args("create_unlock_request_command", "proposedEdit", reason));
  };
  if (it->is_array()) {
    if (it->size() != 2 || !(*it)[0].is_string() || !(*it)[1].is_string())
      return refuse("invalid length " + std::to_string(it->size()) +
                    ", expected struct ProposedEditInfo with 2 elements");
    return partner::ProposedEditInfo{(*it)[0].get<std::string>(), (*it)[1].get<std::string>()};
  }
  for (const char* key : {"draft", "base"}) {
    auto field = it->find(key);
    if (field == it->end()) return refuse(std::string("missing field `") + key + "`");
    if (!field->is_string()) return refuse(std::string("invalid type for `") + key + "`, expected a string");
  }
  return partner::ProposedEditInfo{(*it)["draft"].get<std::string>(), (*it)["base"].get<std::string>()};
}

void register_group_commands(CommandBodies& b, const std::shared_ptr<uictx::UiCtx>& ctx, const Env& env) {
  namespace rpc = group::rpc;
  add_cloud(b, "list_my_groups_command", ctx,
            [env](std::string t, const json&) { return rpc::list_my_groups(std::move(t), env); });
  add_cloud(
      b, "list_profile_groups_command", ctx,
      [env](std::string t, const json& a) {
        return rpc::list_profile_groups(std::move(t), text(a, "profileId"), env);
      },
      text_field("profile_id", "profileId"));
  add_cloud(
      b, "set_profile_groups_command", ctx,
      [env](std::string t, const json& a) {
        return rpc::set_profile_groups(std::move(t), text(a, "profileId"), list(a, "groupIds"), env);
      },
      fields({"profile_id", "group_count"}, [](const logging::SpanHandle& s, const json& a) {
        s.record(logging::Field("profile_id", text(a, "profileId")));
        s.record(logging::Field("group_count", list(a, "groupIds").size()));
      }));
  add_cloud(
      b, "create_group_command", ctx,
      [env](std::string t, const json& a) {
        return rpc::create_group(std::move(t), text(a, "name"), list(a, "inviteUserIds"), env);
      },
      fields({"invite_count"}, [](const logging::SpanHandle& s, const json& a) {
        s.record(logging::Field("invite_count", list(a, "inviteUserIds").size()));
      }));
  add_cloud(
      b, "rename_group_command", ctx,
      [env](std::string t, const json& a) {
        return rpc::rename_group(std::move(t), text(a, "groupId"), text(a, "name"), env);
      },
      text_field("group_id", "groupId"));
  add_cloud(
      b, "delete_group_command", ctx,
      [env](std::string t, const json& a) {
        return rpc::delete_group(std::move(t), text(a, "groupId"), env);
      },
      text_field("group_id", "groupId"));
  add_cloud(
      b, "leave_group_command", ctx,
      [env](std::string t, const json& a) { return rpc::leave_group(std::move(t), text(a, "groupId"), env); },
      text_field("group_id", "groupId"));
  add_cloud(
      b, "set_group_member_cap_command", ctx,
      [env](std::string t, const json& a) {
        return rpc::set_member_cap(std::move(t), text(a, "groupId"), number<std::int32_t>(a, "memberCap"),
                                   env);
      },
      fields({"group_id", "member_cap"}, [](const logging::SpanHandle& s, const json& a) {
        s.record(logging::Field("group_id", text(a, "groupId")));
        s.record(logging::Field("member_cap", number<std::int32_t>(a, "memberCap")));
      }));
  add_cloud(
      b, "invite_partners_to_group_command", ctx,
      [env](std::string t, const json& a) {
        return rpc::invite_partners_to_group(std::move(t), text(a, "groupId"), list(a, "inviteeUserIds"),
                                             env);
      },
      fields({"group_id", "invite_count"}, [](const logging::SpanHandle& s, const json& a) {
        s.record(logging::Field("group_id", text(a, "groupId")));
        s.record(logging::Field("invite_count", list(a, "inviteeUserIds").size()));
      }));
  add_cloud(b, "list_my_group_invitations_command", ctx,
            [env](std::string t, const json&) { return rpc::list_my_group_invitations(std::move(t), env); });
  add_cloud(
      b, "respond_to_group_invitation_command", ctx,
      [env](std::string t, const json& a) {
        return rpc::respond_to_group_invitation(std::move(t), text(a, "invitationId"), flag(a, "accept"),
                                                env);
      },
      fields({"accept"}, [](const logging::SpanHandle& s, const json& a) {
        s.record(logging::Field("accept", flag(a, "accept")));
      }));
  add_cloud(b, "preview_group_invite_command", ctx, [env](std::string t, const json& a) {
    return rpc::preview_group_invite(std::move(t), text(a, "inviteCode"), env);
  });
  add_cloud(b, "join_group_via_invite_command", ctx, [env](std::string t, const json& a) {
    return rpc::join_group_via_invite(std::move(t), text(a, "inviteCode"), env);
  });
  add_cloud(
      b, "regenerate_group_invite_command", ctx,
      [env](std::string t, const json& a) {
        return rpc::regenerate_invite(std::move(t), text(a, "groupId"), env);
      },
      text_field("group_id", "groupId"));
  add_cloud(
      b, "send_group_message_command", ctx,
      [env](std::string t, const json& a) {
        return rpc::send_message(std::move(t), text(a, "groupId"), text(a, "body"), env);
      },
      text_field("group_id", "groupId"));
  add_cloud(
      b, "list_group_messages_command", ctx,
      [env](std::string t, const json& a) {
        return rpc::list_group_messages(std::move(t), text(a, "groupId"),
                                        number<std::int64_t>(a, "beforeSeq"),
                                        number<std::int32_t>(a, "limit"), env);
      },
      fields({"group_id", "before_seq", "limit"}, [](const logging::SpanHandle& s, const json& a) {
        s.record(logging::Field("group_id", text(a, "groupId")));
        s.record(logging::Field("before_seq", number<std::int64_t>(a, "beforeSeq")));
        s.record(logging::Field("limit", number<std::int32_t>(a, "limit")));
      }));
  add_cloud(b, "delete_group_message_command", ctx, [env](std::string t, const json& a) {
    return rpc::delete_group_message(std::move(t), text(a, "messageId"), env);
  });
  add_cloud(
      b, "mark_group_read_command", ctx,
      [env](std::string t, const json& a) {
        return rpc::mark_group_read(std::move(t), text(a, "groupId"), env);
      },
      text_field("group_id", "groupId"));
  add_cloud(
      b, "report_content_command", ctx,
      [env](std::string t, const json& a) {
        return rpc::report_content(std::move(t), text(a, "groupId"), opt_text(a, "messageId"),
                                   opt_text(a, "reportedUserId"), opt_text(a, "reason"), env);
      },
      text_field("group_id", "groupId"));
  add_cloud(b, "block_user_command", ctx, [env](std::string t, const json& a) {
    return rpc::block_user(std::move(t), text(a, "userId"), opt_text(a, "groupId"), env);
  });
  add_cloud(b, "unblock_user_command", ctx, [env](std::string t, const json& a) {
    return rpc::unblock_user(std::move(t), text(a, "userId"), env);
  });
  add_cloud(b, "list_blocked_users_command", ctx,
            [env](std::string t, const json&) { return rpc::list_blocked_users(std::move(t), env); });
  add_cloud(
      b, "remove_group_member_command", ctx,
      [env](std::string t, const json& a) {
        return rpc::remove_member(std::move(t), text(a, "groupId"), text(a, "userId"), env);
      },
      text_field("group_id", "groupId"));
}

void register_partner_commands(CommandBodies& b, const std::shared_ptr<uictx::UiCtx>& ctx, const Env& env) {
  namespace rpc = partner::rpc;
  add_cloud(b, "create_partnership_invite_command", ctx,
            [env](std::string t, const json&) { return rpc::create_partnership_invite(std::move(t), env); });
  add_cloud(b, "preview_partnership_invite_command", ctx, [env](std::string t, const json& a) {
    return rpc::preview_partnership_invite(std::move(t), text(a, "inviteCode"), env);
  });
  add_cloud(b, "accept_partnership_invite_command", ctx, [env](std::string t, const json& a) {
    return rpc::accept_partnership_invite(std::move(t), text(a, "inviteCode"), env);
  });
  add_cloud(b, "list_partnerships_command", ctx,
            [env](std::string t, const json&) { return rpc::list_partnerships(std::move(t), env); });
  add_cloud(
      b, "revoke_partnership_command", ctx,
      [env](std::string t, const json& a) {
        return rpc::revoke_partnership(std::move(t), text(a, "partnershipId"), env);
      },
      text_field("partnership_id", "partnershipId"));

  // The argument's checks come before the token: a proposed edit that does not decode makes no call.
  add_traced(
      b, "create_unlock_request_command",
      OrderedBody([ctx, env](const json& a) -> asio::awaitable<gc::Outcome<Json>> {
        auto edit = proposed_edit(a);
        if (!edit) co_return std::unexpected(std::move(edit.error()));
        auto token = co_await ctx->auth_jwt();
        if (!token) co_return std::unexpected(std::move(token.error()));
        rpc::UnlockRequestAsk ask{text(a, "profileId"), text(a, "message"),
                                  opt_text(a, "kind"),  number<std::uint64_t>(a, "requestedDurationSeconds"),
                                  std::move(*edit),     flag(a, "thenDelete")};
        co_return co_await rpc::create_unlock_request_then_delete(std::move(*token), std::move(ask), env);
      }),
      fields({"profile_id", "kind"}, [](const logging::SpanHandle& s, const json& a) {
        s.record(logging::Field("profile_id", text(a, "profileId")));
        const auto kind = opt_text(a, "kind");
        s.record(logging::Field(
            "kind", daemon_outcomes::known(kind ? std::optional<std::string_view>(*kind) : std::nullopt,
                                           {"Unlock", "TemporaryDisable", "Edit"})));
      }));
  add_cloud(
      b, "cancel_unlock_request_command", ctx,
      [env](std::string t, const json& a) {
        return rpc::cancel_unlock_request(std::move(t), text(a, "requestId"), env);
      },
      text_field("request_id", "requestId"));
  add_cloud(
      b, "claim_unlock_approval_command", ctx,
      [env](std::string t, const json& a) {
        return rpc::claim_unlock_approval(std::move(t), text(a, "profileId"), flag(a, "acceptsEdit"), env);
      },
      text_field("profile_id", "profileId"));
  add_cloud(b, "list_my_unlock_requests_command", ctx, [env](std::string t, const json& a) {
    return rpc::list_my_unlock_requests(std::move(t), text(a, "profileId"), env);
  });
  add_cloud(
      b, "approve_unlock_request_command", ctx,
      [env](std::string t, const json& a) {
        return rpc::approve_unlock_request(std::move(t), text(a, "requestId"), env);
      },
      text_field("request_id", "requestId"));
  add_cloud(
      b, "deny_unlock_request_command", ctx,
      [env](std::string t, const json& a) {
        return rpc::deny_unlock_request(std::move(t), text(a, "requestId"), env);
      },
      text_field("request_id", "requestId"));
  add_cloud(b, "list_pending_unlock_requests_command", ctx, [env](std::string t, const json&) {
    return rpc::list_pending_unlock_requests(std::move(t), env);
  });
  add_cloud(
      b, "list_unlock_request_history_command", ctx,
      [env](std::string t, const json& a) {
        return rpc::list_unlock_request_history(std::move(t), text(a, "partnershipId"), env);
      },
      text_field("partnership_id", "partnershipId"));
}

// The page's events through the UI context.
class CtxEmitter : public uictx::UiEmitter {
 public:
  explicit CtxEmitter(std::shared_ptr<uictx::UiCtx> ctx) : ctx_(std::move(ctx)) {}
  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    ctx_->emit(event, std::move(payload));
  }

 private:
  std::shared_ptr<uictx::UiCtx> ctx_;
};

void register_watch_commands(CommandBodies& b, const std::shared_ptr<uictx::UiCtx>& ctx, const Env& env) {
  auto emitter = std::make_shared<CtxEmitter>(ctx);
  auto jwt = watchers::background_jwt_source(ctx);
  (void)b.add_spawned(
      "start_watch_group_events_command", [emitter, jwt, env](CallContext call) -> asio::awaitable<Answer> {
        watchers::start_watch_group_events(emitter, jwt, validated_ui_trace_id(call.args), env);
        co_return Answer::success(nullptr);
      });
  (void)b.add_spawned(
      "start_watch_partner_events_command", [emitter, jwt, env](CallContext call) -> asio::awaitable<Answer> {
        watchers::start_watch_partner_events(emitter, jwt, validated_ui_trace_id(call.args), env);
        co_return Answer::success(nullptr);
      });
}

}  // namespace

void register_social_commands(CommandBodies& bodies, std::shared_ptr<uictx::UiCtx> ctx, Env env) {
  register_group_commands(bodies, ctx, env);
  register_partner_commands(bodies, ctx, env);
  register_watch_commands(bodies, ctx, env);
}

Json get_sync_endpoint() {
  const std::string uri = vantrel_sync::client::vantrel_sync_uri();
  Json out;
  out["activeUri"] = uri;
  out["productionUri"] = "";
  out["resolvedUri"] = uri;
  out["overrideSupported"] = false;
  out["overrideUri"] = "";
  return out;
}

void register_sync_endpoint_command(CommandBodies& bodies) {
  (void)bodies.add_at_once("get_sync_endpoint_command",
                           [](const CallContext&) { return Answer::success(get_sync_endpoint()); });
}

}  // namespace vantrel_ui_commands::uicmd
