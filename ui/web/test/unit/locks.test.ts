import { test } from "node:test";
import assert from "node:assert/strict";
import { switchOffPlan, turnOffHoldSeconds, isFreeLock } from "../../src/model/locks";
import { emptyRules, type LockData, type ProfileData } from "../../src/model/types";

const NOW = 1_800_000_000;

function profile(lock?: LockData, extra: Partial<ProfileData> = {}): ProfileData {
  return {
    id: "p",
    name: "P",
    enabled: true,
    priority: 0,
    rules: emptyRules(),
    sync_device_ids: [],
    require_partner_approval: false,
    accountability_partner_user_ids: [],
    ...(lock ? { lock } : {}),
    ...extra,
  };
}

test("the turn-off hold counts up to 180 s, with a relock, when longer than the break hold", () => {
  const cases: [number, number, number, number][] = [
    // hold, relock, off hold -> turn-off hold
    [0, 30, 60, 60],
    [10, 30, 180, 180],
    [10, 30, 181, 10],
    [10, 0, 60, 10],
    [60, 30, 60, 60],
    [60, 30, 45, 60],
    [0, 30, 181, 0],
  ];
  for (const [hold_seconds, relock_seconds, off_hold_seconds, want] of cases)
    assert.equal(turnOffHoldSeconds({ hold_seconds, relock_seconds, off_hold_seconds }), want, `${hold_seconds}/${relock_seconds}/${off_hold_seconds}`);
  assert.equal(isFreeLock({ type: "hold", hold: { hold_seconds: 0, relock_seconds: 30, off_hold_seconds: 181 } }), true);
  assert.equal(isFreeLock({ type: "hold", hold: { hold_seconds: 0, relock_seconds: 30, off_hold_seconds: 180 } }), false);
});

test("each lock leads to its own way of switching off", () => {
  const code = { unlock_code: { length: 8, group_size: 4, group_delay_seconds: 0 }, breaks: { enabled: false, break_code: { length: 0, group_size: 0, group_delay_seconds: 0 }, break_seconds: 0, cooldown_seconds: 0 }, emergency: { count: 0, emergency_seconds: 0, restock_generation: 0, spent_ids: [] } };
  const cases: [string, ProfileData, number, string][] = [
    ["no lock", profile(), 600, "plain"],
    ["none", profile({ type: "none" }), 600, "plain"],
    ["password", profile({ type: "password" }), 600, "password"],
    ["random text", profile({ type: "random-text", random_text_length: 12 }), 600, "random-text"],
    ["timer running", profile({ type: "timer", duration_seconds: 60, expires_at_unix: NOW + 1 }), 600, "wait"],
    ["timer ran out", profile({ type: "timer", duration_seconds: 60, expires_at_unix: NOW }), 600, "plain"],
    ["timer not started", profile({ type: "timer", duration_seconds: 60 }), 600, "wait"],
    ["inside the locked hours", profile({ type: "time-range", start_time: "09:00", end_time: "17:00" }), 9 * 60, "wait"],
    ["outside the locked hours", profile({ type: "time-range", start_time: "09:00", end_time: "17:00" }), 17 * 60, "plain"],
    ["code", profile({ type: "code", code }), 600, "code"],
    ["code past its end", profile({ type: "code", code: { ...code, ends_at_unix: NOW - 1 } }), 600, "plain"],
    ["hold", profile({ type: "hold", hold: { hold_seconds: 20, relock_seconds: 0, off_hold_seconds: 0 } }), 600, "hold"],
    ["newer version", profile({ type: "unrecognised" }), 600, "unrecognised"],
  ];
  for (const [name, p, minute, want] of cases) assert.equal(switchOffPlan(p, NOW, minute).kind, want, name);
});

test("a committed session binds until its end, and at most 12 hours from its start", () => {
  const session = (start: number, until: number) => ({ started_at_unix: start, until_unix: until, locked: true, rhythm: { type: "continuous" as const } });
  const long = profile(undefined, { session: session(NOW - 43199, NOW + 3600) });
  assert.deepEqual(switchOffPlan(long, NOW, 0), { kind: "committed", until: NOW + 1 });
  assert.equal(switchOffPlan(profile(undefined, { session: session(NOW - 43200, NOW + 3600) }), NOW, 0).kind, "plain");
  assert.equal(switchOffPlan(profile(undefined, { session: { ...session(NOW - 60, NOW + 60), locked: false } }), NOW, 0).kind, "plain");
});
