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
// a window without one goes by its program. The window id is never shown.
export function windowRow(bucketKey: string, seconds: number): Row {
  const parts = bucketKey.split("|");
  if (parts.length >= 3 || (parts.length > 1 && WINDOW_ID.test(parts[parts.length - 1]!))) parts.pop();
  const [first = "", ...rest] = parts;
  const process = WINDOW_ID.test(first) ? "" : first.trim();
  const title = rest.join("|").trim();
  if (title) return process ? { label: title, detail: process, seconds } : { label: title, seconds };
  return { label: process || "A window without a title", seconds };
}

export function appRow(path: string, seconds: number): Row {
  const name = path.split("/").filter((p) => p).pop() ?? path;
  return { label: name || path, seconds };
}

const byName = new Intl.Collator();

// Every row with time, largest first; equal times by label so the order does not jump between
// answers. A day may hold ten thousand windows: one collator, no copies beyond the filtered list.
export function ranked(rows: Row[]): Row[] {
  return rows.filter((r) => r.seconds > 0).sort((a, b) => b.seconds - a.seconds || byName.compare(a.label, b.label));
}

// The `n` largest of `ranked`.
export function top(rows: Row[], n: number): Row[] {
  return ranked(rows).slice(0, n);
}

export function totalSeconds(rows: TimeRow[]): number {
  return rows.reduce((sum, r) => sum + r.secondsTotal, 0);
}

// The rows of one kept day: the day's own entry, or, from a daemon that sends no days, today's
// lists for today.
export function dayOf(usage: UsagePayload, date: string, today: string): UsageDay {
  const kept = usage.days?.find((d) => d.date === date);
  if (kept) return kept;
  if (date === today && !usage.days?.length)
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

// A kept day in words: "Today", "Yesterday", else its weekday and date ("Mon 2 Mar 2026").
export function dayLabel(date: string, today: string): string {
  if (date === today) return "Today";
  const [yesterday] = datesEndingOn(today, 2);
  if (date === yesterday) return "Yesterday";
  const t = new Date(date + "T00:00:00Z");
  if (Number.isNaN(t.getTime())) return date;
  return t.toLocaleDateString(undefined, { timeZone: "UTC", weekday: "short", day: "numeric", month: "short", year: "numeric" });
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
  return new Date(unixMs).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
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
