import { test } from "node:test";
import assert from "node:assert/strict";
import { createOf, draftOf, draftProblem, lockOf, newDraft, randomChallenge, updateOf, withChallenge } from "../../src/model/draft";
import { mergeEntries } from "../../src/model/lists";
import { emptyRules, type ProfileData } from "../../src/model/types";

const stored: ProfileData = {
  id: "p1",
  name: "Work",
  enabled: true,
  priority: 2,
  rules: { ...emptyRules(), blocked_websites: ["a.example"] },
  sync_device_ids: [],
  require_partner_approval: false,
  accountability_partner_user_ids: [],
  activation_condition: '{"condition":{"config":{"type":"geofence","geofenceId":"g"},"type":"geofence"}}',
  lock: { type: "password", password: "kept by the daemon" },
};

test("an edit that leaves the lock alone sends no lock, so the password never travels back", () => {
  const d = draftOf(stored);
  assert.equal(d.schedule, null, "a place condition is edited as a tree");
  const u = updateOf({ ...d, name: "Work hours" });
  assert.equal(u.lock, undefined);
  assert.equal(u.activation_condition, stored.activation_condition);
  assert.equal(JSON.stringify(u).includes("kept by the daemon"), false);
  const cleared = updateOf({ ...d, schedule: { days: [], windows: [] } });
  assert.equal(cleared.activation_condition, null, "an always-on schedule clears the condition");
});

test("a new profile carries the lock it was given and refuses an unusable draft", () => {
  const d = newDraft();
  assert.equal(draftProblem(d), "Give the profile a name.");
  const named = { ...d, name: " Focus ", lock: { ...d.lock, type: "password" as const, password: "a", passwordAgain: "b" } };
  assert.equal(draftProblem(named), "The two passwords differ.");
  const ok = { ...named, lock: { ...named.lock, passwordAgain: "a" } };
  assert.equal(draftProblem(ok), null);
  const c = createOf(ok);
  assert.deepEqual([c.name, c.lock, c.activation_condition], ["Focus", { type: "password", password: "a" }, undefined]);
  const hold = createOf({ ...ok, lock: { ...ok.lock, type: "hold", holdSeconds: 10, relockSeconds: 60, offHoldSeconds: 90, emergencyCount: 0 } });
  assert.deepEqual(hold.lock, { type: "hold", hold: { hold_seconds: 10, relock_seconds: 60, off_hold_seconds: 90 } });
  assert.equal(draftProblem({ ...ok, schedule: null, conditionText: "{" })?.startsWith("This is not valid JSON"), true);
});

test("pasted entries are added once each, in order", () => {
  assert.deepEqual(mergeEntries(["a"], " b \n\na, c\r\nb"), ["a", "b", "c"]);
});

test("a random-text lock is made with a text of its length, kept once made, and a new length makes a new one", () => {
  let seed = 7;
  const random = (b: Uint8Array) => b.forEach((_, i) => (b[i] = (seed = (seed * 1103515245 + 12345) & 0xff)));
  const d = newDraft();
  const set = { ...d, name: "x", lock: { ...d.lock, type: "random-text" as const, randomLength: 40 } };
  const made = withChallenge(set, random);
  const text = made.lock.randomText;
  assert.equal(text.length, 40);
  assert.match(text, /^[a-km-zA-HJ-NP-Z2-9]+$/);
  assert.deepEqual(lockOf(made.lock), { type: "random-text", random_text_length: 40, random_text_challenge: text });
  assert.equal(withChallenge(made, random), made, "saved again, the text stays");
  assert.equal(withChallenge({ ...made, lockTouched: false }, random).lock.randomText, text);
  const longer = withChallenge({ ...made, lock: { ...made.lock, randomLength: 41, randomText: "" } }, random);
  assert.equal(longer.lock.randomText.length, 41);
  assert.equal(randomChallenge(0, random), "");
  const stored = draftOf({ ...stored0(), lock: { type: "random-text", random_text_length: 40, random_text_challenge: text } });
  assert.equal(stored.lock.randomText, text, "the stored text is the draft's");
});

test("a timer lock of 0 minutes is refused with a clear text; 1 minute is accepted", () => {
  const d = { ...newDraft(), name: "x" };
  const timer = (m: number) => ({ ...d, lock: { ...d.lock, type: "timer" as const, timerMinutes: m } });
  assert.equal(draftProblem(timer(0)), "A timer lock of 0 minutes would not lock anything: choose at least 1 minute.");
  assert.equal(draftProblem(timer(1)), null);
});

function stored0(): ProfileData {
  return stored;
}
