// What the Activity and Protection screens show, from the daemon's answers: the time per
// application, window and site of each kept day, the time at the computer per day and per hour, the
// blocks of each day, and the state of each part of the blocker.

export interface TimeRow {
  secondsTotal: number;
}
export interface BlockStat {
  target: string;
  kind: string;
  count: number;
  bundleId?: string | null;
}
export interface BlockEvent {
  unixMs: number;
  kind: string;
  target: string;
  profileIds: string[];
  bundleId?: string | null;
}
// One kept day of the statistics, as the daemon sends it.
export interface UsageDay {
  date: string;
  windowTimes: (TimeRow & { bucketKey: string })[];
  executableTimes: (TimeRow & { executablePath: string })[];
  websiteTimes: (TimeRow & { siteKey: string })[];
  blockTotals: BlockStat[];
}
export interface ProfileDayTotals {
  profileId: string;
  profileName: string;
  armedSeconds: number;
  blockingSeconds: number;
  blockCount: number;
}
export interface ProfileTotals {
  profileId: string;
  profileName: string;
  currentState: string;
  armedSecondsToday: number;
  blockingSecondsToday: number;
  armedSecondsTotal: number;
  blockingSecondsTotal: number;
  blockCountToday: number;
  blockCountTotal: number;
}
export interface UsagePayload {
  windowTimes: (TimeRow & { bucketKey: string })[];
  executableTimes: (TimeRow & { executablePath: string })[];
  websiteTimes: (TimeRow & { siteKey: string })[];
  probeStatus: { capability: string; missingPermission: string | null } | null;
  recentBlocks: BlockEvent[];
  // Absent from daemons that do not keep days.
  days?: UsageDay[];
  profileDays?: { date: string; profiles: ProfileDayTotals[] }[];
  profileTotals?: ProfileTotals[];
}
// One day of the hour-by-hour detail.
export interface DayDetail {
  date: string;
  screenHours: number[];
  appHours: { key: string; seconds: number[] }[];
  siteHours: { key: string; seconds: number[] }[];
}

export interface Row {
  label: string;
  detail?: string;
  seconds: number;
}

// The display server's own name of a window ("x11:80000e"): it means nothing to the user.
const WINDOW_ID = /^(x11|wayland|pid):[0-9a-zA-Z]*$/;

// A window's bucket key is "process|title|window id": the title is what the user knows it by, and
// a window without one goes by its program. The window id is never shown. A day may hold ten
// thousand windows: the key is cut at its first and last "|", never split into a list.
export function windowRow(bucketKey: string, seconds: number): Row {
  const first = bucketKey.indexOf("|");
  const last = bucketKey.lastIndexOf("|");
  let head = bucketKey;
  let rest = "";
  if (first >= 0) {
    head = bucketKey.slice(0, first);
    // Three parts or more: the last is the window id; of two, the second only when it is one.
    if (first !== last) rest = bucketKey.slice(first + 1, last);
    else if (!WINDOW_ID.test(bucketKey.slice(first + 1))) rest = bucketKey.slice(first + 1);
  }
  const process = WINDOW_ID.test(head) ? "" : head.trim();
  const title = rest.trim();
  if (title) return process ? { label: title, detail: process, seconds } : { label: title, seconds };
  return { label: process || "A window without a title", seconds };
}

export function appRow(path: string, seconds: number): Row {
  const name = path.split("/").filter((p) => p).pop() ?? path;
  return { label: name || path, seconds };
}

const byName = new Intl.Collator();
const order = (a: Row, b: Row) => b.seconds - a.seconds || byName.compare(a.label, b.label);

// Every row with time, largest first; equal times by label so the order does not jump between
// answers.
export function ranked(rows: Row[]): Row[] {
  return rows.filter((r) => r.seconds > 0).sort(order);
}

// The `n` largest of `ranked`.
export function top(rows: Row[], n: number): Row[] {
  return new Ranking(rows).top(n);
}

// The rows of one table: those that look alike on the screen (one label and detail) counted as one,
// nothing of zero seconds, the first `n` in the order of `ranked` on demand. A day may hold ten
// thousand windows while the table shows ten: only the rows that can be among the first `n` are
// sorted by name.
export class Ranking {
  readonly rows: Row[];
  private sorted: Row[] = [];
  private bySeconds?: Float64Array;

  constructor(rows: Row[]) {
    const alike = new Map<string, Row>();
    for (const r of rows) {
      if (!(r.seconds > 0)) continue;
      const key = r.detail === undefined ? r.label : r.label + "\u0000" + r.detail;
      const seen = alike.get(key);
      if (seen) seen.seconds += r.seconds;
      else alike.set(key, { ...r });
    }
    this.rows = [...alike.values()];
  }

  get count(): number {
    return this.rows.length;
  }

  top(n: number): Row[] {
    if (n <= this.sorted.length || this.sorted.length === this.rows.length) return this.sorted.slice(0, n);
    if (n * 4 >= this.rows.length) {
      this.sorted = [...this.rows].sort(order);
      return this.sorted.slice(0, n);
    }
    // The n-th largest time: every row above it is among the first n, and of the rows at it, the
    // first by name.
    if (!this.bySeconds) this.bySeconds = Float64Array.from(this.rows, (r) => r.seconds).sort().reverse();
    const least = this.bySeconds[n - 1]!;
    this.sorted = this.rows.filter((r) => r.seconds >= least).sort(order).slice(0, n);
    return this.sorted.slice(0, n);
  }
}

export function totalSeconds(rows: TimeRow[]): number {
  return rows.reduce((sum, r) => sum + r.secondsTotal, 0);
}

