import { test } from "node:test";
import assert from "node:assert/strict";
import { cloudReason, kindText, mergeMessages, type GroupMessageInfo, type UnlockRequestInfo } from "../../src/model/social";

test("a cloud error reads as the server's words, or its status, and keeps the whole text", () => {
  const cases: [string, string][] = [
    ["join_group_via_invite: status: 'Some requested entity was not found', self: \"no \\\"such\\\" group\"", 'No "such" group'],
    // A transport's or a server's inner words are put in words of what happened.
    ["list_my_groups: status: 'The service is currently unavailable'", "The Vantrel cloud could not be reached. Vantrel tries again by itself."],
    ["get_account_profile: status: 'Internal error', self: \"fake cloud: no row for subject 3b1f in accounts\"", "The Vantrel cloud could not do this just now. Try again in a moment."],
    ["list_vantrel_sync_devices: status: 'The request does not have valid authentication credentials', self: \"token audience mismatch\"", "The Vantrel cloud did not accept this sign-in. Sign in again."],
    ["missing group in response", "missing group in response"],
    ["not signed in — sign in to use your Vantrel account here", "not signed in — sign in to use your Vantrel account here"],
  ];
  for (const [text, message] of cases) {
    const r = cloudReason(text);
    assert.equal(r.message, message, text);
    assert.equal(r.detail, text);
  }
});

test("messages merge by sequence number, oldest first, a later copy replacing the earlier", () => {
  const m = (seq: number, body: string, deleted = false): GroupMessageInfo => ({
    id: `m${seq}`, senderUserId: "u", senderDisplayName: "U", kind: "Text", body, seq, deleted,
  });
  const merged = mergeMessages([m(7, "seven"), m(5, "five")], [m(6, "six"), m(7, "", true)]);
  assert.deepEqual(merged.map((x) => [x.seq, x.body, x.deleted]), [[5, "five", false], [6, "six", false], [7, "", true]]);
});

test("a request says what it asks for", () => {
  const r = (kind: string, extra: Partial<UnlockRequestInfo> = {}): UnlockRequestInfo => ({
    id: "r", ownerUserId: "o", profileId: "p", profileName: "P", message: "", status: "Pending", ownerDisplayName: "O",
    createdAtUnix: 0, kind, requestedDurationSeconds: 0, ...extra,
  });
  assert.equal(kindText(r("Unlock")), "switch off");
  assert.equal(kindText(r("Unlock", { thenDelete: true })), "switch off, then delete");
  assert.equal(kindText(r("TemporaryDisable", { requestedDurationSeconds: 900 })), "pause for 15 min");
  assert.equal(kindText(r("Edit")), "allow an edit");
  assert.equal(kindText(r("Unspecified")), "unknown request");
});
