// Partners and groups: accountability partnerships and their invite codes, unlock requests asked
// and answered, the groups with their chat, invitations and moderation. Every text another user or
// the server wrote (names, messages, codes, errors) is rendered as text, never as markup.

import { useEffect, useState } from "preact/hooks";
import { Refusal } from "../components/common";
import type { Reason } from "../model/errors";
import { cloudReason, kindText, MAX_MESSAGE, mergeMessages, type GroupMessageInfo, type UnlockRequestInfo } from "../model/social";
import type { AppState } from "../store";

export interface PartnershipInfo {
  id: string;
  ownerUserId: string;
  partnerUserId: string;
  inviteCode: string;
  status: string;
  ownerDisplayName: string;
  partnerDisplayName: string;
  myUserId: string;
}


interface GroupMemberInfo {
  userId: string;
  role: string;
  displayName: string;
}

export interface GroupInfo {
  id: string;
  name: string;
  ownerUserId: string;
  role: string;
  memberCount: number;
  memberCap: number;
  members: GroupMemberInfo[];
  inviteCode: string;
  unreadCount: number;
}

interface GroupInvitationInfo {
  id: string;
  groupName: string;
  inviterDisplayName: string;
  memberCount: number;
}


function PartnersSection(props: { state: AppState; fail: (e: unknown) => void; tick: number }) {
  const { client } = props.state;
  const [partnerships, setPartnerships] = useState<PartnershipInfo[]>();
  const [pending, setPending] = useState<UnlockRequestInfo[]>([]);
  const [mine, setMine] = useState<UnlockRequestInfo[]>([]);
  const [newCode, setNewCode] = useState("");
  const [code, setCode] = useState("");
  const [preview, setPreview] = useState<{ valid: boolean; ownerDisplayName: string }>();
  const [granted, setGranted] = useState("");
  const load = () => {
    client.call<PartnershipInfo[]>("list_partnerships_command", {}, { trigger: "event" }).then(setPartnerships, props.fail);
    client.call<UnlockRequestInfo[]>("list_pending_unlock_requests_command", {}, { trigger: "event" }).then(setPending, props.fail);
    client.call<UnlockRequestInfo[]>("list_my_unlock_requests_command", {}, { trigger: "event" }).then(setMine, props.fail);
  };
  useEffect(load, [props.tick]);
  const act = (p: Promise<unknown>) => p.then(load, props.fail);
  return (
    <section aria-labelledby="partners-title" class="card-section">
      <h2 id="partners-title">Accountability partners</h2>
      {partnerships && partnerships.length === 0 && <p class="hint">No partners yet.</p>}
      <ul id="partnerships">
        {partnerships?.map((p) => {
          const other = p.ownerUserId === p.myUserId ? p.partnerDisplayName || "waiting for a partner" : p.ownerDisplayName;
          return (
            <li key={p.id}>
              <span class="partner-name">{other}</span> <span class="hint">{p.status}</span>
              {p.status === "Pending" && p.ownerUserId === p.myUserId && (
                <span class="hint"> invite code <code>{p.inviteCode}</code></span>
              )}
              {(p.status === "Accepted" || p.status === "Pending") && (
                <button type="button" onClick={() => act(client.call("revoke_partnership_command", { partnershipId: p.id }))}>
                  End partnership with {other}
                </button>
              )}
            </li>
          );
        })}
      </ul>
      <button
        type="button"
        id="new-partner-code"
        onClick={() =>
          client
            .call<{ inviteCode: string }>("create_partnership_invite_command")
            .then((r) => (setNewCode(r.inviteCode), load()), props.fail)
        }
      >
        Invite a partner
      </button>
      {newCode && (
        <p role="status">
          Give your partner this code: <code id="partner-code">{newCode}</code>
        </p>
      )}
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (!preview) {
            client.call<{ valid: boolean; ownerDisplayName: string }>("preview_partnership_invite_command", { inviteCode: code }).then(setPreview, props.fail);
            return;
          }
          act(client.call("accept_partnership_invite_command", { inviteCode: code }).then(() => (setPreview(undefined), setCode(""))));
        }}
      >
        <label for="partner-invite-code">A partner's invite code</label>
        <input id="partner-invite-code" value={code} onInput={(e) => (setCode((e.target as HTMLInputElement).value), setPreview(undefined))} />
        <button type="submit">{preview?.valid ? `Become ${preview.ownerDisplayName}'s partner` : "Look up the code"}</button>
        {preview && !preview.valid && <p role="alert">That code is not valid.</p>}
      </form>

      <h3 id="pending-title">Waiting for your answer</h3>
      {pending.length === 0 ? (
        <p class="hint">No requests wait for you.</p>
      ) : (
        <ul aria-labelledby="pending-title" id="pending-requests">
          {pending.map((r) => (
            <li key={r.id}>
              <p>
                <strong>{r.ownerDisplayName}</strong> asks to {kindText(r)} “{r.profileName}”
              </p>
              {r.message && <blockquote>{r.message}</blockquote>}
              <button type="button" onClick={() => act(client.call("approve_unlock_request_command", { requestId: r.id }))}>
                Approve {r.ownerDisplayName}'s request
              </button>
              <button type="button" onClick={() => act(client.call("deny_unlock_request_command", { requestId: r.id }))}>
                Deny {r.ownerDisplayName}'s request
              </button>
            </li>
          ))}
        </ul>
      )}

      <h3 id="mine-title">Your requests</h3>
      {mine.length === 0 ? (
        <p class="hint">You have asked for nothing.</p>
      ) : (
        <ul aria-labelledby="mine-title" id="my-requests">
          {mine.map((r) => (
            <li key={r.id}>
              {kindText(r)} “{r.profileName}” <span class="hint">{r.status}</span>
              {r.status === "Pending" && (
                <button type="button" onClick={() => act(client.call("cancel_unlock_request_command", { requestId: r.id }))}>
                  Withdraw the request for {r.profileName}
                </button>
              )}
              {r.status === "Approved" && (
                <button
                  type="button"
                  onClick={() =>
                    client
                      .call<{ claimed: boolean }>("claim_unlock_approval_command", { profileId: r.profileId })
                      .then((c) => setGranted(c.claimed ? "The approval was taken; Vantrel switches the profile." : "Nothing left to take."), props.fail)
                  }
                >
                  Use the approval for {r.profileName}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {granted && <p role="status">{granted}</p>}
    </section>
  );
}

function Chat(props: { state: AppState; group: GroupInfo; fail: (e: unknown) => void; tick: number; onChanged: () => void }) {
  const { client } = props.state;
  const [messages, setMessages] = useState<GroupMessageInfo[]>([]);
  const [draft, setDraft] = useState("");
  // The signed-in user's own id, as the partner list names it: no blocking oneself.
  // The user's own ids as the cloud names them: from a partnership when there is one, and the
  // account's subject; a message from either offers no "Report" or "Block".
  const [me, setMe] = useState<string[]>([]);
  useEffect(() => {
    const add = (id: string | undefined) => id && setMe((have) => (have.includes(id) ? have : [...have, id]));
    client
      .call<PartnershipInfo[]>("list_partnerships_command", {}, { trigger: "event" })
      .then((list) => add(list[0]?.myUserId), () => undefined);
    client
      .call<{ subject: string } | null>("get_current_vantrel_account_command", {}, { trigger: "event" })
      .then((account) => add(account?.subject), () => undefined);
  }, []);
  const fromMe = (m: GroupMessageInfo) => me.includes(m.senderUserId);
  useEffect(() => {
    client
      .call<{ messages: GroupMessageInfo[] }>("list_group_messages_command", { groupId: props.group.id, beforeSeq: 0, limit: 100 }, { trigger: "event" })
      .then((page) => setMessages((m) => mergeMessages(m, page.messages)), props.fail);
    if (props.group.unreadCount > 0) client.call("mark_group_read_command", { groupId: props.group.id }).catch(() => undefined);
  }, [props.group.id, props.tick]);
  const owner = props.group.role === "Owner";
  return (
    <section aria-labelledby="chat-title" class="card-section">
      <h3 id="chat-title">{props.group.name}</h3>
      <p class="hint">
        {props.group.memberCount} of {props.group.memberCap} members · invite code <code>{props.group.inviteCode}</code>
      </p>
      <ul aria-label="Members" id="group-members">
        {props.group.members.map((m) => (
          <li key={m.userId}>
            {m.displayName} <span class="hint">{m.role}</span>
            {owner && m.role !== "Owner" && (
              <button
                type="button"
                onClick={() => client.call("remove_group_member_command", { groupId: props.group.id, userId: m.userId }).then(props.onChanged, props.fail)}
              >
                Remove {m.displayName}
              </button>
            )}
          </li>
        ))}
      </ul>
      <ol aria-label="Messages" id="group-messages" class="messages">
        {messages.map((m) => (
          <li key={m.seq}>
            <span class="sender">{m.senderDisplayName}</span>: {m.deleted ? <em>deleted</em> : <span class="body">{m.body}</span>}
            {!m.deleted && !fromMe(m) && (
              <button
                type="button"
                onClick={() =>
                  client
                    .call("report_content_command", { groupId: props.group.id, messageId: m.id, reportedUserId: m.senderUserId, reason: "Other" })
                    .then(() => undefined, props.fail)
                }
              >
                Report message {m.seq}
              </button>
            )}
            {!m.deleted && owner && (
              <button
                type="button"
                onClick={() =>
                  client
                    .call<GroupMessageInfo>("delete_group_message_command", { messageId: m.id })
                    .then((d) => setMessages((have) => mergeMessages(have, [d])), props.fail)
                }
              >
                Delete message {m.seq}
              </button>
            )}
            {!m.deleted && !fromMe(m) && (
              <button
                type="button"
                onClick={() =>
                  client.call("block_user_command", { userId: m.senderUserId, groupId: props.group.id }).then(props.onChanged, props.fail)
                }
              >
                Block {m.senderDisplayName}
              </button>
            )}
          </li>
        ))}
      </ol>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          const body = draft.trim();
          if (!body) return;
          client.call<GroupMessageInfo>("send_group_message_command", { groupId: props.group.id, body }).then(
            (m) => (setDraft(""), setMessages((have) => mergeMessages(have, [m]))),
            props.fail,
          );
        }}
      >
        <label for="chat-draft">Message to {props.group.name}</label>
        <textarea id="chat-draft" maxLength={MAX_MESSAGE} value={draft} onInput={(e) => setDraft((e.target as HTMLTextAreaElement).value)} />
        <button type="submit">Send</button>
      </form>
      <InvitePartners state={props.state} group={props.group} fail={props.fail} onChanged={props.onChanged} />
      {owner && <OwnerSettings state={props.state} group={props.group} fail={props.fail} onChanged={props.onChanged} />}
      <button type="button" onClick={() => client.call("leave_group_command", { groupId: props.group.id }).then(props.onChanged, props.fail)}>
        Leave {props.group.name}
      </button>
    </section>
  );
}

// Inviting accepted partners into the group by their user id.
function InvitePartners(props: { state: AppState; group: GroupInfo; fail: (e: unknown) => void; onChanged: () => void }) {
  const { client } = props.state;
  const [partners, setPartners] = useState<PartnershipInfo[]>([]);
  const [chosen, setChosen] = useState("");
  useEffect(() => {
    client.call<PartnershipInfo[]>("list_partnerships_command", {}, { trigger: "event" }).then((list) => setPartners(list.filter((p) => p.status === "Accepted")), props.fail);
  }, [props.group.id]);
  const inGroup = new Set(props.group.members.map((m) => m.userId));
  const candidates = partners
    .map((p) => (p.ownerUserId === p.myUserId ? { id: p.partnerUserId, name: p.partnerDisplayName } : { id: p.ownerUserId, name: p.ownerDisplayName }))
    .filter((c) => c.id && !inGroup.has(c.id));
  if (candidates.length === 0) return null;
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        const id = chosen || candidates[0]!.id;
        client.call("invite_partners_to_group_command", { groupId: props.group.id, inviteeUserIds: [id] }).then(props.onChanged, props.fail);
      }}
    >
      <label for="invite-partner">Invite a partner to {props.group.name}</label>
      <select id="invite-partner" value={chosen || candidates[0]!.id} onChange={(e) => setChosen((e.target as HTMLSelectElement).value)}>
        {candidates.map((c) => (
          <option key={c.id} value={c.id}>
            {c.name || c.id}
          </option>
        ))}
      </select>
      <button type="submit">Invite</button>
    </form>
  );
}

