// The fake cloud's social model: users, groups with their members, caps, invite codes, invitations
// and per-group message sequences, accountability partnerships and partner unlock requests, shared
// by every account the fake serves (a GroupService or PartnerService call sees the whole model, not
// only its own account's part).
//
// Users. A caller is the user whose id is the `sub` of its test token (make_test_token("iss", "ada")
// calls as user "ada"); the first call registers it with its id as display name. A test names users
// with Social::user(id, account key) and may set `display_name` there.
//
// Partnerships. CreatePartnershipInvite makes a pending partnership owned by the caller with the
// code "pcode-<n>"; AcceptPartnershipInvite by another user makes it accepted (the owner's own code,
// an unknown code or an answered one is FAILED_PRECONDITION/NOT_FOUND); RevokePartnership by either
// side makes it revoked (ok false for an id the caller is not part of). Both sides get
// `partnership_changed` on WatchPartnerEvents.
//
// Unlock requests. CreateUnlockRequest makes a pending request "ureq-<n>" of the caller; its
// partners (accepted partnerships where the caller is owner or partner) see it in
// ListPendingUnlockRequests and get `unlock_request_created`. ApproveUnlockRequest by such a partner
// makes it approved and issues the approval token "approval-<request id>": the owner's account then
// holds the grant (VerifyApprovalToken answers valid with the request's kind and duration), each of
// its devices claims it once with ClaimUnlockApproval for that profile (by the request's `device_id`;
// callers that name no device share one claim; an Edit only with accepts_edit), and the owner gets
// `unlock_request_updated` and `unlock_approval_granted` (with the token). Deny and cancel change the state
// and tell both sides. A request that is not pending is FAILED_PRECONDITION; one of a stranger NOT_FOUND.
// Claims queued on the account (Account::claims) still come first.
//
// Groups. CreateGroup makes "grp-<n>" owned by the caller, cap 50, invite code "gcode-<n>"; invited
// users get a pending invitation ("inv-<n>") and `invitation_created` on WatchGroupEvents. Joining by
// code or accepting adds a member; a full group (member count at the cap) refuses with
// FAILED_PRECONDITION "group is full". Messages take the group's next sequence number from 1; every
// member's WatchGroupEvents gets `message_created`. ListGroupMessages answers the newest `limit`
// (100 when 0 or less) below `before_seq` (all when 0 or less), oldest first, with has_more.
// Only the owner renames, deletes, caps, removes members; non-members get NOT_FOUND.
//
// Times are the model's clock `now`, one second further at every change.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "groups.pb.h"
#include "partners.pb.h"

namespace vantrel_test::fake_cloud {

struct SocialUser {
  std::string id;
  std::string account;  // "iss|sub" of the user's token: the key its event streams are opened under
  std::string display_name;
  std::vector<::vantrel_daemon_protobuf::BlockedUser> blocked;
};

struct SocialGroup {
  ::vantrel_daemon_protobuf::Group group;  // id, name, owner, cap, created, code, direct; members here
  std::vector<::vantrel_daemon_protobuf::GroupMessage> messages;
  std::int64_t next_seq = 1;
  std::map<std::string, std::int64_t> read_seq;  // user id -> last read sequence
};

struct SocialRequest {
  ::vantrel_daemon_protobuf::UnlockRequest request;
  std::string approval_token;  // once approved
  // The devices that claimed the approval ("" for callers that name none): each claims it once.
  std::set<std::string> claimed_by;
};

struct Social {
  std::map<std::string, SocialUser> users;  // by user id
  std::map<std::string, SocialGroup> groups;
  std::vector<std::string> group_order;  // creation order
  std::vector<::vantrel_daemon_protobuf::GroupInvitation> invitations;
  std::vector<::vantrel_daemon_protobuf::Partnership> partnerships;
  std::vector<SocialRequest> requests;
  std::map<std::string, std::vector<std::string>> profile_groups;  // "<user>/<profile>" -> group ids
  std::vector<::vantrel_daemon_protobuf::ReportContentRequest> reports;
  std::vector<::vantrel_daemon_protobuf::DisguiseAttempt> disguise_attempts;  // for histories
  std::int64_t now = 1'800'000'000;
  std::uint64_t next_id = 1;

  // The user `id`, registered under `account` when new (an empty account keeps the known one).
  SocialUser& user(const std::string& id, const std::string& account = {});
  std::string next(const std::string& prefix) { return prefix + "-" + std::to_string(next_id++); }
  std::int64_t tick() { return ++now; }
  // User ids of the accepted partners of `user_id` (either side).
  std::vector<std::string> partners_of(const std::string& user_id) const;
};

// The user id a token's account key ("iss|sub") calls as: its `sub`.
std::string user_id_of_account(const std::string& account);

}  // namespace vantrel_test::fake_cloud
