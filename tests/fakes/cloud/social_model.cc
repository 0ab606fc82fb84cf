// The GroupService and PartnerService handlers of the fake over its social model (social_model.h).
#include "tests/fakes/cloud/social_model.h"

#include <algorithm>

#include "tests/fakes/cloud/fake_cloud.h"
#include "tests/fakes/cloud/grpc_wire.h"

namespace vantrel_test::fake_cloud {

namespace {

namespace pb = ::vantrel_daemon_protobuf;
using grpc::StatusCode;

constexpr int kDefaultCap = 50;
constexpr char kPartnerEvents[] = "PartnerService/WatchPartnerEvents";
constexpr char kGroupEvents[] = "GroupService/WatchGroupEvents";

std::string encode(const google::protobuf::Message& m) {
  std::string out;
  m.SerializeToString(&out);
  return out;
}

Answer reply_with(const google::protobuf::Message& m) {
  Answer a;
  a.kind = Answer::Kind::Reply;
  a.payload = encode(m);
  return a;
}

Answer refuse(StatusCode code, std::string message) {
  Answer a;
  a.kind = Answer::Kind::Status;
  a.code = static_cast<int>(code);
  a.message = std::move(message);
  return a;
}

template <class T>
const T& req(const CallContext& ctx) {
  return static_cast<const T&>(ctx.request);
}

// Events to send once the answer is out: (method, framed item, account).
struct Outbox {
  std::vector<std::tuple<std::string, std::string, std::string>> items;
  void add(const Social& s, const char* method, const google::protobuf::Message& item,
           const std::string& user_id) {
    auto it = s.users.find(user_id);
    if (it == s.users.end() || it->second.account.empty()) return;
    items.emplace_back(method, grpc_wire::frame(encode(item)), it->second.account);
  }
};

pb::GroupMember* member_of(pb::Group& g, const std::string& user_id) {
  for (auto& m : *g.mutable_members())
    if (m.user_id() == user_id) return &m;
  return nullptr;
}

// The group as `viewer` sees it: its role, its unread count, the pending invitations.
pb::Group view(const Social& s, const SocialGroup& sg, const std::string& viewer) {
  pb::Group g = sg.group;
  g.set_member_count(g.members_size());
  g.set_role(pb::GROUP_MEMBER_ROLE_UNSPECIFIED);
  for (const auto& m : g.members())
    if (m.user_id() == viewer) g.set_role(m.role());
  auto read = sg.read_seq.find(viewer);
  const std::int64_t last = read == sg.read_seq.end() ? 0 : read->second;
  std::int64_t unread = 0;
  for (const auto& msg : sg.messages)
    if (msg.seq() > last && !msg.deleted() && msg.sender_user_id() != viewer) ++unread;
  g.set_unread_count(unread);
  for (const auto& inv : s.invitations)
    if (inv.group_id() == g.id() && inv.state() == pb::GROUP_INVITATION_STATE_PENDING)
      *g.add_pending_invitations() = inv;
  return g;
}

void add_member(Social& s, SocialGroup& sg, const std::string& user_id, pb::GroupMemberRole role) {
  if (member_of(sg.group, user_id)) return;
  auto* m = sg.group.add_members();
  m->set_user_id(user_id);
  m->set_role(role);
  m->set_display_name(s.user(user_id).display_name);
  m->set_joined_at_unix(s.tick());
}

pb::GroupInvitation invite(Social& s, SocialGroup& sg, const std::string& inviter, const std::string& invitee,
                           Outbox& out) {
  pb::GroupInvitation inv;
  inv.set_id(s.next("inv"));
  inv.set_group_id(sg.group.id());
  inv.set_group_name(sg.group.name());
  inv.set_inviter_user_id(inviter);
  inv.set_inviter_display_name(s.user(inviter).display_name);
  inv.set_invitee_user_id(invitee);
  inv.set_invitee_display_name(s.user(invitee).display_name);
  inv.set_state(pb::GROUP_INVITATION_STATE_PENDING);
  inv.set_created_at_unix(s.tick());
  *inv.mutable_members() = sg.group.members();
  inv.set_member_count(sg.group.members_size());
  s.invitations.push_back(inv);
  pb::GroupEvent ev;
  *ev.mutable_invitation_created() = inv;
  out.add(s, kGroupEvents, ev, invitee);
  return inv;
}

bool full(const SocialGroup& sg) {
  return sg.group.members_size() >= sg.group.member_cap();
}

}  // namespace

SocialUser& Social::user(const std::string& id, const std::string& account) {
  auto& u = users[id];
  if (u.id.empty()) {
    u.id = id;
    u.display_name = id;
  }
  if (!account.empty()) u.account = account;
  return u;
}

std::vector<std::string> Social::partners_of(const std::string& user_id) const {
  std::vector<std::string> out;
  for (const auto& p : partnerships) {
    if (p.status() != pb::PARTNERSHIP_STATUS_ACCEPTED) continue;
    if (p.owner_user_id() == user_id) out.push_back(p.partner_user_id());
    if (p.partner_user_id() == user_id) out.push_back(p.owner_user_id());
  }
  return out;
}

std::string user_id_of_account(const std::string& account) {
  const auto bar = account.rfind('|');
  return bar == std::string::npos ? account : account.substr(bar + 1);
}

void FakeCloud::install_social_models() {
  // Every social handler: the caller registered, the model changed, events sent after the answer.
  using Body = std::function<Answer(Social&, const std::string& me, CallContext&, Outbox&)>;
  auto social = [this](std::string method, Body body) {
    handlers_[method] = [this, body = std::move(body)](CallContext& ctx) {
      const std::string me = user_id_of_account(ctx.call.account);
      social_.user(me, ctx.call.account);
      Outbox out;
      Answer a = body(social_, me, ctx, out);
      if (!out.items.empty()) {
        auto previous = std::move(a.after);
        a.after = [this, items = std::move(out.items), previous] {
          if (previous) previous();
          for (const auto& [method, framed, account] : items)
            for (const auto& st : streams_)
              if (st.method == method && st.account == account) st.exchange->send_data(framed);
        };
      }
      return a;
    };
  };
  auto find_group = [](Social& s, const std::string& id, const std::string& me) -> SocialGroup* {
    auto it = s.groups.find(id);
    if (it == s.groups.end() || !member_of(it->second.group, me)) return nullptr;
    return &it->second;
  };
  auto owned_group = [find_group](Social& s, const std::string& id, const std::string& me,
                                  Answer* refusal) -> SocialGroup* {
    auto* g = find_group(s, id, me);
    if (!g) {
      *refusal = refuse(StatusCode::NOT_FOUND, "no such group");
      return nullptr;
    }
    if (g->group.owner_user_id() != me) {
      *refusal = refuse(StatusCode::PERMISSION_DENIED, "only the group's owner may do that");
      return nullptr;
    }
    return g;
  };

  // ---- Groups
  social("GroupService/CreateGroup", [](Social& s, const std::string& me, CallContext& ctx, Outbox& out) {
    const auto& q = req<pb::CreateGroupRequest>(ctx);
    if (q.name().empty()) return refuse(StatusCode::INVALID_ARGUMENT, "a group needs a name");
    const std::string id = s.next("grp");
    auto& sg = s.groups[id];
    s.group_order.push_back(id);
    sg.group.set_id(id);
    sg.group.set_name(q.name());
    sg.group.set_owner_user_id(me);
    sg.group.set_member_cap(kDefaultCap);
    sg.group.set_created_at_unix(s.tick());
    sg.group.set_invite_code("gcode-" + id.substr(4));
    add_member(s, sg, me, pb::GROUP_MEMBER_ROLE_OWNER);
    for (const auto& invitee : q.invite_user_ids())
      if (invitee != me) invite(s, sg, me, invitee, out);
    pb::CreateGroupResponse r;
    *r.mutable_group() = view(s, sg, me);
    return reply_with(r);
  });
  social("GroupService/RenameGroup",
         [owned_group](Social& s, const std::string& me, CallContext& ctx, Outbox&) {
           const auto& q = req<pb::RenameGroupRequest>(ctx);
           Answer refusal;
           auto* g = owned_group(s, q.group_id(), me, &refusal);
           if (!g) return refusal;
           g->group.set_name(q.name());
           pb::RenameGroupResponse r;
           *r.mutable_group() = view(s, *g, me);
           return reply_with(r);
         });
  social("GroupService/DeleteGroup",
         [owned_group](Social& s, const std::string& me, CallContext& ctx, Outbox&) {
           Answer refusal;
           const std::string id = req<pb::DeleteGroupRequest>(ctx).group_id();
           if (!owned_group(s, id, me, &refusal)) return refusal;
           s.groups.erase(id);
           std::erase(s.group_order, id);
           return reply_with(pb::DeleteGroupResponse());
         });
  social("GroupService/LeaveGroup",
         [find_group](Social& s, const std::string& me, CallContext& ctx, Outbox&) {
           const std::string id = req<pb::LeaveGroupRequest>(ctx).group_id();
           auto* g = find_group(s, id, me);
           if (!g) return refuse(StatusCode::NOT_FOUND, "no such group");
           auto* members = g->group.mutable_members();
           members->erase(std::remove_if(members->begin(), members->end(),
                                         [&](const pb::GroupMember& m) { return m.user_id() == me; }),
                          members->end());
           pb::LeaveGroupResponse r;
           if (g->group.members().empty()) {
             s.groups.erase(id);
             std::erase(s.group_order, id);
             r.set_deleted(true);
           } else if (g->group.owner_user_id() == me) {
             g->group.set_owner_user_id(g->group.members(0).user_id());
             g->group.mutable_members(0)->set_role(pb::GROUP_MEMBER_ROLE_OWNER);
           }
           return reply_with(r);
         });
  social("GroupService/SetMemberCap",
         [owned_group](Social& s, const std::string& me, CallContext& ctx, Outbox&) {
           const auto& q = req<pb::SetMemberCapRequest>(ctx);
           Answer refusal;
           auto* g = owned_group(s, q.group_id(), me, &refusal);
           if (!g) return refusal;
           if (q.member_cap() < g->group.members_size())
             return refuse(StatusCode::INVALID_ARGUMENT, "the cap is below the member count");
           g->group.set_member_cap(q.member_cap());
           pb::SetMemberCapResponse r;
           *r.mutable_group() = view(s, *g, me);
           return reply_with(r);
         });
  social("GroupService/ListMyGroups", [](Social& s, const std::string& me, CallContext&, Outbox&) {
    pb::ListMyGroupsResponse r;
    for (const auto& id : s.group_order) {
      const auto& sg = s.groups.at(id);
      for (const auto& m : sg.group.members())
        if (m.user_id() == me) *r.add_groups() = view(s, sg, me);
    }
    return reply_with(r);
  });
  social("GroupService/ListProfileGroups", [](Social& s, const std::string& me, CallContext& ctx, Outbox&) {
    pb::ListProfileGroupsResponse r;
    for (const auto& id : s.profile_groups[me + "/" + req<pb::ListProfileGroupsRequest>(ctx).profile_id()])
      r.add_group_ids(id);
    return reply_with(r);
  });
  social("GroupService/SetProfileGroups", [](Social& s, const std::string& me, CallContext& ctx, Outbox&) {
    const auto& q = req<pb::SetProfileGroupsRequest>(ctx);
    auto& ids = s.profile_groups[me + "/" + q.profile_id()];
    ids.clear();
    for (const auto& id : q.group_ids())
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    pb::SetProfileGroupsResponse r;
    for (const auto& id : ids) r.add_group_ids(id);
    return reply_with(r);
  });
  social("GroupService/InvitePartnersToGroup",
         [find_group](Social& s, const std::string& me, CallContext& ctx, Outbox& out) {
           const auto& q = req<pb::InvitePartnersToGroupRequest>(ctx);
           auto* g = find_group(s, q.group_id(), me);
           if (!g) return refuse(StatusCode::NOT_FOUND, "no such group");
           pb::InvitePartnersToGroupResponse r;
           for (const auto& invitee : q.invitee_user_ids())
             if (!member_of(g->group, invitee)) *r.add_invitations() = invite(s, *g, me, invitee, out);
           *r.mutable_group() = view(s, *g, me);
           return reply_with(r);
         });
  social("GroupService/ListMyGroupInvitations", [](Social& s, const std::string& me, CallContext&, Outbox&) {
    pb::ListMyGroupInvitationsResponse r;
    for (const auto& inv : s.invitations)
      if (inv.invitee_user_id() == me && inv.state() == pb::GROUP_INVITATION_STATE_PENDING)
        *r.add_invitations() = inv;
    return reply_with(r);
  });
  social("GroupService/RespondToGroupInvitation",
         [](Social& s, const std::string& me, CallContext& ctx, Outbox&) {
           const auto& q = req<pb::RespondToGroupInvitationRequest>(ctx);
           for (auto& inv : s.invitations) {
             if (inv.id() != q.invitation_id() || inv.invitee_user_id() != me) continue;
             if (inv.state() != pb::GROUP_INVITATION_STATE_PENDING)
               return refuse(StatusCode::FAILED_PRECONDITION, "the invitation was answered already");
             auto g = s.groups.find(inv.group_id());
             if (g == s.groups.end()) return refuse(StatusCode::NOT_FOUND, "the group is gone");
             pb::RespondToGroupInvitationResponse r;
             if (!q.accept()) {
               inv.set_state(pb::GROUP_INVITATION_STATE_DECLINED);
               r.set_state(inv.state());
               return reply_with(r);
             }
             if (full(g->second)) return refuse(StatusCode::FAILED_PRECONDITION, "group is full");
             inv.set_state(pb::GROUP_INVITATION_STATE_ACCEPTED);
             add_member(s, g->second, me, pb::GROUP_MEMBER_ROLE_MEMBER);
             r.set_state(inv.state());
             *r.mutable_group() = view(s, g->second, me);
             return reply_with(r);
           }
           return refuse(StatusCode::NOT_FOUND, "no such invitation");
         });
  auto by_code = [](Social& s, const std::string& code) -> SocialGroup* {
    for (auto& [id, sg] : s.groups)
      if (!code.empty() && sg.group.invite_code() == code) return &sg;
    return nullptr;
  };
  social("GroupService/PreviewGroupInvite",
         [by_code](Social& s, const std::string& me, CallContext& ctx, Outbox&) {
           pb::PreviewGroupInviteResponse r;
           if (auto* g = by_code(s, req<pb::PreviewGroupInviteRequest>(ctx).invite_code())) {
             r.set_valid(true);
             r.set_group_name(g->group.name());
             r.set_member_count(g->group.members_size());
             r.set_member_cap(g->group.member_cap());
             r.set_full(full(*g));
             r.set_already_member(member_of(g->group, me) != nullptr);
           }
           return reply_with(r);
         });
  social("GroupService/JoinGroupViaInvite",
         [by_code](Social& s, const std::string& me, CallContext& ctx, Outbox&) {
           auto* g = by_code(s, req<pb::JoinGroupViaInviteRequest>(ctx).invite_code());
           if (!g) return refuse(StatusCode::NOT_FOUND, "no group has that invite code");
           if (!member_of(g->group, me)) {
             if (full(*g)) return refuse(StatusCode::FAILED_PRECONDITION, "group is full");
             add_member(s, *g, me, pb::GROUP_MEMBER_ROLE_MEMBER);
           }
           pb::JoinGroupViaInviteResponse r;
           *r.mutable_group() = view(s, *g, me);
           return reply_with(r);
         });
  social("GroupService/RegenerateInvite",
         [find_group](Social& s, const std::string& me, CallContext& ctx, Outbox&) {
           auto* g = find_group(s, req<pb::RegenerateInviteRequest>(ctx).group_id(), me);
           if (!g) return refuse(StatusCode::NOT_FOUND, "no such group");
           g->group.set_invite_code(s.next("gcode"));
           pb::RegenerateInviteResponse r;
           r.set_invite_code(g->group.invite_code());
           return reply_with(r);
         });
  social("GroupService/SendMessage",
         [find_group](Social& s, const std::string& me, CallContext& ctx, Outbox& out) {
           const auto& q = req<pb::SendMessageRequest>(ctx);
           auto* g = find_group(s, q.group_id(), me);
           if (!g) return refuse(StatusCode::NOT_FOUND, "no such group");
           if (q.body().empty()) return refuse(StatusCode::INVALID_ARGUMENT, "a message needs a body");
           pb::GroupMessage m;
           m.set_id(s.next("msg"));
           m.set_group_id(g->group.id());
           m.set_sender_user_id(me);
           m.set_sender_display_name(s.user(me).display_name);
           m.set_kind(pb::GROUP_MESSAGE_KIND_TEXT);
           m.set_body(q.body());
           m.set_seq(g->next_seq++);
           m.set_created_at_unix(s.tick());
           g->messages.push_back(m);
           pb::GroupEvent ev;
           *ev.mutable_message_created() = m;
           for (const auto& member : g->group.members()) out.add(s, kGroupEvents, ev, member.user_id());
           pb::SendMessageResponse r;
           *r.mutable_message() = m;
           return reply_with(r);
         });
  social("GroupService/ListGroupMessages",
         [find_group](Social& s, const std::string& me, CallContext& ctx, Outbox&) {
           const auto& q = req<pb::ListGroupMessagesRequest>(ctx);
           auto* g = find_group(s, q.group_id(), me);
           if (!g) return refuse(StatusCode::NOT_FOUND, "no such group");
           const std::size_t limit = q.limit() > 0 ? static_cast<std::size_t>(q.limit()) : 100;
           std::vector<const pb::GroupMessage*> below;
           for (const auto& m : g->messages)
             if (q.before_seq() <= 0 || m.seq() < q.before_seq()) below.push_back(&m);
           pb::ListGroupMessagesResponse r;
           const std::size_t first = below.size() > limit ? below.size() - limit : 0;
           for (std::size_t i = first; i < below.size(); ++i) *r.add_messages() = *below[i];
           r.set_has_more(first > 0);
           return reply_with(r);
         });
  social("GroupService/DeleteGroupMessage", [](Social& s, const std::string& me, CallContext& ctx, Outbox&) {
    const std::string id = req<pb::DeleteGroupMessageRequest>(ctx).message_id();
    for (auto& [gid, sg] : s.groups)
      for (auto& m : sg.messages) {
        if (m.id() != id || !member_of(sg.group, me)) continue;
        if (m.sender_user_id() != me && sg.group.owner_user_id() != me)
          return refuse(StatusCode::PERMISSION_DENIED, "only the sender or the owner may delete it");
        m.set_deleted(true);
        m.clear_body();
        pb::DeleteGroupMessageResponse r;
        *r.mutable_message() = m;
        return reply_with(r);
      }
    return refuse(StatusCode::NOT_FOUND, "no such message");
  });
  social("GroupService/MarkGroupRead",
         [find_group](Social& s, const std::string& me, CallContext& ctx, Outbox&) {
           auto* g = find_group(s, req<pb::MarkGroupReadRequest>(ctx).group_id(), me);
           if (!g) return refuse(StatusCode::NOT_FOUND, "no such group");
           g->read_seq[me] = g->next_seq - 1;
           pb::MarkGroupReadResponse r;
           r.set_last_read_seq(g->next_seq - 1);
           return reply_with(r);
         });
  social("GroupService/ReportContent", [](Social& s, const std::string&, CallContext& ctx, Outbox&) {
    s.reports.push_back(req<pb::ReportContentRequest>(ctx));
    pb::ReportContentResponse r;
    r.set_report_id("report-" + std::to_string(s.reports.size()));
    return reply_with(r);
  });
  social("GroupService/BlockUser", [](Social& s, const std::string& me, CallContext& ctx, Outbox&) {
    const auto& q = req<pb::BlockUserRequest>(ctx);
    if (q.user_id().empty() || q.user_id() == me)
      return refuse(StatusCode::INVALID_ARGUMENT, "that user cannot be blocked");
    auto& blocked = s.user(me).blocked;
    for (const auto& b : blocked)
      if (b.user_id() == q.user_id()) return reply_with(pb::BlockUserResponse());
    pb::BlockedUser b;
    b.set_user_id(q.user_id());
    b.set_display_name(s.user(q.user_id()).display_name);
    b.set_blocked_at_unix(s.tick());
    s.user(me).blocked.push_back(b);
    return reply_with(pb::BlockUserResponse());
  });
  social("GroupService/UnblockUser", [](Social& s, const std::string& me, CallContext& ctx, Outbox&) {
    const std::string id = req<pb::UnblockUserRequest>(ctx).user_id();
    std::erase_if(s.user(me).blocked, [&](const pb::BlockedUser& b) { return b.user_id() == id; });
    return reply_with(pb::UnblockUserResponse());
  });
  social("GroupService/ListBlockedUsers", [](Social& s, const std::string& me, CallContext&, Outbox&) {
    pb::ListBlockedUsersResponse r;
    for (const auto& b : s.user(me).blocked) *r.add_users() = b;
    return reply_with(r);
  });
  social("GroupService/RemoveMember", [owned_group](Social& s, const std::string& me, CallContext& ctx,
                                                    Outbox&) {
    const auto& q = req<pb::RemoveMemberRequest>(ctx);
    Answer refusal;
    auto* g = owned_group(s, q.group_id(), me, &refusal);
    if (!g) return refusal;
    if (q.user_id() == me) return refuse(StatusCode::INVALID_ARGUMENT, "the owner cannot remove itself");
    if (!member_of(g->group, q.user_id())) return refuse(StatusCode::NOT_FOUND, "not a member");
    auto* members = g->group.mutable_members();
    members->erase(std::remove_if(members->begin(), members->end(),
                                  [&](const pb::GroupMember& m) { return m.user_id() == q.user_id(); }),
                   members->end());
    pb::RemoveMemberResponse r;
    *r.mutable_group() = view(s, *g, me);
    return reply_with(r);
  });

  // ---- Partnerships
  auto tell_partnership = [](Social& s, const pb::Partnership& p, Outbox& out) {
    pb::PartnerEvent ev;
    *ev.mutable_partnership_changed() = p;
    out.add(s, kPartnerEvents, ev, p.owner_user_id());
    if (!p.partner_user_id().empty()) out.add(s, kPartnerEvents, ev, p.partner_user_id());
  };
  social("PartnerService/CreatePartnershipInvite",
         [](Social& s, const std::string& me, CallContext&, Outbox&) {
           pb::Partnership p;
           p.set_id(s.next("pship"));
           p.set_owner_user_id(me);
           p.set_owner_display_name(s.user(me).display_name);
           p.set_invite_code("pcode-" + p.id().substr(6));
           p.set_status(pb::PARTNERSHIP_STATUS_PENDING);
           p.set_created_at_unix(s.tick());
           s.partnerships.push_back(p);
           pb::CreatePartnershipInviteResponse r;
           r.set_partnership_id(p.id());
           r.set_invite_code(p.invite_code());
           return reply_with(r);
         });
  auto by_pcode = [](Social& s, const std::string& code) -> pb::Partnership* {
    for (auto& p : s.partnerships)
      if (!code.empty() && p.invite_code() == code) return &p;
    return nullptr;
  };
  social("PartnerService/PreviewPartnershipInvite",
         [by_pcode](Social& s, const std::string& me, CallContext& ctx, Outbox&) {
           pb::PreviewPartnershipInviteResponse r;
           auto* p = by_pcode(s, req<pb::PreviewPartnershipInviteRequest>(ctx).invite_code());
           if (p && p->status() == pb::PARTNERSHIP_STATUS_PENDING && p->owner_user_id() != me) {
             r.set_valid(true);
             r.set_owner_display_name(p->owner_display_name());
           }
           return reply_with(r);
         });
  social("PartnerService/AcceptPartnershipInvite",
         [by_pcode, tell_partnership](Social& s, const std::string& me, CallContext& ctx, Outbox& out) {
           auto* p = by_pcode(s, req<pb::AcceptPartnershipInviteRequest>(ctx).invite_code());
           if (!p) return refuse(StatusCode::NOT_FOUND, "no partnership has that invite code");
           if (p->owner_user_id() == me)
             return refuse(StatusCode::FAILED_PRECONDITION, "that is your own invite code");
           if (p->status() != pb::PARTNERSHIP_STATUS_PENDING)
             return refuse(StatusCode::FAILED_PRECONDITION, "the invite was used already");
           p->set_partner_user_id(me);
           p->set_partner_display_name(s.user(me).display_name);
           p->set_status(pb::PARTNERSHIP_STATUS_ACCEPTED);
           p->set_responded_at_unix(s.tick());
           tell_partnership(s, *p, out);
           pb::AcceptPartnershipInviteResponse r;
           *r.mutable_partnership() = *p;
           return reply_with(r);
         });
  social("PartnerService/ListPartnerships", [](Social& s, const std::string& me, CallContext&, Outbox&) {
    pb::ListPartnershipsResponse r;
    for (const auto& p : s.partnerships)
      if (p.owner_user_id() == me || p.partner_user_id() == me) *r.add_partnerships() = p;
    r.set_my_user_id(me);
    return reply_with(r);
  });
  social("PartnerService/RevokePartnership",
         [tell_partnership](Social& s, const std::string& me, CallContext& ctx, Outbox& out) {
           pb::RevokePartnershipResponse r;
           for (auto& p : s.partnerships) {
             if (p.id() != req<pb::RevokePartnershipRequest>(ctx).partnership_id()) continue;
             if (p.owner_user_id() != me && p.partner_user_id() != me) break;
             p.set_status(pb::PARTNERSHIP_STATUS_REVOKED);
             p.set_responded_at_unix(s.tick());
             tell_partnership(s, p, out);
             r.set_ok(true);
           }
           return reply_with(r);
         });

  // ---- Unlock requests
  auto tell_request = [](Social& s, const pb::UnlockRequest& r, bool created, Outbox& out) {
    pb::PartnerEvent ev;
    if (created)
      *ev.mutable_unlock_request_created() = r;
    else
      *ev.mutable_unlock_request_updated() = r;
    if (!created) out.add(s, kPartnerEvents, ev, r.owner_user_id());
    for (const auto& partner : s.partners_of(r.owner_user_id())) out.add(s, kPartnerEvents, ev, partner);
  };
  social("PartnerService/CreateUnlockRequest",
         [tell_request](Social& s, const std::string& me, CallContext& ctx, Outbox& out) {
           const auto& q = req<pb::CreateUnlockRequestRequest>(ctx);
           if (q.profile_id().empty())
             return refuse(StatusCode::INVALID_ARGUMENT, "a request names a profile");
           if (s.partners_of(me).empty())
             return refuse(StatusCode::FAILED_PRECONDITION, "you have no accountability partner");
           SocialRequest sr;
           auto& r = sr.request;
           r.set_id(s.next("ureq"));
           r.set_owner_user_id(me);
           r.set_owner_display_name(s.user(me).display_name);
           r.set_profile_id(q.profile_id());
           r.set_profile_name(q.profile_id());
           r.set_message(q.message());
           r.set_status(pb::UNLOCK_REQUEST_STATUS_PENDING);
           r.set_created_at_unix(s.tick());
           r.set_kind(q.kind());
           r.set_requested_duration_seconds(q.requested_duration_seconds());
           if (q.has_proposed_edit()) *r.mutable_proposed_edit() = q.proposed_edit();
           r.set_then_delete(q.then_delete());
           s.requests.push_back(sr);
           tell_request(s, r, true, out);
           pb::CreateUnlockRequestResponse a;
           *a.mutable_request() = r;
           return reply_with(a);
         });
  // The request `id` as `me` may decide it (a partner) or cancel it (its owner).
  auto decide = [this, tell_request](bool by_owner, pb::UnlockRequestStatus to) {
    return [this, tell_request, by_owner, to](Social& s, const std::string& me, CallContext& ctx,
                                              Outbox& out) -> Answer {
      const auto* field = ctx.request.GetDescriptor()->FindFieldByName("request_id");
      const std::string id = ctx.request.GetReflection()->GetString(ctx.request, field);
      for (auto& sr : s.requests) {
        auto& r = sr.request;
        if (r.id() != id) continue;
        const auto partners = s.partners_of(r.owner_user_id());
        const bool allowed = by_owner ? r.owner_user_id() == me
                                      : std::find(partners.begin(), partners.end(), me) != partners.end();
        if (!allowed) break;
        if (r.status() != pb::UNLOCK_REQUEST_STATUS_PENDING)
          return refuse(StatusCode::FAILED_PRECONDITION, "the request was decided already");
        r.set_status(to);
        r.set_decided_at_unix(s.tick());
        if (!by_owner) r.set_decided_by_user_id(me);
        tell_request(s, r, false, out);
        if (to == pb::UNLOCK_REQUEST_STATUS_APPROVED) {
          sr.approval_token = "approval-" + r.id();
          accounts_[s.user(r.owner_user_id()).account].grant(r.profile_id(), sr.approval_token, r.kind(),
                                                             r.requested_duration_seconds());
          pb::PartnerEvent ev;
          auto* g = ev.mutable_unlock_approval_granted();
          g->set_request_id(r.id());
          g->set_profile_id(r.profile_id());
          g->set_approval_token(sr.approval_token);
          g->set_kind(r.kind());
          g->set_then_delete(r.then_delete());
          out.add(s, kPartnerEvents, ev, r.owner_user_id());
          pb::ApproveUnlockRequestResponse a;
          *a.mutable_request() = r;
          a.set_approval_token(sr.approval_token);
          return reply_with(a);
        }
        pb::DenyUnlockRequestResponse a;  // the same shape as CancelUnlockRequestResponse
        *a.mutable_request() = r;
        return reply_with(a);
      }
      return refuse(StatusCode::NOT_FOUND, "no such unlock request");
    };
  };
  social("PartnerService/ApproveUnlockRequest", decide(false, pb::UNLOCK_REQUEST_STATUS_APPROVED));
  social("PartnerService/DenyUnlockRequest", decide(false, pb::UNLOCK_REQUEST_STATUS_DENIED));
  social("PartnerService/CancelUnlockRequest", decide(true, pb::UNLOCK_REQUEST_STATUS_CANCELLED));
  social("PartnerService/ListMyUnlockRequests",
         [](Social& s, const std::string& me, CallContext& ctx, Outbox&) {
           const std::string profile = req<pb::ListMyUnlockRequestsRequest>(ctx).profile_id();
           pb::ListMyUnlockRequestsResponse a;
           for (const auto& sr : s.requests)
             if (sr.request.owner_user_id() == me && (profile.empty() || sr.request.profile_id() == profile))
               *a.add_requests() = sr.request;
           return reply_with(a);
         });
  social("PartnerService/ListPendingUnlockRequests",
         [](Social& s, const std::string& me, CallContext&, Outbox&) {
           pb::ListPendingUnlockRequestsResponse a;
           const auto mine = s.partners_of(me);
           for (const auto& sr : s.requests)
             if (sr.request.status() == pb::UNLOCK_REQUEST_STATUS_PENDING &&
                 std::find(mine.begin(), mine.end(), sr.request.owner_user_id()) != mine.end())
               *a.add_requests() = sr.request;
           return reply_with(a);
         });
  social("PartnerService/ListUnlockRequestHistory",
         [](Social& s, const std::string& me, CallContext& ctx, Outbox&) {
           const std::string id = req<pb::ListUnlockRequestHistoryRequest>(ctx).partnership_id();
           for (const auto& p : s.partnerships) {
             if (p.id() != id || (p.owner_user_id() != me && p.partner_user_id() != me)) continue;
             const std::string other = p.owner_user_id() == me ? p.partner_user_id() : p.owner_user_id();
             pb::ListUnlockRequestHistoryResponse a;
             for (const auto& sr : s.requests)
               if (sr.request.owner_user_id() == me || sr.request.owner_user_id() == other)
                 *a.add_requests() = sr.request;
             a.set_my_user_id(me);
             a.set_partner_display_name(s.user(other).display_name);
             for (const auto& d : s.disguise_attempts)
               if (d.owner_user_id() == other) *a.add_disguise_attempts() = d;
             return reply_with(a);
           }
           return refuse(StatusCode::NOT_FOUND, "no such partnership");
         });
  // Claims: those a test queued on the account first, then the owner's approved request for the
  // profile that the calling device has not claimed yet (an Edit only when the caller accepts edits).
  social("PartnerService/ClaimUnlockApproval",
         [](Social& s, const std::string& me, CallContext& ctx, Outbox&) {
           const auto& q = req<pb::ClaimUnlockApprovalRequest>(ctx);
           pb::ClaimUnlockApprovalResponse out;
           if (!ctx.account->claims.empty()) {
             out = ctx.account->claims.front();
             ctx.account->claims.pop_front();
             return reply_with(out);
           }
           for (auto& sr : s.requests) {
             const auto& r = sr.request;
             if (r.owner_user_id() != me || r.profile_id() != q.profile_id() ||
                 sr.claimed_by.contains(q.device_id()) || r.status() != pb::UNLOCK_REQUEST_STATUS_APPROVED)
               continue;
             if (r.kind() == pb::UNLOCK_REQUEST_KIND_EDIT && !q.accepts_edit()) continue;
             sr.claimed_by.insert(q.device_id());
             out.set_claimed(true);
             out.set_approval_token(sr.approval_token);
             out.set_request_id(r.id());
             out.set_kind(r.kind());
             if (r.has_proposed_edit()) *out.mutable_proposed_edit() = r.proposed_edit();
             out.set_then_delete(r.then_delete());
             break;
           }
           return reply_with(out);
         });
}

}  // namespace vantrel_test::fake_cloud
