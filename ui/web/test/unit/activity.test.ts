import { test } from "node:test";
import assert from "node:assert/strict";
import {
  appRow,
  blockCount,
  browserState,
  computerSeconds,
  datesEndingOn,
  dayLabel,
  dayOf,
  hoursOf,
  keptDates,
  minutesLeft,
  Ranking,
  ranked,
  todayOf,
  top,
  usageUnavailable,
  windowRow,
  type UsagePayload,
} from "../../src/model/activity";

test("windows are named by their title, applications by their program", () => {
  assert.deepEqual(windowRow("firefox|News | Example|0x1e00003", 60), { label: "News | Example", detail: "firefox", seconds: 60 });
  assert.deepEqual(windowRow("xterm||0x2", 5), { label: "xterm", seconds: 5 });
  // The display server's window names never show.
  assert.deepEqual(windowRow("||x11:80000e", 5), { label: "A window without a title", seconds: 5 });
  assert.deepEqual(windowRow("x11:80000e", 5), { label: "A window without a title", seconds: 5 });
  assert.deepEqual(windowRow("|Notes|x11:80000e", 5), { label: "Notes", seconds: 5 });
  // Two parts: the second is the title unless it is a window id.
  assert.deepEqual(windowRow("xterm|bash", 5), { label: "bash", detail: "xterm", seconds: 5 });
  assert.deepEqual(windowRow("xterm|x11:2", 5), { label: "xterm", seconds: 5 });
  assert.deepEqual(windowRow(" xterm ", 5), { label: "xterm", seconds: 5 });
  assert.deepEqual(windowRow("x11:2|  |pid:7", 5), { label: "A window without a title", seconds: 5 });
  assert.deepEqual(appRow("/usr/lib/firefox/firefox", 9), { label: "firefox", seconds: 9 });
});

test("the largest first, ties by name, nothing of zero seconds", () => {
  const rows = [
    { label: "b", seconds: 10 },
    { label: "a", seconds: 10 },
    { label: "c", seconds: 30 },
    { label: "z", seconds: 0 },
  ];
  assert.deepEqual(top(rows, 2).map((r) => r.label), ["c", "a"]);
  assert.deepEqual(top(rows, 10).map((r) => r.label), ["c", "a", "b"]);
});

test("a table's first rows are those of the whole order; rows that look alike are one", () => {
  // Many equal times, as a day of ten thousand windows has: the first n are the same as in the
  // whole order, whichever n the table shows.
  const rows = Array.from({ length: 2000 }, (_, i) => windowRow(`editor|Draft ${(i * 7919) % 2000}|x11:${i}`, 1 + (i % 37)));
  const whole = ranked(rows);
  const ranking = new Ranking(rows);
  assert.equal(ranking.count, 2000);
  for (const n of [1, 10, 110, 499, 500, 501, 2000, 3000]) assert.deepEqual(ranking.top(n), whole.slice(0, n), `n = ${n}`);
  assert.deepEqual(new Ranking(rows).top(10), whole.slice(0, 10));
  // Two windows of one title in one program are one row; of another program, two.
  const alike = new Ranking([
    windowRow("xterm|bash|x11:1", 5),
    windowRow("xterm|bash|x11:2", 7),
    windowRow("editor|bash|x11:3", 9),
    windowRow("xterm|vim|x11:4", 0),
  ]);
  assert.equal(alike.count, 2);
  assert.deepEqual(alike.top(5), [
    { label: "bash", detail: "xterm", seconds: 12 },
    { label: "bash", detail: "editor", seconds: 9 },
  ]);
  assert.deepEqual(new Ranking([]).top(10), []);
});

test("what is said when usage cannot be seen, and of each browser", () => {
  assert.equal(usageUnavailable({ capability: "full", missingPermission: null }), undefined);
  assert.match(usageUnavailable({ capability: "unavailable", missingPermission: null })!, /no graphical session/);
  assert.equal(usageUnavailable(null), undefined);
  assert.match(usageUnavailable({ capability: "unavailable", missingPermission: "no_gui_session" })!, /no graphical session/);
  const base = { family: "chrome", installId: "", addonConnected: true, incognitoAccessKnown: false, incognitoAccessAllowed: false, stale: false, focused: false };
  assert.equal(browserState(base), "Protected");
  assert.equal(browserState({ ...base, addonConnected: false }), "Add-on not connected");
  assert.equal(browserState({ ...base, stale: true }), "Add-on connected, not heard from lately");
  assert.equal(browserState({ ...base, incognitoAccessKnown: true }), "Protected, except in private windows");
  assert.equal(minutesLeft(61000), "2 min");
  assert.equal(minutesLeft(1), "1 min");
});