// The rows of one kept day: the day's own entry, or, from a daemon that sends no days, today's
// lists for today. The daemon sends today's lists once, at the top of the statistics: the newest
// kept day whose own three lists are empty has them there.
export function dayOf(usage: UsagePayload, date: string, today: string): UsageDay {
  const days = usage.days ?? [];
  const kept = days.find((d) => d.date === date);
  if (kept && kept === days[0] && kept.windowTimes.length + kept.executableTimes.length + kept.websiteTimes.length === 0)
    return { ...kept, windowTimes: usage.windowTimes, executableTimes: usage.executableTimes, websiteTimes: usage.websiteTimes };
  if (kept) return kept;
  if (date === today && !days.length)
    return { date, windowTimes: usage.windowTimes, executableTimes: usage.executableTimes, websiteTimes: usage.websiteTimes, blockTotals: [] };
  return { date, windowTimes: [], executableTimes: [], websiteTimes: [], blockTotals: [] };
}

// Today as the daemon counts it: its newest kept day, else the page's own local date.
export function todayOf(usage: UsagePayload | undefined, now: Date = new Date()): string {
  const newest = usage?.days?.[0]?.date;
  if (newest && /^\d{4}-\d{2}-\d{2}$/.test(newest)) return newest;
  const p = (n: number) => String(n).padStart(2, "0");
  return `${now.getFullYear()}-${p(now.getMonth() + 1)}-${p(now.getDate())}`;
}

// The time at the computer of a day: the seconds the screen was in use, hour by hour, as the daemon
// counted them (not the sum of applications, which misses the time of windows without a known
// program); the applications' sum only for a day the detail does not cover.
export function computerSeconds(detail: DayDetail | undefined, day: UsageDay | undefined): number {
  if (detail && detail.screenHours.length > 0) return detail.screenHours.reduce((sum, s) => sum + s, 0);
  return day ? totalSeconds(day.executableTimes) : 0;
}

// The 24 hours of a day's screen time (a shorter list from the daemon is filled with zeros).
export function hoursOf(detail: DayDetail | undefined): number[] {
  return Array.from({ length: 24 }, (_, h) => detail?.screenHours[h] ?? 0);
}

// The calendar dates of the `count` days ending on `last` ("YYYY-MM-DD"), oldest first.
export function datesEndingOn(last: string, count: number): string[] {
  const [y, m, d] = last.split("-").map(Number);
  const end = Date.UTC(y!, m! - 1, d!);
  if (Number.isNaN(end)) return [];
  return Array.from({ length: count }, (_, i) => new Date(end - (count - 1 - i) * 86400000).toISOString().slice(0, 10));
}

// The screen names 30 days at each drawing: one formatter each for days and moments, made at their
// first use (making one costs far more than using it).
let dayWords: Intl.DateTimeFormat | undefined;
let momentWords: Intl.DateTimeFormat | undefined;

// A kept day in words: "Today", "Yesterday", else its weekday and date ("Mon 2 Mar 2026").
export function dayLabel(date: string, today: string): string {
  if (date === today) return "Today";
  const [yesterday] = datesEndingOn(today, 2);
  if (date === yesterday) return "Yesterday";
  const t = new Date(date + "T00:00:00Z");
  if (Number.isNaN(t.getTime())) return date;
  dayWords ??= new Intl.DateTimeFormat(undefined, { timeZone: "UTC", weekday: "short", day: "numeric", month: "short", year: "numeric" });
  return dayWords.format(t);
}

// The days the daemon keeps (in the statistics or the detail), today among them, newest first.
export function keptDates(usage: UsagePayload | undefined, details: Record<string, DayDetail>, today: string): string[] {
  const all = new Set<string>([today, ...(usage?.days ?? []).map((d) => d.date), ...Object.keys(details)]);
  return [...all].sort().reverse();
}

// The blocks of a day, counted over every target.
export function blockCount(day: UsageDay | undefined): number {
  return (day?.blockTotals ?? []).reduce((sum, b) => sum + b.count, 0);
}

export function kindText(kind: string): string {
  if (kind === "app") return "application";
  if (kind === "dns") return "DNS name";
  return kind;
}

// A block's moment with its date, in the user's own form.
export function blockMoment(unixMs: number): string {
  momentWords ??= new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });
  return momentWords.format(new Date(unixMs));
}

// Whether usage can be seen at all on this desktop, in the user's words; nothing when it can.
export function usageUnavailable(probe: UsagePayload["probeStatus"]): string | undefined {
  if (!probe || probe.capability !== "unavailable") return undefined;
  // The daemon's word for a daemon that sees no graphical login is a code, not a sentence.
  if (probe.missingPermission && probe.missingPermission !== "no_gui_session") return `Usage cannot be seen: ${probe.missingPermission}.`;
  return "Usage cannot be seen on this desktop: the blocker has no graphical session to watch.";
}

export interface BrowserRow {
  family: string;
  installId: string;
  addonConnected: boolean;
  incognitoAccessKnown: boolean;
  incognitoAccessAllowed: boolean;
  stale: boolean;
  focused: boolean;
}

// One browser's protection in words.
export function browserState(b: BrowserRow): string {
  if (!b.addonConnected) return "Add-on not connected";
  if (b.stale) return "Add-on connected, not heard from lately";
  if (b.incognitoAccessKnown && !b.incognitoAccessAllowed) return "Protected, except in private windows";
  return "Protected";
}

export function familyName(family: string): string {
  if (family === "chrome") return "Chrome and Chromium browsers";
  if (family === "firefox") return "Firefox";
  if (family === "safari") return "Safari";
  return family;
}

export function minutesLeft(ms: number): string {
  return `${Math.max(1, Math.ceil(ms / 60000))} min`;
}
