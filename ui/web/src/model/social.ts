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
// The statuses whose own words are the transport's or the server's inside, never the user's: what
// they mean, in words. The whole text stays in the detail.
const CLOUD_STATUS_WORDS: Record<string, string> = {
  "The service is currently unavailable": "The Vantrel cloud could not be reached. Vantrel tries again by itself.",
  "Deadline expired before operation could complete": "The Vantrel cloud did not answer in time. Try again in a moment.",
  "The request does not have valid authentication credentials": "The Vantrel cloud did not accept this sign-in. Sign in again.",
  "Internal error": "The Vantrel cloud could not do this just now. Try again in a moment.",
  "Unknown error": "The Vantrel cloud could not do this just now. Try again in a moment.",
};

export function cloudReason(e: unknown): Reason {
  const reason = reasonOf(e);
  const self = /: status: '([^']*)'(?:, self: "((?:[^"\\]|\\.)*)")?/.exec(reason.detail);
  if (!self) return reason;
  const plain = CLOUD_STATUS_WORDS[self[1]!];
  if (plain) return { ...reason, message: plain };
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