const day = (date: string, exe: number, blocks: number[] = []) => ({
  date,
  windowTimes: [],
  executableTimes: [{ executablePath: "/usr/bin/editor", secondsTotal: exe }],
  websiteTimes: [],
  blockTotals: blocks.map((count, i) => ({ target: `t${i}`, kind: "website", count })),
});
const usage = (days: ReturnType<typeof day>[]): UsagePayload => ({
  windowTimes: [],
  executableTimes: [{ executablePath: "/usr/bin/today", secondsTotal: 7 }],
  websiteTimes: [],
  probeStatus: null,
  recentBlocks: [],
  days,
});

test("the time at the computer is the screen's hours; the applications' sum only without them", () => {
  // 118 s at the computer of which the applications account for 60 (a window without a known program).
  const detail = { date: "2026-03-02", screenHours: [0, 58, 60], appHours: [], siteHours: [] };
  assert.equal(computerSeconds(detail, day("2026-03-02", 60)), 118);
  assert.equal(computerSeconds({ ...detail, screenHours: [] }, day("2026-03-02", 60)), 60);
  assert.equal(computerSeconds(undefined, undefined), 0);
  assert.deepEqual(hoursOf(detail).slice(0, 4), [0, 58, 60, 0]);
  assert.equal(hoursOf(undefined).length, 24);
});

test("days: the chart's calendar across months, years and a leap day; the kept days, newest first", () => {
  assert.deepEqual(datesEndingOn("2026-03-02", 3), ["2026-02-28", "2026-03-01", "2026-03-02"]);
  assert.deepEqual(datesEndingOn("2024-03-01", 2), ["2024-02-29", "2024-03-01"]);
  assert.deepEqual(datesEndingOn("2027-01-01", 2), ["2026-12-31", "2027-01-01"]);
  assert.equal(datesEndingOn("2026-03-02", 30).length, 30);
  assert.deepEqual(datesEndingOn("garbage", 3), []);
  const u = usage([day("2026-03-02", 10), day("2026-02-20", 5, [2, 3])]);
  assert.equal(todayOf(u), "2026-03-02");
  assert.equal(todayOf(undefined, new Date(2026, 0, 5)), "2026-01-05");
  const details = { "2026-02-10": { date: "2026-02-10", screenHours: [], appHours: [], siteHours: [] } };
  assert.deepEqual(keptDates(u, details, "2026-03-02"), ["2026-03-02", "2026-02-20", "2026-02-10"]);
  assert.equal(dayLabel("2026-03-02", "2026-03-02"), "Today");
  assert.equal(dayLabel("2026-03-01", "2026-03-02"), "Yesterday");
  assert.match(dayLabel("2026-02-20", "2026-03-02"), /20/);
});

test("a chosen day's rows: the kept day's own; today's from the top lists", () => {
  const u = usage([day("2026-03-02", 10), day("2026-02-20", 5, [2, 3])]);
  assert.equal(dayOf(u, "2026-02-20", "2026-03-02").executableTimes[0]!.secondsTotal, 5);
  assert.equal(blockCount(dayOf(u, "2026-02-20", "2026-03-02")), 5);
  assert.equal(dayOf(u, "2026-02-19", "2026-03-02").executableTimes.length, 0);
  const old = usage([]);
  assert.equal(dayOf(old, "2026-03-02", "2026-03-02").executableTimes[0]!.secondsTotal, 7);
  // Today's lists come once, at the top: the newest day whose own lists are empty has them, with
  // its own blocks; an older empty day never does.
  const slim = usage([{ ...day("2026-03-02", 0, [4]), executableTimes: [] }, { ...day("2026-03-01", 0), executableTimes: [] }]);
  assert.equal(dayOf(slim, "2026-03-02", "2026-03-02").executableTimes[0]!.secondsTotal, 7);
  assert.equal(blockCount(dayOf(slim, "2026-03-02", "2026-03-02")), 4);
  assert.equal(dayOf(slim, "2026-03-01", "2026-03-02").executableTimes.length, 0);
  assert.equal(dayOf(old, "2026-03-01", "2026-03-02").executableTimes.length, 0);
});
