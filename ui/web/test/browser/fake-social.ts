// The social half of the fake bridge: groups, partnerships and unlock requests in memory, answered
// in the shapes of the real commands (their records and key order), with the events the cloud's
// streams would bring.

type Json = any;

export interface SocialSetup {
  me?: string;
  groups?: { id: string; name: string; members?: { userId: string; displayName: string; role?: string }[] }[];
  messages?: Record<string, { senderDisplayName: string; body: string }[]>;
  partnerships?: { id: string; ownerUserId: string; ownerDisplayName: string; partnerUserId: string; partnerDisplayName: string; status?: string }[];
  pending?: { id: string; ownerDisplayName: string; profileName: string; message: string; kind?: string }[];
}

export function socialCommands(setup: SocialSetup, emit: (name: string, payload: Json) => void) {
  const me = setup.me ?? "me";
  let seq = 100;
  const groups = (setup.groups ?? []).map((g) => ({
    id: g.id,
    name: g.name,
    ownerUserId: me,
    role: "Owner",
    memberCount: (g.members?.length ?? 0) + 1,
    memberCap: 50,
    createdAtUnix: 1_800_000_000,
    members: [
      { userId: me, role: "Owner", displayName: "Me", joinedAtUnix: 1_800_000_000 },
      ...(g.members ?? []).map((m) => ({ userId: m.userId, role: m.role ?? "Member", displayName: m.displayName, joinedAtUnix: 1_800_000_001 })),
    ],
    inviteCode: `gcode-${g.id}`,
    unreadCount: 0,
    pendingInvitations: [],
    direct: false,
  }));
  const messages = new Map<string, Json[]>();
  for (const [id, list] of Object.entries(setup.messages ?? {}))
    messages.set(
      id,
      list.map((m, i) => ({ id: `m${i + 1}`, groupId: id, senderUserId: `u-${m.senderDisplayName}`, senderDisplayName: m.senderDisplayName, kind: "Text", body: m.body, unlockRequestId: "", seq: i + 1, deleted: false, createdAtUnix: 1_800_000_100 + i, unlockStatus: "Unspecified", unlockKind: "Unspecified", unlockRequestedDurationSeconds: 0 })),
    );
  const partnerships = (setup.partnerships ?? []).map((p) => ({ inviteCode: "", status: "Accepted", ...p, myUserId: me }));
  const pending = (setup.pending ?? []).map((r) => ({
    ownerUserId: "u-" + r.ownerDisplayName,
    profileId: "p-" + r.id,
    status: "Pending",
    createdAtUnix: 1_800_000_000,
    decidedByUserId: "",
    decidedAtUnix: 0,
    kind: "Unlock",
    requestedDurationSeconds: 0,
    ...r,
  }));
  const blocked: Json[] = [];
  const names = new Map<string, string>();
  for (const list of messages.values()) for (const m of list) names.set(m.senderUserId, m.senderDisplayName);
  const group = (id: string) => {
    const g = groups.find((x) => x.id === id);
    if (!g) throw "list_group_messages: status: 'Some requested entity was not found', self: \"no such group\"";
    return g;
  };
  return {
    list_my_groups_command: () => groups,
    list_my_group_invitations_command: () => [],
    list_group_messages_command: (a: Json) => ({ messages: (group(a.groupId), messages.get(a.groupId) ?? []), hasMore: false }),
    mark_group_read_command: () => 0,
    send_group_message_command: (a: Json) => {
      const list = messages.get(a.groupId) ?? [];
      const m = { id: `m${++seq}`, groupId: a.groupId, senderUserId: me, senderDisplayName: "Me", kind: "Text", body: a.body, unlockRequestId: "", seq: list.length + 1, deleted: false, createdAtUnix: 1_800_000_200, unlockStatus: "Unspecified", unlockKind: "Unspecified", unlockRequestedDurationSeconds: 0 };
      list.push(m);
      messages.set(a.groupId, list);
      emit("group-event", { type: "message_created", message: m });
      return m;
    },
    create_group_command: (a: Json) => {
      if (!a.name) throw "create_group: status: 'Client specified an invalid argument', self: \"a group needs a name\"";
      const g = { ...groups[0]!, id: `g${++seq}`, name: a.name, members: [groups[0]?.members[0] ?? { userId: me, role: "Owner", displayName: "Me", joinedAtUnix: 0 }], memberCount: 1 };
      groups.push(g);
      return g;
    },
    join_group_via_invite_command: () => {
      throw "join_group_via_invite: status: 'Some requested entity was not found', self: \"no group has that invite code\"";
    },
    leave_group_command: (a: Json) => (groups.splice(groups.indexOf(group(a.groupId)), 1), false),
    remove_group_member_command: (a: Json) => {
      const g = group(a.groupId);
      g.members = g.members.filter((m) => m.userId !== a.userId);
      g.memberCount = g.members.length;
      return g;
    },
    report_content_command: () => ({ reportId: "report-1" }),
    delete_group_message_command: (a: Json) => {
      for (const list of messages.values())
        for (const m of list) if (m.id === a.messageId) return Object.assign(m, { deleted: true, body: "" });
      throw "delete_group_message: status: 'Some requested entity was not found', self: \"no such message\"";
    },
    rename_group_command: (a: Json) => Object.assign(group(a.groupId), { name: a.name }),
    set_group_member_cap_command: (a: Json) => Object.assign(group(a.groupId), { memberCap: a.memberCap }),
    regenerate_group_invite_command: (a: Json) => (group(a.groupId).inviteCode = `gcode-${++seq}`),
    delete_group_command: (a: Json) => (groups.splice(groups.indexOf(group(a.groupId)), 1), null),
    invite_partners_to_group_command: (a: Json) => group(a.groupId),
    block_user_command: (a: Json) => {
      if (!blocked.some((b) => b.userId === a.userId)) blocked.push({ userId: a.userId, displayName: names.get(a.userId) ?? a.userId, blockedAtUnix: 1_800_000_400 });
      return null;
    },
    unblock_user_command: (a: Json) => (blocked.splice(0, blocked.length, ...blocked.filter((b) => b.userId !== a.userId)), null),
    list_blocked_users_command: () => blocked,
    list_partnerships_command: () => partnerships,
    create_partnership_invite_command: () => ({ partnershipId: "pship-new", inviteCode: "pcode-new" }),
    preview_partnership_invite_command: (a: Json) => ({ valid: a.inviteCode === "pcode-ok", ownerDisplayName: a.inviteCode === "pcode-ok" ? "Bob" : "" }),
    accept_partnership_invite_command: () => partnerships[0] ?? {},
    revoke_partnership_command: (a: Json) => {
      const p = partnerships.find((x) => x.id === a.partnershipId);
      if (p) p.status = "Revoked";
      return null;
    },
    list_pending_unlock_requests_command: () => pending.filter((r) => r.status === "Pending"),
    list_my_unlock_requests_command: () => [],
    approve_unlock_request_command: (a: Json) => {
      const r = pending.find((x) => x.id === a.requestId)!;
      r.status = "Approved";
      emit("partner-event", { type: "unlock_request_updated", request: { id: r.id, status: 2 } });
      return { request: r, approvalToken: "approval-" + r.id };
    },
    deny_unlock_request_command: (a: Json) => {
      pending.find((x) => x.id === a.requestId)!.status = "Denied";
      return null;
    },
    cancel_unlock_request_command: () => null,
    create_unlock_request_command: (a: Json) => ({
      id: `ureq-${++seq}`, ownerUserId: me, profileId: a.profileId, profileName: a.profileId, message: a.message, status: "Pending",
      ownerDisplayName: "Me", createdAtUnix: 1_800_000_300, decidedByUserId: "", decidedAtUnix: 0, kind: a.kind ?? "Unspecified",
      requestedDurationSeconds: a.requestedDurationSeconds ?? 0,
    }),
    claim_unlock_approval_command: () => ({ claimed: false, approvalToken: "", requestId: "", kind: "Unspecified" }),
    start_watch_group_events_command: () => null,
    start_watch_partner_events_command: () => null,
  } as Record<string, (a: Json, name: string) => Json>;
}
