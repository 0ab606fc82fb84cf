import { test } from "node:test";
import assert from "node:assert/strict";
import { draftOf, updateOf } from "../../src/model/draft";
import { mergeSet, rebaseDraft, rebaseList } from "../../src/model/merge";
import { emptyRules, type BlockListData, type ProfileData } from "../../src/model/types";

const loaded: ProfileData = {
  id: "p1",
  name: "Work",
  enabled: true,
  priority: 0,
  rules: { ...emptyRules(), blocked_websites: ["a.example", "b.example"] },
  sync_device_ids: [],
  require_partner_approval: false,
  accountability_partner_user_ids: [],
  lock: { type: "timer", duration_seconds: 3600 },
};

test("the set rule keeps both sides' additions and applies either side's removals", () => {
  const cases: [string[], string[], string[], string[]][] = [
    // base, mine, theirs, merged
    [["a", "b"], ["a", "b", "m"], ["a", "b", "t"], ["a", "b", "t", "m"]],
    [["a", "b"], ["a"], ["a", "b", "t"], ["a", "t"]],
    [["a", "b"], ["a", "b"], ["b"], ["b"]],
    [["a"], ["a", "x"], ["a", "x"], ["a", "x"]],
    [[], ["x"], [], ["x"]],
  ];
  for (const [b, m, t, want] of cases) assert.deepEqual(mergeSet(b, m, t), want, `${b} / ${m} / ${t}`);
});

test("a profile saved after another computer added an entry keeps that entry and the user's edit", () => {
  const d = draftOf(loaded);
  const mine = { ...d, name: "Work hours", rules: { ...d.rules, blocked_websites: ["a.example"] } };
  const theirs: ProfileData = { ...loaded, rules: { ...loaded.rules, blocked_websites: ["a.example", "b.example", "from-b.example"], internet_blocked: true } };
  const r = rebaseDraft(loaded, mine, theirs);
  assert.deepEqual(r.conflicts, []);
  const u = updateOf(r.draft);
  assert.equal(u.name, "Work hours");
  assert.deepEqual(u.rules!.blocked_websites, ["a.example", "from-b.example"], "the user's removal applied, B's addition kept");
  assert.equal(u.rules!.internet_blocked, true, "a switch only B turned stays as B left it");
  assert.equal(u.lock, undefined, "an untouched lock is not sent");
});

test("a value changed on both sides is a conflict showing both, and choosing theirs takes theirs", () => {
  const d = draftOf(loaded);
  const mine = { ...d, name: "Mine", rules: { ...d.rules, block_adult_content: true } };
  const theirs: ProfileData = { ...loaded, name: "Theirs", rules: { ...loaded.rules, block_adult_content: false } };
  const r = rebaseDraft(loaded, mine, theirs);
  assert.deepEqual(r.conflicts.map((c) => [c.key, c.mine, c.theirs]), [["name", "Mine", "Theirs"]]);
  assert.equal(r.draft.name, "Mine", "the user's value stays until a choice");
  assert.equal(r.conflicts[0]!.takeTheirs(r.draft).name, "Theirs");
  assert.equal(r.draft.rules.block_adult_content, true, "only the user changed this switch");
});

test("a lock changed on both sides is a conflict; a lock only the other side changed is taken", () => {
  const d = draftOf(loaded);
  const theirs: ProfileData = { ...loaded, lock: { type: "timer", duration_seconds: 7200 } };
  const touched = { ...d, lock: { ...d.lock, timerMinutes: 30 }, lockTouched: true };
  const both = rebaseDraft(loaded, touched, theirs);
  assert.deepEqual(both.conflicts.map((c) => [c.key, c.mine, c.theirs]), [["lock", "Timer of 30 min", "Timer of 120 min"]]);
  const untouched = rebaseDraft(loaded, d, theirs);
  assert.deepEqual(untouched.conflicts, []);
  assert.equal(untouched.draft.lock.timerMinutes, 120);
  assert.equal(untouched.draft.lockTouched, false);
});

test("a block list's entries merge as a set; its name changed on both sides is a conflict", () => {
  const base: BlockListData = { id: "l", name: "w-list", kind: 1, entries: ["a.example", "b.example"] };
  const mine = { ...base, entries: ["a.example", "b.example", "mine.example"] };
  const theirs = { ...base, entries: ["a.example", "b.example", "from-B.example"] };
  const r = rebaseList(base, mine, theirs);
  assert.deepEqual(r.draft.entries, ["a.example", "b.example", "from-B.example", "mine.example"]);
  assert.deepEqual(r.conflicts, []);
  const named = rebaseList(base, { ...mine, name: "mine" }, { ...theirs, name: "theirs" });
  assert.deepEqual(named.conflicts.map((c) => [c.mine, c.theirs]), [["mine", "theirs"]]);
  assert.equal(named.draft.name, "mine");
});
