// The simple schedule builder and the activation condition tree it stands for.
//
// The builder says: on these days of the week (none chosen: every day), during these time windows
// (none: all day), optionally only once this much usage has been reached, optionally only while on
// one Wi-Fi network (kept as the salted hashes of its access points), optionally only while at one
// place (a circle kept only as the daemon sealed it with the account's vault key). It is written as the
// tree the daemon keeps (the page form: {"condition": ...}, {"and": {"expressions": [...]}}, ...),
// and a tree reads back into the builder only when it has exactly that shape; anything else is
// edited as a tree.

import { formatClock, localParts } from "./format";

export interface TimeWindow {
  start: string; // "HH:MM"
  end: string; // "HH:MM"; "23:59" means the end of the day
}

// A network as an on-network condition names it: the user's label and the hex texts of the salted
// hashes of its access points (never an address).
export interface NetworkChoice {
  nickname: string;
  bssidHashes: string[];
}

// A place as a geofence condition names it: an id and the sealed definition (the circle's name,
// centre and radius, readable only with the account's vault key). `whereUnsensable` is what the
// condition means while the place cannot be told ("keep_blocking" unless the tree said otherwise).
export interface PlaceChoice {
  geofenceId: string;
  sealedBlob: string; // base64
  leaderDeviceId?: string;
  whereUnsensable?: string;
}

// The plain definition the daemon seals: {"n": name, "lat", "lng", "r": metres}.
export interface PlaceDefinition {
  name: string;
  latitude: number;
  longitude: number;
  radiusMeters: number;
}

export interface Schedule {
  days: number[]; // 0 Sunday .. 6 Saturday, ascending; empty: every day
  windows: TimeWindow[]; // empty: all day
  limitMinutes?: number; // active only once usage reached this many minutes today
  network?: NetworkChoice; // active only while on this network
  place?: PlaceChoice; // active only while at this place
}

// Why typed coordinates cannot make a place, or null when they can. Latitude within ±90, longitude
// within ±180 (both ends included), a radius above zero (a circle of no size is never entered).
export function placeProblem(latitude: number, longitude: number, radiusMeters: number): string | null {
  if (!Number.isFinite(latitude) || latitude < -90 || latitude > 90) return "The latitude must be between -90 and 90.";
  if (!Number.isFinite(longitude) || longitude < -180 || longitude > 180)
    return "The longitude must be between -180 and 180.";
  if (!Number.isFinite(radiusMeters) || radiusMeters <= 0) return "The radius must be more than 0 m.";
  return null;
}

// The plaintext handed to the daemon for sealing.
export function placeDefinitionText(d: PlaceDefinition): string {
  return JSON.stringify({ n: d.name.trim(), lat: d.latitude, lng: d.longitude, r: d.radiusMeters });
}

// The definition the daemon opened, or null when the text is not one.
export function parsePlaceDefinition(text: string | null | undefined): PlaceDefinition | null {
  if (!text) return null;
  try {
    const o = JSON.parse(text) as Record<string, unknown>;
    const lat = o["lat"];
    const lng = o["lng"];
    const r = o["r"];
    if (typeof lat !== "number" || typeof lng !== "number" || !Number.isFinite(lat) || !Number.isFinite(lng)) return null;
    return {
      name: typeof o["n"] === "string" ? (o["n"] as string) : "",
      latitude: lat,
      longitude: lng,
      radiusMeters: typeof r === "number" && Number.isFinite(r) ? r : 0,
    };
  } catch {
    return null;
  }
}

export type Node =
  | { condition: Leaf }
  | { and: { expressions: Node[] } }
  | { or: { expressions: Node[] } }
  | { not: { expression: Node } };

export interface Leaf {
  type: string;
  config: Record<string, unknown> & { type?: string };
}

const DAY_NAMES = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
const DAY_LONG = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];

