import { test } from "node:test";
import assert from "node:assert/strict";
import {
  codeStart,
  codeStep,
  credentialStart,
  credentialStep,
  groupDue,
  groupsBeforeBreak,
  holdProgress,
  holdStart,
  holdStep,
  newRequestId,
  randomTextReady,
  typedPrefix,
  type CodeEvent,
  type CodeState,
  type HoldEvent,
} from "../../src/model/lockflow";
import type { UnlockAttemptStatePayload } from "../../src/model/types";

test("a refused password is cleared and its reason kept; an accepted one ends the flow", () => {
  let s = credentialStart();
  s = credentialStep(s, { type: "submit" });
  assert.equal(s.phase, "editing", "nothing typed: nothing sent");
  s = credentialStep(s, { type: "input", value: "wrong" });
  s = credentialStep(s, { type: "submit" });
  assert.deepEqual(s, { phase: "sending", value: "wrong" });
  assert.deepEqual(credentialStep(s, { type: "input", value: "x" }), s, "no typing while it is checked");
  s = credentialStep(s, { type: "failed", error: "Password does not match" });
  assert.deepEqual(s, { phase: "editing", value: "", refusal: "Password does not match" });
  s = credentialStep(credentialStep(s, { type: "input", value: "right" }), { type: "submit" });
  assert.deepEqual(credentialStep(s, { type: "answered", ok: true }), { phase: "done" });
});

test("a random text is offered only when it is typed exactly, or at the lock's length without a challenge", () => {
  assert.equal(typedPrefix("abX", "abcd"), 2);
  assert.equal(randomTextReady("abc", "abcd", 4), false);
  assert.equal(randomTextReady("abcd", "abcd", 4), true);
  assert.equal(randomTextReady("ABCD", "abcd", 4), false);
  assert.equal(randomTextReady("xyz", "", 4), false);
  assert.equal(randomTextReady("wxyz", "", 4), true);
  assert.equal(randomTextReady("éa", "", 3), true, "the length counts bytes");
});

function attempt(over: Partial<UnlockAttemptStatePayload> = {}): UnlockAttemptStatePayload {
  return {
    attemptId: "a1",
    status: "in_progress",
    groupText: "ADEF",
    groupIndex: 0,
    groupCount: 3,
    codeLength: 10,
    expiresAtUnix: 1600,
    purpose: "unlock",
    unlocked: false,
    breakUntilUnix: null,
    emergencyRemaining: null,
    groupReleasedAtUnix: 1000,
    ...over,
  };
}

test("the code flow: a group, a mismatch kept for fixing, the wait for the next group, the end", () => {
  const run = (s: CodeState, ...events: CodeEvent[]) => events.reduce(codeStep, s);
  let s = run(codeStart(), { type: "state", state: attempt(), now: 1000 });
  assert.equal(s.phase, "typing");
  s = run(s, { type: "submit" });
  assert.equal(s.phase, "typing", "an empty group is not sent");
  s = run(s, { type: "input", value: "ADEG" }, { type: "submit" });
  assert.equal(s.phase, "sending");
  s = run(s, { type: "state", state: attempt({ status: "mismatch" }), now: 1001 });
  assert.deepEqual([s.phase, s.phase === "typing" && s.typed, s.phase === "typing" && s.mismatch], ["typing", "ADEG", true]);
  s = run(s, { type: "input", value: "A D E F" }, { type: "submit" });
  s = run(s, { type: "state", state: attempt({ groupIndex: 1, groupText: "", status: "withheld", groupReleasedAtUnix: 1031, expiresAtUnix: 1631 }), now: 1001 });
  assert.equal(s.phase, "withheld");
  assert.equal(groupDue(s, 1030), false);
  assert.equal(groupDue(s, 1031), true);
  s = run(s, { type: "state", state: attempt({ groupIndex: 1, groupText: "GHJL", groupReleasedAtUnix: 1031 }), now: 1031 });
  assert.equal(s.phase, "typing");
  s = run(s, { type: "state", state: attempt({ status: "completed", unlocked: true, groupIndex: 3 }), now: 1040 });
  assert.deepEqual(s, { phase: "done", breakUntil: null, unlocked: true });
});

test("the code expires 600 s after its group was released, and a lapsed attempt reads as expired", () => {
  let s = codeStep(codeStart(), { type: "state", state: attempt(), now: 1000 });
  s = codeStep(s, { type: "tick", now: 1599 });
  assert.equal(s.phase, "typing");
  s = codeStep(s, { type: "tick", now: 1600 });
  assert.equal(s.phase, "expired");
  assert.equal(codeStep(codeStart(), { type: "state", state: attempt({ status: "expired" }), now: 0 }).phase, "expired");
  // Typed to the end while the lock changed under it: no unlock, and the page says why.
  const stale = codeStep(codeStart(), { type: "state", state: attempt({ status: "completed", unlocked: false }), now: 0 });
  assert.equal(stale.phase, "failed");
});

test("an unlock attempt turns into a break once half its groups are typed", () => {
  assert.equal(groupsBeforeBreak(attempt({ groupCount: 5, groupIndex: 2 })), 1);
  assert.equal(groupsBeforeBreak(attempt({ groupCount: 5, groupIndex: 3 })), 0);
  assert.equal(groupsBeforeBreak(attempt({ groupCount: 4, groupIndex: 2 })), 0);
  const b = codeStep(codeStart(), { type: "state", state: attempt({ status: "completed", breakUntilUnix: 2000 }), now: 0 });
  assert.deepEqual(b, { phase: "done", breakUntil: 2000, unlocked: false });
});

test("holding: letting go early starts over; the full hold sends what was held", () => {
  const run = (events: HoldEvent[], need: number) => events.reduce((s, e) => holdStep(s, e, need), holdStart());
  const early = run([{ type: "press", atMs: 0 }, { type: "tick", atMs: 29_000 }, { type: "release", atMs: 29_900 }], 30);
  assert.deepEqual(early, { phase: "idle", releasedAfter: 29 });
  const half = run([{ type: "press", atMs: 1000 }, { type: "tick", atMs: 16_000 }], 30);
  assert.equal(holdProgress(half, 30), 0.5);
  const full = run([{ type: "press", atMs: 0 }, { type: "tick", atMs: 30_000 }], 30);
  assert.deepEqual(full, { phase: "sending", heldSeconds: 30 });
  assert.deepEqual(holdStep(full, { type: "release", atMs: 30_100 }, 30), full, "letting go after it was sent changes nothing");
  assert.deepEqual(holdStep(full, { type: "failed", error: "too short" }, 30), { phase: "failed", error: "too short" });
  // A free hold costs nothing: pressing sends at once.
  assert.deepEqual(run([{ type: "press", atMs: 0 }], 0), { phase: "sending", heldSeconds: 0 });
});

test("a request id is 32 lower-case hex digits", () => {
  let n = 0;
  const id = newRequestId((b) => b.forEach((_, i) => (b[i] = n++ * 17)));
  assert.match(id, /^[0-9a-f]{32}$/);
});