// What the owner of a group may change: its name, its member cap, its invite code; or delete it.
function OwnerSettings(props: { state: AppState; group: GroupInfo; fail: (e: unknown) => void; onChanged: () => void }) {
  const { client } = props.state;
  const [name, setName] = useState(props.group.name);
  const [cap, setCap] = useState(props.group.memberCap);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const id = props.group.id;
  return (
    <div class="owner-settings">
      <form onSubmit={(e) => (e.preventDefault(), client.call("rename_group_command", { groupId: id, name }).then(props.onChanged, props.fail))}>
        <label for="group-rename">Group name</label>
        <input id="group-rename" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        <button type="submit">Rename</button>
      </form>
      <form
        onSubmit={(e) => (
          e.preventDefault(), client.call("set_group_member_cap_command", { groupId: id, memberCap: Math.trunc(cap) }).then(props.onChanged, props.fail)
        )}
      >
        <label for="group-cap">Most members</label>
        <input id="group-cap" type="number" value={cap} onInput={(e) => setCap(Number((e.target as HTMLInputElement).value) || 0)} />
        <button type="submit">Set the cap</button>
      </form>
      <button type="button" onClick={() => client.call("regenerate_group_invite_command", { groupId: id }).then(props.onChanged, props.fail)}>
        New invite code
      </button>
      {!confirmDelete ? (
        <button type="button" onClick={() => setConfirmDelete(true)}>
          Delete the group…
        </button>
      ) : (
        <>
          <p>This deletes {props.group.name} and its messages for every member.</p>
          <button type="button" onClick={() => client.call("delete_group_command", { groupId: id }).then(props.onChanged, props.fail)}>
            Delete it
          </button>
          <button type="button" onClick={() => setConfirmDelete(false)}>
            Keep it
          </button>
        </>
      )}
    </div>
  );
}

