// vantrel_sync::group: the page's records of groups (GroupInfo, GroupMemberInfo, GroupInvitationInfo,
// GroupMessageInfo, BlockedUserInfo), made from the cloud's messages, and the desktop application's
// GroupService calls on behalf of the signed-in user (group::rpc).
//
// Records are JSON objects with camelCase keys in their fixed order. Enumerations reach the page as
// their enumerator's name; any other number, a negative one too, reads "Unspecified". Lists keep the
// cloud's order. Every call sends the page's values unchanged and names a failed call with its
// operation ("send_message: status: '...'"); an answer that lacks its required record fails with
// "missing group in response" or "missing message in response".
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "groups.pb.h"
#include "sync/client.h"

namespace vantrel_sync::group {

namespace pb = ::vantrel_daemon_protobuf;
using Json = nlohmann::ordered_json;

std::string_view role_name(int role);
std::string_view invitation_state_name(int state);
std::string_view message_kind_name(int kind);
std::string_view unlock_status_name(int status);

Json member_from_proto(const pb::GroupMember& member);
Json invitation_from_proto(const pb::GroupInvitation& invitation);
Json group_from_proto(const pb::Group& group);
Json message_from_proto(const pb::GroupMessage& message);
Json blocked_user_from_proto(const pb::BlockedUser& user);

// The ContentReportReason number of a report's label: "Spam" 1, "Harassment" 2, "Hate" 3,
// "Sexual" 4, "Violence" 5 after trimming Unicode white space, compared exactly; 6 (Other) for any
// other text and for none. Never 0.
int report_reason_from_label(const std::optional<std::string>& label);

// The payload of a "group-event" for the page: {"messageCreated": GroupMessageInfo} or
// {"invitationCreated": GroupInvitationInfo}; nothing for an event of no known kind.
std::optional<Json> event_payload(const pb::GroupEvent& event);

}  // namespace vantrel_sync::group

namespace vantrel_sync::group::rpc {

using Result = asio::awaitable<std::expected<Json, std::string>>;
using client::CallEnv;

Result list_my_groups(std::string token, CallEnv env = {});
Result list_profile_groups(std::string token, std::string profile_id, CallEnv env = {});
Result set_profile_groups(std::string token, std::string profile_id, std::vector<std::string> group_ids,
                          CallEnv env = {});
Result create_group(std::string token, std::string name, std::vector<std::string> invite_user_ids,
                    CallEnv env = {});
Result rename_group(std::string token, std::string group_id, std::string name, CallEnv env = {});
Result delete_group(std::string token, std::string group_id, CallEnv env = {});
Result leave_group(std::string token, std::string group_id, CallEnv env = {});
Result set_member_cap(std::string token, std::string group_id, std::int32_t member_cap, CallEnv env = {});
Result invite_partners_to_group(std::string token, std::string group_id,
                                std::vector<std::string> invitee_user_ids, CallEnv env = {});
Result list_my_group_invitations(std::string token, CallEnv env = {});
Result respond_to_group_invitation(std::string token, std::string invitation_id, bool accept,
                                   CallEnv env = {});
Result preview_group_invite(std::string token, std::string invite_code, CallEnv env = {});
Result join_group_via_invite(std::string token, std::string invite_code, CallEnv env = {});
Result regenerate_invite(std::string token, std::string group_id, CallEnv env = {});
Result send_message(std::string token, std::string group_id, std::string body, CallEnv env = {});
Result list_group_messages(std::string token, std::string group_id, std::int64_t before_seq,
                           std::int32_t limit, CallEnv env = {});
Result delete_group_message(std::string token, std::string message_id, CallEnv env = {});
Result mark_group_read(std::string token, std::string group_id, CallEnv env = {});
Result report_content(std::string token, std::string group_id, std::optional<std::string> message_id,
                      std::optional<std::string> reported_user_id, std::optional<std::string> reason,
                      CallEnv env = {});
Result block_user(std::string token, std::string user_id, std::optional<std::string> group_id,
                  CallEnv env = {});
Result unblock_user(std::string token, std::string user_id, CallEnv env = {});
Result list_blocked_users(std::string token, CallEnv env = {});
Result remove_member(std::string token, std::string group_id, std::string user_id, CallEnv env = {});

// GroupService/WatchGroupEvents with the token: the stream once its headers came (within the direct
// bound), or "watch_group_events: <status text>" (connect and credential failures unchanged).
asio::awaitable<std::expected<grpc_call::ServerStream<pb::GroupEvent>, std::string>> watch_group_events(
    std::string token, CallEnv env = {});

}  // namespace vantrel_sync::group::rpc
