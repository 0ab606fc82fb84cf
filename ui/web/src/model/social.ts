// The page's view of groups and partner requests that needs no screen: the words of a cloud error,
// the merge of a group's messages, what a request asks for.

import { asSentence, reasonOf, type Reason } from "./errors";

export interface UnlockRequestInfo {
  id: string;
  ownerUserId: string;
  profileId: string;
  profileName: string;
  message: string;
  status: string;
  ownerDisplayName: string;
  createdAtUnix: number;
  kind: string;
  requestedDurationSeconds: number;
  thenDelete?: boolean;
}

export interface GroupMessageInfo {
  id: string;
  senderUserId: string;
  senderDisplayName: string;
  kind: string;
  body: string;
  seq: number;
  deleted: boolean;
}

// The most a message may hold; longer text is cut by the composer.
export const MAX_MESSAGE = 4000;

// The error text of a cloud command as the user reads it: the server's own words when it sent some.
export function cloudReason(e: unknown): Reason {
  const reason = reasonOf(e);
  const self = /: status: '([^']*)'(?:, self: "((?:[^"\\]|\\.)*)")?/.exec(reason.detail);
  if (!self) return reason;
  const words =
    self[2] !== undefined
      ? self[2].replace(/\\(["\\nrt])/g, (_, c: string) => (c === "n" ? "\n" : c === "r" ? "\r" : c === "t" ? "\t" : c))
      : `${self[1]}.`;
  return { ...reason, message: asSentence(words) };
}

// Messages merged by sequence number, oldest first; a later copy of a message replaces the earlier.
export function mergeMessages(have: GroupMessageInfo[], more: GroupMessageInfo[]): GroupMessageInfo[] {
  const bySeq = new Map<number, GroupMessageInfo>();
  for (const m of have) bySeq.set(m.seq, m);
  for (const m of more) bySeq.set(m.seq, m);
  return [...bySeq.values()].sort((a, b) => a.seq - b.seq);
}

export function kindText(r: UnlockRequestInfo): string {
  switch (r.kind) {
    case "Unlock":
      return r.thenDelete ? "switch off, then delete" : "switch off";
    case "TemporaryDisable":
      return `pause for ${Math.round(r.requestedDurationSeconds / 60)} min`;
    case "Edit":
      return "allow an edit";
    default:
      return "unknown request";
  }
}

