#include "sync/group.h"

#include "shared/runtime/unicode.h"
#include "sync/cloud_call.h"
#include "sync/partner/claim_payload.h"

namespace vantrel_sync::group {

std::string_view role_name(int role) {
  switch (role) {
    case pb::GROUP_MEMBER_ROLE_OWNER:
      return "Owner";
    case pb::GROUP_MEMBER_ROLE_MEMBER:
      return "Member";
    default:
      return "Unspecified";
  }
}

std::string_view invitation_state_name(int state) {
  switch (state) {
    case pb::GROUP_INVITATION_STATE_PENDING:
      return "Pending";
    case pb::GROUP_INVITATION_STATE_ACCEPTED:
      return "Accepted";
    case pb::GROUP_INVITATION_STATE_DECLINED:
      return "Declined";
    default:
      return "Unspecified";
  }
}

std::string_view message_kind_name(int kind) {
  switch (kind) {
    case pb::GROUP_MESSAGE_KIND_TEXT:
      return "Text";
    case pb::GROUP_MESSAGE_KIND_SYSTEM:
      return "System";
    case pb::GROUP_MESSAGE_KIND_UNLOCK_REQUEST:
      return "UnlockRequest";
    default:
      return "Unspecified";
  }
}

std::string_view unlock_status_name(int status) {
  switch (status) {
    case 1:
      return "Pending";
    case 2:
      return "Approved";
    case 3:
      return "Denied";
    case 4:
      return "Cancelled";
    case 5:
      return "Expired";
    default:
      return "Unspecified";
  }
}

namespace {

Json members_of(const google::protobuf::RepeatedPtrField<pb::GroupMember>& members) {
  Json out = Json::array();
  auto& list = out.get_ref<Json::array_t&>();
  list.reserve(static_cast<std::size_t>(members.size()));
  for (const auto& m : members) list.push_back(member_from_proto(m));
  return out;
}

// A record's keys appended in their order, without the lookup `out[key]` makes for each (a list of
// groups holds thousands of members).
struct Record {
  Json json = Json::object();
  explicit Record(std::size_t keys) { json.get_ref<Json::object_t&>().reserve(keys); }
  template <class V>
  Record& add(const char* key, V&& value) {
    json.get_ref<Json::object_t&>().emplace_back(key, Json(std::forward<V>(value)));
    return *this;
  }
};
}  // namespace

Json member_from_proto(const pb::GroupMember& m) {
  Record r(4);
  r.add("userId", m.user_id()).add("role", role_name(m.role())).add("displayName", m.display_name());
  r.add("joinedAtUnix", m.joined_at_unix());
  return std::move(r.json);
}

Json invitation_from_proto(const pb::GroupInvitation& i) {
  Json out;
  out["id"] = i.id();
  out["groupId"] = i.group_id();
  out["groupName"] = i.group_name();
  out["inviterUserId"] = i.inviter_user_id();
  out["inviterDisplayName"] = i.inviter_display_name();
  out["inviteeUserId"] = i.invitee_user_id();
  out["inviteeDisplayName"] = i.invitee_display_name();
  out["state"] = invitation_state_name(i.state());
  out["createdAtUnix"] = i.created_at_unix();
  out["members"] = members_of(i.members());
  out["memberCount"] = i.member_count();
  return out;
}

Json group_from_proto(const pb::Group& g) {
  Json pending = Json::array();
  for (const auto& i : g.pending_invitations()) pending.push_back(invitation_from_proto(i));
  Record r(12);
  r.add("id", g.id())
      .add("name", g.name())
      .add("ownerUserId", g.owner_user_id())
      .add("role", role_name(g.role()));
  r.add("memberCount", g.member_count())
      .add("memberCap", g.member_cap())
      .add("createdAtUnix", g.created_at_unix());
  r.add("members", members_of(g.members()))
      .add("inviteCode", g.invite_code())
      .add("unreadCount", g.unread_count());
  r.add("pendingInvitations", std::move(pending)).add("direct", g.direct());
  return std::move(r.json);
}

Json message_from_proto(const pb::GroupMessage& m) {
  Json out;
  out["id"] = m.id();
  out["groupId"] = m.group_id();
  out["senderUserId"] = m.sender_user_id();
  out["senderDisplayName"] = m.sender_display_name();
  out["kind"] = message_kind_name(m.kind());
  out["body"] = m.body();
  out["unlockRequestId"] = m.unlock_request_id();
  out["seq"] = m.seq();
  out["deleted"] = m.deleted();
  out["createdAtUnix"] = m.created_at_unix();
  out["unlockStatus"] = unlock_status_name(m.unlock_status());
  out["unlockKind"] = partner::unlock_request_kind_name(m.unlock_kind());
  out["unlockRequestedDurationSeconds"] = m.unlock_requested_duration_seconds();
  if (m.unlock_then_delete()) out["unlockThenDelete"] = true;
  return out;
}

Json blocked_user_from_proto(const pb::BlockedUser& u) {
  Json out;
  out["userId"] = u.user_id();
  out["displayName"] = u.display_name();
  out["blockedAtUnix"] = u.blocked_at_unix();
  return out;
}

int report_reason_from_label(const std::optional<std::string>& label) {
  if (!label) return pb::CONTENT_REPORT_REASON_OTHER;
  const std::string_view word = vantrel_runtime::trim_white_space(*label);
  if (word == "Spam") return pb::CONTENT_REPORT_REASON_SPAM;
  if (word == "Harassment") return pb::CONTENT_REPORT_REASON_HARASSMENT;
  if (word == "Hate") return pb::CONTENT_REPORT_REASON_HATE;
  if (word == "Sexual") return pb::CONTENT_REPORT_REASON_SEXUAL;
  if (word == "Violence") return pb::CONTENT_REPORT_REASON_VIOLENCE;
  return pb::CONTENT_REPORT_REASON_OTHER;
}

std::optional<Json> event_payload(const pb::GroupEvent& event) {
  Json out;
  if (event.has_message_created()) {
    out["type"] = "message_created";
    out["message"] = message_from_proto(event.message_created());
  } else if (event.has_invitation_created()) {
    out["type"] = "invitation_created";
    out["invitation"] = invitation_from_proto(event.invitation_created());
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace vantrel_sync::group

namespace vantrel_sync::group::rpc {

namespace {

using cloud_call::Service;

template <class Resp, class Req>
asio::awaitable<std::expected<Resp, std::string>> call(const char* method, const char* label,
                                                       std::string token, Req request, CallEnv env) {
  co_return co_await cloud_call::direct<Resp>(Service::kGroup, method, label, std::move(token),
                                              std::move(request), std::move(env));
}

template <class Resp>
std::expected<Json, std::string> group_of(std::expected<Resp, std::string> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!answer->has_group()) return std::unexpected(std::string("missing group in response"));
  return group_from_proto(answer->group());
}

template <class Resp>
std::expected<Json, std::string> message_of(std::expected<Resp, std::string> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!answer->has_message()) return std::unexpected(std::string("missing message in response"));
  return message_from_proto(answer->message());
}

template <class T>
std::expected<Json, std::string> null_of(std::expected<T, std::string> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  return Json(nullptr);
}

Json ids_of(const google::protobuf::RepeatedPtrField<std::string>& ids) {
  Json out = Json::array();
  for (const auto& id : ids) out.push_back(id);
  return out;
}

}  // namespace

Result list_my_groups(std::string token, CallEnv env) {
  auto answer = co_await call<pb::ListMyGroupsResponse>("ListMyGroups", "list_my_groups", std::move(token),
                                                        pb::ListMyGroupsRequest(), std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  Json out = Json::array();
  for (const auto& g : answer->groups()) out.push_back(group_from_proto(g));
  co_return out;
}

Result list_profile_groups(std::string token, std::string profile_id, CallEnv env) {
  pb::ListProfileGroupsRequest q;
  q.set_profile_id(std::move(profile_id));
  auto answer = co_await call<pb::ListProfileGroupsResponse>("ListProfileGroups", "list_profile_groups",
                                                             std::move(token), std::move(q), std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return ids_of(answer->group_ids());
}

Result set_profile_groups(std::string token, std::string profile_id, std::vector<std::string> group_ids,
                          CallEnv env) {
  pb::SetProfileGroupsRequest q;
  q.set_profile_id(std::move(profile_id));
  for (auto& id : group_ids) q.add_group_ids(std::move(id));
  auto answer = co_await call<pb::SetProfileGroupsResponse>("SetProfileGroups", "set_profile_groups",
                                                            std::move(token), std::move(q), std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return ids_of(answer->group_ids());
}

Result create_group(std::string token, std::string name, std::vector<std::string> invite_user_ids,
                    CallEnv env) {
  pb::CreateGroupRequest q;
  q.set_name(std::move(name));
  for (auto& id : invite_user_ids) q.add_invite_user_ids(std::move(id));
  co_return group_of(co_await call<pb::CreateGroupResponse>("CreateGroup", "create_group", std::move(token),
                                                            std::move(q), std::move(env)));
}

Result rename_group(std::string token, std::string group_id, std::string name, CallEnv env) {
  pb::RenameGroupRequest q;
  q.set_group_id(std::move(group_id));
  q.set_name(std::move(name));
  co_return group_of(co_await call<pb::RenameGroupResponse>("RenameGroup", "rename_group", std::move(token),
                                                            std::move(q), std::move(env)));
}

Result delete_group(std::string token, std::string group_id, CallEnv env) {
  pb::DeleteGroupRequest q;
  q.set_group_id(std::move(group_id));
  co_return null_of(co_await call<pb::DeleteGroupResponse>("DeleteGroup", "delete_group", std::move(token),
                                                           std::move(q), std::move(env)));
}

Result leave_group(std::string token, std::string group_id, CallEnv env) {
  pb::LeaveGroupRequest q;
  q.set_group_id(std::move(group_id));
  auto answer = co_await call<pb::LeaveGroupResponse>("LeaveGroup", "leave_group", std::move(token),
                                                      std::move(q), std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Json(answer->deleted());
}

Result set_member_cap(std::string token, std::string group_id, std::int32_t member_cap, CallEnv env) {
  pb::SetMemberCapRequest q;
  q.set_group_id(std::move(group_id));
  q.set_member_cap(member_cap);
  co_return group_of(co_await call<pb::SetMemberCapResponse>("SetMemberCap", "set_member_cap",
                                                             std::move(token), std::move(q), std::move(env)));
}

Result invite_partners_to_group(std::string token, std::string group_id,
                                std::vector<std::string> invitee_user_ids, CallEnv env) {
  pb::InvitePartnersToGroupRequest q;
  q.set_group_id(std::move(group_id));
  for (auto& id : invitee_user_ids) q.add_invitee_user_ids(std::move(id));
  co_return group_of(co_await call<pb::InvitePartnersToGroupResponse>(
      "InvitePartnersToGroup", "invite_partners_to_group", std::move(token), std::move(q), std::move(env)));
}

Result list_my_group_invitations(std::string token, CallEnv env) {
  auto answer = co_await call<pb::ListMyGroupInvitationsResponse>(
      "ListMyGroupInvitations", "list_my_group_invitations", std::move(token),
      pb::ListMyGroupInvitationsRequest(), std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  Json out = Json::array();
  for (const auto& i : answer->invitations()) out.push_back(invitation_from_proto(i));
  co_return out;
}

Result respond_to_group_invitation(std::string token, std::string invitation_id, bool accept, CallEnv env) {
  pb::RespondToGroupInvitationRequest q;
  q.set_invitation_id(std::move(invitation_id));
  q.set_accept(accept);
  auto answer = co_await call<pb::RespondToGroupInvitationResponse>(
      "RespondToGroupInvitation", "respond_to_group_invitation", std::move(token), std::move(q),
      std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->has_group()) co_return Json(nullptr);
  co_return group_from_proto(answer->group());
}

Result preview_group_invite(std::string token, std::string invite_code, CallEnv env) {
  pb::PreviewGroupInviteRequest q;
  q.set_invite_code(std::move(invite_code));
  auto answer = co_await call<pb::PreviewGroupInviteResponse>("PreviewGroupInvite", "preview_group_invite",
                                                              std::move(token), std::move(q), std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  Json out;
  out["valid"] = answer->valid();
  out["groupName"] = answer->group_name();
  out["memberCount"] = answer->member_count();
  out["memberCap"] = answer->member_cap();
  out["full"] = answer->full();
  out["alreadyMember"] = answer->already_member();
  co_return out;
}

Result join_group_via_invite(std::string token, std::string invite_code, CallEnv env) {
  pb::JoinGroupViaInviteRequest q;
  q.set_invite_code(std::move(invite_code));
  co_return group_of(co_await call<pb::JoinGroupViaInviteResponse>(
      "JoinGroupViaInvite", "join_group_via_invite", std::move(token), std::move(q), std::move(env)));
}

Result regenerate_invite(std::string token, std::string group_id, CallEnv env) {
  pb::RegenerateInviteRequest q;
  q.set_group_id(std::move(group_id));
  auto answer = co_await call<pb::RegenerateInviteResponse>("RegenerateInvite", "regenerate_invite",
                                                            std::move(token), std::move(q), std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Json(answer->invite_code());
}

Result send_message(std::string token, std::string group_id, std::string body, CallEnv env) {
  pb::SendMessageRequest q;
  q.set_group_id(std::move(group_id));
  q.set_body(std::move(body));
  co_return message_of(co_await call<pb::SendMessageResponse>("SendMessage", "send_message", std::move(token),
                                                              std::move(q), std::move(env)));
}

Result list_group_messages(std::string token, std::string group_id, std::int64_t before_seq,
                           std::int32_t limit, CallEnv env) {
  pb::ListGroupMessagesRequest q;
  q.set_group_id(std::move(group_id));
  q.set_before_seq(before_seq);
  q.set_limit(limit);
  auto answer = co_await call<pb::ListGroupMessagesResponse>("ListGroupMessages", "list_group_messages",
                                                             std::move(token), std::move(q), std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  Json messages = Json::array();
  for (const auto& m : answer->messages()) messages.push_back(message_from_proto(m));
  Json out;
  out["messages"] = std::move(messages);
  out["hasMore"] = answer->has_more();
  co_return out;
}

Result delete_group_message(std::string token, std::string message_id, CallEnv env) {
  pb::DeleteGroupMessageRequest q;
  q.set_message_id(std::move(message_id));
  co_return message_of(co_await call<pb::DeleteGroupMessageResponse>(
      "DeleteGroupMessage", "delete_group_message", std::move(token), std::move(q), std::move(env)));
}

Result mark_group_read(std::string token, std::string group_id, CallEnv env) {
  pb::MarkGroupReadRequest q;
  q.set_group_id(std::move(group_id));
  auto answer = co_await call<pb::MarkGroupReadResponse>("MarkGroupRead", "mark_group_read", std::move(token),
                                                         std::move(q), std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Json(answer->last_read_seq());
}

Result report_content(std::string token, std::string group_id, std::optional<std::string> message_id,
                      std::optional<std::string> reported_user_id, std::optional<std::string> reason,
                      CallEnv env) {
  pb::ReportContentRequest q;
  q.set_group_id(std::move(group_id));
  q.set_message_id(message_id.value_or(""));
  q.set_reported_user_id(reported_user_id.value_or(""));
  q.set_reason(static_cast<pb::ContentReportReason>(report_reason_from_label(reason)));
  auto answer = co_await call<pb::ReportContentResponse>("ReportContent", "report_content", std::move(token),
                                                         std::move(q), std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  Json out;
  out["reportId"] = answer->report_id();
  co_return out;
}

Result block_user(std::string token, std::string user_id, std::optional<std::string> group_id, CallEnv env) {
  pb::BlockUserRequest q;
  q.set_user_id(std::move(user_id));
  q.set_group_id(group_id.value_or(""));
  co_return null_of(co_await call<pb::BlockUserResponse>("BlockUser", "block_user", std::move(token),
                                                         std::move(q), std::move(env)));
}

Result unblock_user(std::string token, std::string user_id, CallEnv env) {
  pb::UnblockUserRequest q;
  q.set_user_id(std::move(user_id));
  co_return null_of(co_await call<pb::UnblockUserResponse>("UnblockUser", "unblock_user", std::move(token),
                                                           std::move(q), std::move(env)));
}

Result list_blocked_users(std::string token, CallEnv env) {
  auto answer =
      co_await call<pb::ListBlockedUsersResponse>("ListBlockedUsers", "list_blocked_users", std::move(token),
                                                  pb::ListBlockedUsersRequest(), std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  Json out = Json::array();
  for (const auto& u : answer->users()) out.push_back(blocked_user_from_proto(u));
  co_return out;
}

Result remove_member(std::string token, std::string group_id, std::string user_id, CallEnv env) {
  pb::RemoveMemberRequest q;
  q.set_group_id(std::move(group_id));
  q.set_user_id(std::move(user_id));
  co_return group_of(co_await call<pb::RemoveMemberResponse>("RemoveMember", "remove_member",
                                                             std::move(token), std::move(q), std::move(env)));
}

asio::awaitable<std::expected<grpc_call::ServerStream<pb::GroupEvent>, std::string>> watch_group_events(
    std::string token, CallEnv env) {
  auto cloud = cloud_call::connect(Service::kGroup, env);
  if (!cloud) co_return std::unexpected(std::move(cloud.error()));
  auto request = auth::apply_bearer_str(call::Request<pb::WatchGroupEventsRequest>{}, token);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto stream = co_await client::within<grpc_call::ServerStream<pb::GroupEvent>>(
      env.time(), env.direct_bound,
      cloud->server_stream<pb::GroupEvent>("WatchGroupEvents", std::move(*request)));
  if (!stream) co_return std::unexpected("watch_group_events: " + status_text::status_text(stream.error()));
  co_return std::move(*stream);
}

}  // namespace vantrel_sync::group::rpc