// "HH:MM" with 0 <= HH < 24 and 0 <= MM < 60, as the daemon reads a window edge.
export function parseClock(text: string): number | null {
  const m = /^(\d{1,2}):(\d{2})$/.exec(text.trim());
  if (!m) return null;
  const h = Number(m[1]);
  const min = Number(m[2]);
  if (h >= 24 || min >= 60) return null;
  return h * 60 + min;
}

// Where a window ends, in minutes of the day: "23:59" (or an unreadable end) is the end of the
// day, as the daemon counts it.
export function windowEndMinutes(end: string): number {
  const e = parseClock(end);
  return e !== null && e < 1439 ? e : 1440;
}

// Whether the window covers a moment `t` (seconds since local midnight), exactly as the daemon
// decides: a window whose start equals its end covers nothing; one that ends before it starts
// runs over midnight (the part after midnight belongs to the same calendar day's test).
export function inWindow(window: TimeWindow, secondsOfDay: number): boolean {
  const s = (parseClock(window.start) ?? 0) * 60;
  const e = windowEndMinutes(window.end) * 60;
  if (s === e) return false;
  if (s < e) return s <= secondsOfDay && secondsOfDay < e;
  return secondsOfDay >= s || secondsOfDay < e;
}

function sortedUnique(values: number[]): number[] {
  return [...new Set(values)].sort((a, b) => a - b);
}

function leaf(type: string, config: Record<string, unknown>): Node {
  return { condition: { type, config } };
}

function windowLeaf(w: TimeWindow): Node {
  return leaf("in_time_window", { type: "time_window", startTime: w.start, endTime: w.end });
}

// The tree of a schedule, or null when the schedule is "always" (no condition at all).
export function scheduleToTree(schedule: Schedule): Node | null {
  const parts: Node[] = [];
  const days = sortedUnique(schedule.days);
  if (days.length > 0 && days.length < 7) parts.push(leaf("day_of_week", { type: "day_of_week", days }));
  if (schedule.windows.length === 1) parts.push(windowLeaf(schedule.windows[0]!));
  if (schedule.windows.length > 1) parts.push({ or: { expressions: schedule.windows.map(windowLeaf) } });
  if (schedule.limitMinutes !== undefined && schedule.limitMinutes > 0)
    parts.push(leaf("limit_reached", { type: "limit", maxMinutes: schedule.limitMinutes }));
  if (schedule.network && schedule.network.bssidHashes.length > 0)
    parts.push(
      leaf("on_network", {
        type: "on_network",
        nickname: schedule.network.nickname,
        bssidHashes: [...schedule.network.bssidHashes],
      }),
    );
  if (schedule.place && schedule.place.geofenceId && schedule.place.sealedBlob) {
    const config: Record<string, unknown> = {
      type: "geofence",
      geofenceId: schedule.place.geofenceId,
      sealedBlob: schedule.place.sealedBlob,
      whereUnsensable: schedule.place.whereUnsensable ?? "keep_blocking",
    };
    if (schedule.place.leaderDeviceId) config["leaderDeviceId"] = schedule.place.leaderDeviceId;
    parts.push(leaf("geofence", config));
  }
  if (parts.length === 0) return null;
  if (parts.length === 1) return parts[0]!;
  return { and: { expressions: parts } };
}

// Compact JSON with the keys of every object in ascending order, the form the daemon hands back.
export function canonicalJson(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(",")}]`;
  if (value !== null && typeof value === "object") {
    const entries = Object.keys(value as object)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${canonicalJson((value as Record<string, unknown>)[k])}`);
    return `{${entries.join(",")}}`;
  }
  return JSON.stringify(value);
}

export function scheduleToConditionText(schedule: Schedule): string | undefined {
  const tree = scheduleToTree(schedule);
  return tree ? canonicalJson(tree) : undefined;
}

