import { test } from "node:test";
import assert from "node:assert/strict";
import {
  canonicalJson,
  inWindow,
  nextChange,
  parseConditionText,
  parsePlaceDefinition,
  placeDefinitionText,
  placeProblem,
  scheduleToConditionText,
  scheduleToTree,
  treeToSchedule,
  type Schedule,
} from "../../src/model/schedule";

const MON_0930_UTC = Date.UTC(2026, 2, 2, 9, 30) / 1000;

test("schedules round-trip through the condition tree", () => {
  const cases: Schedule[] = [
    { days: [], windows: [] },
    { days: [1, 2, 3, 4, 5], windows: [] },
    { days: [], windows: [{ start: "09:00", end: "17:00" }] },
    { days: [0, 6], windows: [{ start: "22:00", end: "06:00" }, { start: "12:00", end: "13:00" }] },
    { days: [3], windows: [], limitMinutes: 45 },
  ];
  for (const s of cases) {
    const text = scheduleToConditionText(s);
    const parsed = parseConditionText(text);
    assert.ok("tree" in parsed, JSON.stringify(s));
    assert.deepEqual(treeToSchedule(parsed.tree), s, text);
  }
});

test("the tree is written in the daemon's own form: compact, keys in byte order", () => {
  assert.equal(scheduleToConditionText({ days: [], windows: [] }), undefined);
  assert.equal(
    scheduleToConditionText({ days: [5, 1], windows: [{ start: "00:00", end: "23:59" }] }),
    '{"and":{"expressions":[{"condition":{"config":{"days":[1,5],"type":"day_of_week"},"type":"day_of_week"}},' +
      '{"condition":{"config":{"endTime":"23:59","startTime":"00:00","type":"time_window"},"type":"in_time_window"}}]}}',
  );
  // Every day chosen is the same as none chosen: no day condition at all.
  assert.equal(scheduleToTree({ days: [0, 1, 2, 3, 4, 5, 6], windows: [] }), null);
});

test("trees the builder cannot say are left to the tree editor", () => {
  const leaf = (type: string, config: object) => ({ condition: { type, config } });
  const cases: unknown[] = [
    { or: { expressions: [leaf("day_of_week", { days: [1] }), leaf("month", { months: [1] })] } },
    { not: { expression: leaf("day_of_week", { days: [1] }) } },
    leaf("geofence", { geofenceId: "g" }),
    { and: { expressions: [leaf("day_of_week", { days: [1] }), leaf("day_of_week", { days: [2] })] } },
    leaf("day_of_week", { days: [9] }),
    leaf("limit_reached", { maxMinutes: 0 }),
    { and: { expressions: [] } },
    leaf("in_time_window", { startTime: "25:00", endTime: "26:00" }),
  ];
  for (const tree of cases) assert.equal(treeToSchedule(tree as never), null, canonicalJson(tree));
  // The daemon's spellings and missing edges read as it reads them.
  assert.deepEqual(treeToSchedule(leaf("DAY_OF_WEEK", { days: [2, 2, 1] }) as never), { days: [1, 2], windows: [] });
  assert.deepEqual(treeToSchedule(leaf("in_time_window", { start_time: "08:00" }) as never), {
    days: [],
    windows: [{ start: "08:00", end: "23:59" }],
  });
  assert.ok("error" in parseConditionText("{nope"));
  assert.deepEqual(parseConditionText("   "), { tree: null });
});

test("a window ending 23:58 stops at 23:58; one ending 23:59 runs to midnight", () => {
  const s = (end: string) => ({ start: "22:00", end });
  const at = (h: number, m: number, sec = 0) => h * 3600 + m * 60 + sec;
  assert.equal(inWindow(s("23:58"), at(23, 57, 59)), true);
  assert.equal(inWindow(s("23:58"), at(23, 58, 30)), false);
  assert.equal(inWindow(s("23:59"), at(23, 59, 30)), true);
  assert.equal(inWindow(s("23:59"), at(0, 0)), false);
  // Over midnight, and a window that starts where it ends covers nothing.
  assert.equal(inWindow({ start: "22:00", end: "06:00" }, at(5, 59)), true);
  assert.equal(inWindow({ start: "22:00", end: "06:00" }, at(6, 0)), false);
  assert.equal(inWindow({ start: "09:00", end: "09:00" }, at(9, 0)), false);
});