interface BlockedUserInfo {
  userId: string;
  displayName: string;
}

function BlockedSection(props: { state: AppState; fail: (e: unknown) => void; tick: number }) {
  const { client } = props.state;
  const [blocked, setBlocked] = useState<BlockedUserInfo[]>([]);
  const load = () => client.call<BlockedUserInfo[]>("list_blocked_users_command", {}, { trigger: "event" }).then(setBlocked, props.fail);
  useEffect(() => void load(), [props.tick]);
  if (blocked.length === 0) return null;
  return (
    <section aria-labelledby="blocked-title" class="card-section">
      <h2 id="blocked-title">Blocked people</h2>
      <ul id="blocked-users">
        {blocked.map((u) => (
          <li key={u.userId}>
            <span class="blocked-name">{u.displayName || u.userId}</span>
            <button type="button" onClick={() => client.call("unblock_user_command", { userId: u.userId }).then(load, props.fail)}>
              Unblock {u.displayName || u.userId}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

function GroupsSection(props: { state: AppState; fail: (e: unknown) => void; tick: number; onChanged: () => void }) {
  const { client } = props.state;
  const [groups, setGroups] = useState<GroupInfo[]>();
  const [invitations, setInvitations] = useState<GroupInvitationInfo[]>([]);
  const [open, setOpen] = useState<string>();
  const [name, setName] = useState("");
  const [code, setCode] = useState("");
  const load = () => {
    client.call<GroupInfo[]>("list_my_groups_command", {}, { trigger: "event" }).then(setGroups, props.fail);
    client.call<GroupInvitationInfo[]>("list_my_group_invitations_command", {}, { trigger: "event" }).then(setInvitations, props.fail);
  };
  useEffect(load, [props.tick]);
  const current = groups?.find((g) => g.id === open);
  return (
    <section aria-labelledby="groups-title" class="card-section">
      <h2 id="groups-title">Groups</h2>
      {groups && groups.length === 0 && <p class="hint">You are in no group.</p>}
      <ul id="groups">
        {groups?.map((g) => (
          <li key={g.id}>
            <button type="button" aria-pressed={g.id === open ? "true" : "false"} onClick={() => setOpen(g.id)}>
              <span class="group-name">{g.name}</span>
            </button>
            {g.unreadCount > 0 && <span class="hint"> {g.unreadCount} unread</span>}
          </li>
        ))}
      </ul>
      {invitations.length > 0 && (
        <>
          <h3 id="invitations-title">Invitations</h3>
          <ul aria-labelledby="invitations-title">
            {invitations.map((i) => (
              <li key={i.id}>
                {i.inviterDisplayName} invites you to <span class="group-name">{i.groupName}</span>
                <button
                  type="button"
                  onClick={() => client.call("respond_to_group_invitation_command", { invitationId: i.id, accept: true }).then(load, props.fail)}
                >
                  Join {i.groupName}
                </button>
                <button
                  type="button"
                  onClick={() => client.call("respond_to_group_invitation_command", { invitationId: i.id, accept: false }).then(load, props.fail)}
                >
                  Decline {i.groupName}
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
      <form
        onSubmit={(e) => {
          e.preventDefault();
          client.call<GroupInfo>("create_group_command", { name }).then((g) => (setName(""), setOpen(g.id), load()), props.fail);
        }}
      >
        <label for="new-group-name">New group's name</label>
        <input id="new-group-name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        <button type="submit">Create the group</button>
      </form>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          client.call<GroupInfo>("join_group_via_invite_command", { inviteCode: code }).then((g) => (setCode(""), setOpen(g.id), load()), props.fail);
        }}
      >
        <label for="group-invite-code">A group's invite code</label>
        <input id="group-invite-code" value={code} onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
        <button type="submit">Join the group</button>
      </form>
      {current && <Chat state={props.state} group={current} fail={props.fail} tick={props.tick} onChanged={() => (load(), props.onChanged())} />}
    </section>
  );
}

export function PartnersScreen(props: { state: AppState }) {
  const { client } = props.state;
  const [refusal, setRefusal] = useState<Reason>();
  // Every cloud event reloads what it may have changed.
  const [tick, setTick] = useState(0);
  useEffect(() => {
    const offs: Promise<() => void>[] = [
      client.listen("group-event", () => setTick((t) => t + 1)),
      client.listen("partner-event", () => setTick((t) => t + 1)),
    ];
    client.call("start_watch_group_events_command", {}, { trigger: "foreground" }).catch(() => undefined);
    client.call("start_watch_partner_events_command", {}, { trigger: "foreground" }).catch(() => undefined);
    return () => offs.forEach((o) => o.then((off) => off()));
  }, []);
  const fail = (e: unknown) => setRefusal(cloudReason(e));
  return (
    <section class="screen" aria-labelledby="partners-screen-title">
      <h1 id="partners-screen-title">Partners and groups</h1>
      <Refusal reason={refusal} />
      <PartnersSection state={props.state} fail={fail} tick={tick} />
      <GroupsSection state={props.state} fail={fail} tick={tick} onChanged={() => setTick((t) => t + 1)} />
      <BlockedSection state={props.state} fail={fail} tick={tick} />
    </section>
  );
}

// Asking the partners of a profile that needs their approval: to switch it off or to pause it. Once
// a partner approves, the background service takes the approval and switches the profile by itself.
export function AskPartners(props: { client: AppState["client"]; profileId: string; profileName: string }) {
  const [message, setMessage] = useState("");
  const [minutes, setMinutes] = useState(15);
  const [asked, setAsked] = useState<UnlockRequestInfo>();
  const [refusal, setRefusal] = useState<Reason>();
  const ask = (kind: "Unlock" | "TemporaryDisable") =>
    props.client
      .call<UnlockRequestInfo>("create_unlock_request_command", {
        profileId: props.profileId,
        message,
        kind,
        ...(kind === "TemporaryDisable" ? { requestedDurationSeconds: Math.max(1, Math.round(minutes)) * 60 } : {}),
      })
      .then((r) => (setRefusal(undefined), setAsked(r)), (e) => setRefusal(cloudReason(e)));
  return (
    <section class="card-section" aria-labelledby="ask-partners-title" id="ask-partners">
      <h3 id="ask-partners-title">Ask your partners</h3>
      <p class="hint">“{props.profileName}” needs a partner's approval to be switched off or paused.</p>
      <label for="ask-message">Message to your partners</label>
      <textarea id="ask-message" maxLength={MAX_MESSAGE} value={message} onInput={(e) => setMessage((e.target as HTMLTextAreaElement).value)} />
      <button type="button" onClick={() => ask("Unlock")}>
        Ask to switch it off
      </button>
      <label for="ask-minutes">Minutes of pause</label>
      <input id="ask-minutes" type="number" min={1} value={minutes} onInput={(e) => setMinutes(Number((e.target as HTMLInputElement).value) || 1)} />
      <button type="button" onClick={() => ask("TemporaryDisable")}>
        Ask for a pause
      </button>
      {asked && <p role="status">Asked. Vantrel switches the profile as soon as a partner approves.</p>}
      <Refusal reason={refusal} />
    </section>
  );
}