function asObject(v: unknown): Record<string, unknown> | null {
  return v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

function leafOf(node: unknown): Leaf | null {
  const o = asObject(node);
  if (!o || Object.keys(o).length !== 1) return null;
  const l = asObject(o["condition"]);
  if (!l || typeof l["type"] !== "string") return null;
  const config = asObject(l["config"]);
  if (!config) return null;
  return { type: (l["type"] as string).toLowerCase(), config };
}

function text(config: Record<string, unknown>, a: string, b: string, fallback: string): string | null {
  const v = config[a] ?? config[b];
  if (v === undefined || v === null) return fallback;
  return typeof v === "string" ? v : null;
}

function windowOf(node: unknown): TimeWindow | null {
  const l = leafOf(node);
  if (!l || (l.type !== "in_time_window" && l.type !== "intimewindow")) return null;
  const start = text(l.config, "startTime", "start_time", "00:00");
  const end = text(l.config, "endTime", "end_time", "23:59");
  if (start === null || end === null || parseClock(start) === null || parseClock(end) === null) return null;
  return { start, end };
}

function numberList(v: unknown): number[] | null {
  if (!Array.isArray(v)) return null;
  if (!v.every((x) => Number.isInteger(x))) return null;
  return v as number[];
}

// The builder's reading of a tree, or null when the builder cannot say what the tree says.
export function treeToSchedule(tree: Node | null): Schedule | null {
  if (tree === null) return { days: [], windows: [] };
  const parts = "and" in tree ? tree.and?.expressions : [tree];
  if (!Array.isArray(parts) || parts.length === 0) return null;
  const out: Schedule = { days: [], windows: [] };
  let sawDays = false;
  let sawWindows = false;
  let sawLimit = false;
  let sawNetwork = false;
  let sawPlace = false;
  for (const part of parts) {
    const o = asObject(part);
    if (!o) return null;
    if ("or" in o) {
      const inner = asObject(o["or"])?.["expressions"];
      if (sawWindows || !Array.isArray(inner) || inner.length < 2) return null;
      const windows = inner.map(windowOf);
      if (windows.some((w) => w === null)) return null;
      out.windows = windows as TimeWindow[];
      sawWindows = true;
      continue;
    }
    const l = leafOf(part);
    if (!l) return null;
    if (l.type === "in_time_window" || l.type === "intimewindow") {
      const w = windowOf(part);
      if (sawWindows || !w) return null;
      out.windows = [w];
      sawWindows = true;
    } else if (l.type === "day_of_week" || l.type === "dayofweek") {
      const days = numberList(l.config["days"]);
      if (sawDays || !days || days.length === 0 || days.some((d) => d < 0 || d > 6)) return null;
      out.days = sortedUnique(days);
      if (out.days.length === 7) out.days = [];
      sawDays = true;
    } else if (l.type === "limit_reached" || l.type === "limitreached") {
      const m = l.config["maxMinutes"] ?? l.config["max_minutes"];
      if (sawLimit || typeof m !== "number" || !Number.isInteger(m) || m < 1) return null;
      out.limitMinutes = m;
      sawLimit = true;
    } else if (l.type === "on_network" || l.type === "onnetwork") {
      const hashes = l.config["bssidHashes"] ?? l.config["bssid_hashes"];
      const nickname = l.config["nickname"] ?? "";
      if (sawNetwork || typeof nickname !== "string" || !Array.isArray(hashes) || hashes.length === 0) return null;
      if (!hashes.every((h) => typeof h === "string" && /^[0-9a-fA-F]{64}$/.test(h))) return null;
      out.network = { nickname, bssidHashes: hashes as string[] };
      sawNetwork = true;
    } else if (l.type === "geofence") {
      const id = l.config["geofenceId"] ?? l.config["geofence_id"];
      const blob = l.config["sealedBlob"] ?? l.config["sealed_blob"];
      const leader = l.config["leaderDeviceId"] ?? l.config["leader_device_id"] ?? "";
      const where = l.config["whereUnsensable"] ?? l.config["where_unsensable"] ?? "keep_blocking";
      if (sawPlace || typeof id !== "string" || id === "" || typeof blob !== "string" || blob === "") return null;
      if (typeof leader !== "string" || (where !== "keep_blocking" && where !== "deactivate_profile")) return null;
      out.place = { geofenceId: id, sealedBlob: blob, whereUnsensable: where };
      if (leader) out.place.leaderDeviceId = leader;
      sawPlace = true;
    } else {
      return null;
    }
  }
  return out;
}

export function parseConditionText(text: string | undefined): { tree: Node | null } | { error: string } {
  if (text === undefined || text.trim() === "") return { tree: null };
  try {
    const value = JSON.parse(text) as unknown;
    if (!asObject(value)) return { error: "The condition must be a JSON object." };
    return { tree: value as Node };
  } catch (e) {
    return { error: `This is not valid JSON: ${(e as Error).message}` };
  }
}

// True when the schedule's days and windows hold at a local moment. The usage limit is not
// known to the page and is left out.
export function scheduleCovers(schedule: Schedule, weekday: number, secondsOfDay: number): boolean {
  if (schedule.days.length > 0 && !schedule.days.includes(weekday)) return false;
  if (schedule.windows.length === 0) return true;
  return schedule.windows.some((w) => inWindow(w, secondsOfDay));
}

// The next moment after `now` (Unix seconds) at which the schedule turns on or off, looking at
// most eight days ahead; null when it never changes (always, or never) or depends on usage.
export function nextChange(
  schedule: Schedule,
  nowSeconds: number,
  offsetMinutes: number,
): { at: number; turnsOn: boolean } | null {
  if (schedule.limitMinutes) return null;
  const stateAt = (t: number) => {
    const l = localParts(t, offsetMinutes);
    return scheduleCovers(schedule, l.weekday, t + offsetMinutes * 60 - l.dayNumber * 86400);
  };
  const now = Math.floor(nowSeconds);
  const current = stateAt(now);
  const today = localParts(now, offsetMinutes);
  const edges = new Set<number>([0]);
  for (const w of schedule.windows) {
    edges.add((parseClock(w.start) ?? 0) * 60);
    edges.add(windowEndMinutes(w.end) * 60);
  }
  const candidates: number[] = [];
  for (let d = 0; d <= 8; d++) {
    const dayStart = (today.dayNumber + d) * 86400 - offsetMinutes * 60;
    for (const e of edges) if (e < 86400 && dayStart + e > now) candidates.push(dayStart + e);
  }
  candidates.sort((a, b) => a - b);
  for (const t of candidates) if (stateAt(t) !== current) return { at: t, turnsOn: !current };
  return null;
}

function daysText(days: number[]): string {
  if (days.length === 0 || days.length === 7) return "Every day";
  const key = days.join(",");
  if (key === "1,2,3,4,5") return "Weekdays";
  if (key === "0,6") return "Weekends";
  if (days.length === 1) return `${DAY_LONG[days[0]!]}s`;
  return days.map((d) => DAY_NAMES[d]).join(", ");
}

function windowText(w: TimeWindow): string {
  const s = parseClock(w.start) ?? 0;
  const e = windowEndMinutes(w.end);
  if (s === 0 && e === 1440) return "all day";
  return `${formatClock(s)}–${formatClock(e)}`;
}

export function describeSchedule(schedule: Schedule): string {
  const parts = [daysText(schedule.days)];
  parts.push(schedule.windows.length ? schedule.windows.map(windowText).join(", ") : "all day");
  let text = parts.join(", ");
  if (schedule.limitMinutes) text += `, after ${schedule.limitMinutes} min of use`;
  if (schedule.network) text += `, while on ${schedule.network.nickname.trim() || "the chosen Wi\u2011Fi network"}`;
  if (schedule.place) text += ", while at the chosen place";
  return text;
}

export const DAYS = DAY_NAMES;
export const DAYS_LONG = DAY_LONG;