test("the next change follows days and windows in local time", () => {
  const weekdays = { days: [1, 2, 3, 4, 5], windows: [{ start: "09:00", end: "17:00" }] };
  // Monday 09:30 UTC: active, stops at 17:00 today.
  assert.deepEqual(nextChange(weekdays, MON_0930_UTC, 0), { at: Date.UTC(2026, 2, 2, 17, 0) / 1000, turnsOn: false });
  // The same instant seen from UTC+10 is Monday 19:30: next start Tuesday 09:00 local.
  assert.deepEqual(nextChange(weekdays, MON_0930_UTC, 600), { at: Date.UTC(2026, 2, 2, 23, 0) / 1000, turnsOn: true });
  // Friday 18:00 UTC: next start is Monday 09:00.
  const fri = Date.UTC(2026, 2, 6, 18, 0) / 1000;
  assert.deepEqual(nextChange(weekdays, fri, 0), { at: Date.UTC(2026, 2, 9, 9, 0) / 1000, turnsOn: true });
  // A window to 23:59 hands over at midnight, not at 23:59.
  const late = { days: [1], windows: [{ start: "20:00", end: "23:59" }] };
  assert.deepEqual(nextChange(late, Date.UTC(2026, 2, 2, 21, 0) / 1000, 0), { at: Date.UTC(2026, 2, 3, 0, 0) / 1000, turnsOn: false });
  const early = { days: [1], windows: [{ start: "20:00", end: "23:58" }] };
  assert.deepEqual(nextChange(early, Date.UTC(2026, 2, 2, 21, 0) / 1000, 0), { at: Date.UTC(2026, 2, 2, 23, 58) / 1000, turnsOn: false });
  // Always, and anything that depends on usage, has no next change the page could know.
  assert.equal(nextChange({ days: [], windows: [] }, MON_0930_UTC, 0), null);
  assert.equal(nextChange({ days: [1], windows: [], limitMinutes: 10 }, MON_0930_UTC, 0), null);
});

test("a network joins the builder as one on-network leaf and only whole hashes read back", () => {
  const hash = "ab".repeat(32);
  const s: Schedule = { days: [1], windows: [], network: { nickname: "Office", bssidHashes: [hash, "cd".repeat(32)] } };
  const text = scheduleToConditionText(s)!;
  const parsed = parseConditionText(text);
  assert.ok("tree" in parsed);
  assert.deepEqual(treeToSchedule(parsed.tree), s);
  assert.match(text, /"type":"on_network"/);
  const leafOnly = scheduleToTree({ days: [], windows: [], network: { nickname: "", bssidHashes: [hash] } });
  assert.deepEqual(leafOnly, {
    condition: { type: "on_network", config: { type: "on_network", nickname: "", bssidHashes: [hash] } },
  });
  // A network without hashes is no condition at all.
  assert.equal(scheduleToTree({ days: [], windows: [], network: { nickname: "x", bssidHashes: [] } }), null);
  // What the builder cannot say is edited as a tree: a short hash, or two networks.
  const short = { condition: { type: "on_network", config: { nickname: "x", bssidHashes: ["abc"] } } };
  assert.equal(treeToSchedule(short as never), null);
  const two = { and: { expressions: [leafOnly, leafOnly] } };
  assert.equal(treeToSchedule(two as never), null);
});

test("a place joins the builder as one geofence leaf that keeps only the sealed definition", () => {
  const place = { geofenceId: "g-1", sealedBlob: "AQID", whereUnsensable: "keep_blocking" };
  const s: Schedule = { days: [1], windows: [], place };
  const text = scheduleToConditionText(s)!;
  assert.match(text, /"type":"geofence"/);
  const parsed = parseConditionText(text);
  assert.ok("tree" in parsed);
  assert.deepEqual(treeToSchedule(parsed.tree), s);
  // A leader device and "deactivate_profile" read back as they were written.
  const led = { geofenceId: "g", sealedBlob: "AA==", leaderDeviceId: "mac-2", whereUnsensable: "deactivate_profile" };
  assert.deepEqual(treeToSchedule(scheduleToTree({ days: [], windows: [], place: led })), { days: [], windows: [], place: led });
  // A leaf the builder cannot say is edited as a tree: no sealed text, another meaning, two places.
  const leafOf = (config: Record<string, unknown>) => ({ condition: { type: "geofence", config: { type: "geofence", ...config } } });
  assert.equal(treeToSchedule(leafOf({ geofenceId: "g" })), null);
  assert.equal(treeToSchedule(leafOf({ geofenceId: "g", sealedBlob: "AA==", whereUnsensable: "maybe" })), null);
  assert.equal(treeToSchedule({ and: { expressions: [leafOf({ geofenceId: "a", sealedBlob: "AA==" }), leafOf({ geofenceId: "b", sealedBlob: "AA==" })] } }), null);
});

test("typed coordinates: both ends of each range are places, a step beyond is refused", () => {
  const cases: [number, number, number, boolean][] = [
    [90, -180, 200, true],
    [-90, 180, 200, true],
    [90.000001, 0, 200, false],
    [0, -180.000001, 200, false],
    [0, 0, 0, false],
    [0, 0, 0.5, true],
    [NaN, 0, 200, false],
    [0, 0, Infinity, false],
  ];
  for (const [lat, lng, r, ok] of cases) assert.equal(placeProblem(lat, lng, r) === null, ok, `${lat} ${lng} ${r}`);
  const d = { name: " Home ", latitude: 52.52, longitude: 13.405, radiusMeters: 200 };
  assert.equal(placeDefinitionText(d), '{"n":"Home","lat":52.52,"lng":13.405,"r":200}');
  assert.deepEqual(parsePlaceDefinition(placeDefinitionText(d)), { ...d, name: "Home" });
  assert.equal(parsePlaceDefinition(null), null);
  assert.equal(parsePlaceDefinition('{"n":"x","lat":"52"}'), null);
});
