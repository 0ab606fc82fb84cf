// What the Activity and Protection screens show, from the daemon's answers: today's time per
// application, window and site, the blocks of today, and the state of each part of the blocker.

export interface TimeRow {
  secondsTotal: number;
}
export interface UsagePayload {
  windowTimes: (TimeRow & { bucketKey: string })[];
  executableTimes: (TimeRow & { executablePath: string })[];
  websiteTimes: (TimeRow & { siteKey: string })[];
  probeStatus: { capability: string; missingPermission: string | null } | null;
  recentBlocks: { unixMs: number; kind: string; target: string; profileIds: string[] }[];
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

// The `n` largest, largest first; equal times by label so the order does not jump between answers.
export function top(rows: Row[], n: number): Row[] {
  return [...rows]
    .filter((r) => r.seconds > 0)
    .sort((a, b) => b.seconds - a.seconds || a.label.localeCompare(b.label))
    .slice(0, n);
}

export function totalSeconds(rows: TimeRow[]): number {
  return rows.reduce((sum, r) => sum + r.secondsTotal, 0);
}

// Whether usage can be seen at all on this desktop, in the user's words; nothing when it can.
export function usageUnavailable(probe: UsagePayload["probeStatus"]): string | undefined {
  if (!probe || probe.capability !== "unavailable") return undefined;
  if (probe.missingPermission) return `Usage cannot be seen: ${probe.missingPermission}.`;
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
