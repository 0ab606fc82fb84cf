import { test } from "node:test";
import assert from "node:assert/strict";
import {
  emergencyRemaining,
  formatCountdown,
  formatDuration,
  formatMoment,
  formatRemainingBreaks,
  formatWait,
  platformName,
} from "../../src/model/format";
import { reasonOf } from "../../src/model/errors";
import { TraceIds } from "../../src/bridge";

test("waits read as the daemon words them", () => {
  const cases: [number, string][] = [
    [0, "1 s"],
    [45, "45 s"],
    [59, "59 s"],
    [60, "1 min"],
    [61, "2 min"],
    [300, "5 min"],
    [3540, "59 min"],
    [3541, "1 h"],
    [7200, "2 h"],
    [5400, "1 h 30 min"],
  ];
  for (const [s, want] of cases) assert.equal(formatWait(s), want, String(s));
});

test("durations, countdowns and moments", () => {
  assert.equal(formatDuration(45), "45 s");
  assert.equal(formatDuration(5400), "1 h 30 min");
  assert.equal(formatDuration(90000), "1 day 1 h");
  assert.equal(formatCountdown(9.2), "0:10");
  assert.equal(formatCountdown(299), "4:59");
  assert.equal(formatCountdown(3723), "1:02:03");
  const now = Date.UTC(2026, 2, 2, 9, 30) / 1000; // Monday
  assert.equal(formatMoment(now + 3600, now, 0), "10:30");
  assert.equal(formatMoment(now + 86400, now, 0), "tomorrow 09:30");
  assert.equal(formatMoment(now + 3 * 86400, now, 0), "Thu 09:30");
  assert.equal(formatMoment(now + 30 * 86400, now, 0), "1 Apr 09:30");
  assert.equal(formatMoment(now + 15 * 3600, now, 0), "tomorrow 00:30");
  assert.equal(formatMoment(now + 15 * 3600, now, -60), "23:30", "the local day decides, not UTC's");
});

test("remaining emergency breaks count distinct spent breaks", () => {
  assert.equal(emergencyRemaining({ count: 3, spent_ids: ["a", "a", "b"] }), 1);
  assert.equal(emergencyRemaining({ count: 1, spent_ids: ["a", "b"] }), 0);
  assert.equal(emergencyRemaining(undefined), 0);
  assert.equal(formatRemainingBreaks(1, 3), "1 of 3 emergency breaks left");
  assert.equal(formatRemainingBreaks(1, 1), "1 of 1 emergency break left");
  assert.equal(formatRemainingBreaks(0, 2), "No emergency breaks left (of 2)");
  assert.equal(formatRemainingBreaks(0, 0), "No emergency breaks on this lock");
});

test("a command's error becomes the daemon's sentence, as the page's own, or says the part is missing", () => {
  // text, message, unavailable, whether the whole text stays as the details
  const cases: [string, string, boolean, boolean][] = [
    [`gRPC error: status: 'The caller does not have permission to execute the specified operation', self: "Password does not match"`, "Password does not match", false, false],
    [`gRPC error: status: 'Some requested entity was not found', self: "Profile \\"x\\" not found", metadata: {"a": "b"}`, 'Profile "x" not found', false, false],
    [`gRPC error: status: 'Client specified an invalid argument', self: "a hold to turn off lasts at most 180 seconds"`, "A hold to turn off lasts at most 180 seconds", false, false],
    [`gRPC error: status: 'The service is currently unavailable'`, "The service is currently unavailable.", false, true],
    ["gRPC error: the code expired; start again with a new one", "The code expired; start again with a new one", false, false],
    ["Command create_profile_command not found", "This part of Vantrel is not available in this version.", true, true],
    ["Hold for the full time to refill your emergency breaks.", "Hold for the full time to refill your emergency breaks.", false, true],
  ];
  for (const [text, message, unavailable, details] of cases) {
    const r = reasonOf(text);
    assert.deepEqual([r.message, r.unavailable, r.detail], [message, unavailable, details ? text : message]);
  }
});

test("trace ids are 16 lower-case hex digits: the clock, then a random base plus a counter", () => {
  const ids = new TraceIds(() => 0x1234abcd, (b) => b.set([0xff, 0xff, 0xff, 0xfe]));
  assert.equal(ids.next(), "1234abcdffffffff");
  assert.equal(ids.next(), "1234abcd00000000", "the counter wraps within 32 bits");
  const zero = new TraceIds(() => 0, (b) => b.set([0xff, 0xff, 0xff, 0xff]));
  assert.equal(zero.next(), "0000000000000001", "never sixteen zeros");
});

test("a device's platform reads as its name; one the page does not know stays as it came", () => {
  const cases: [string, string][] = [
    ["linux", "Linux"],
    ["macos", "macOS"],
    [" Linux ", "Linux"],
    ["haiku", "haiku"],
  ];
  for (const [raw, shown] of cases) assert.equal(platformName(raw), shown);
});
