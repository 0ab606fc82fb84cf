// How times, durations and remaining breaks read on the page. Pure functions: the clock and the
// time zone come in as arguments so tests pin them.

const WEEKDAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

function two(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

// A wait, as the daemon words one: "45 s", "5 min", "2 h", "1 h 30 min". Seconds round up to whole
// minutes past the first minute, so a wait never reads shorter than it is.
export function formatWait(seconds: number): string {
  const r = Math.max(0, Math.ceil(seconds));
  if (r <= 59) return `${r === 0 ? 1 : r} s`;
  const m = Math.ceil(r / 60);
  if (m <= 59) return `${m} min`;
  if (m % 60 === 0) return `${m / 60} h`;
  return `${Math.floor(m / 60)} h ${m % 60} min`;
}

// A length of time the user chooses ("25 min", "1 h 30 min", "2 days"), exact to the minute.
export function formatDuration(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  const days = Math.floor(s / 86400);
  const hours = Math.floor((s % 86400) / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const parts: string[] = [];
  if (days) parts.push(days === 1 ? "1 day" : `${days} days`);
  if (hours) parts.push(`${hours} h`);
  if (minutes) parts.push(`${minutes} min`);
  return parts.length ? parts.join(" ") : `${s} s`;
}

// A running countdown: "0:09", "4:59", "1:02:03".
export function formatCountdown(seconds: number): string {
  const s = Math.max(0, Math.ceil(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = s % 60;
  return h > 0 ? `${h}:${two(m)}:${two(rest)}` : `${m}:${two(rest)}`;
}

// Local wall-clock parts of a Unix time in the given offset from UTC (minutes east, as the page's
// own time zone gives with -getTimezoneOffset()).
export interface Local {
  year: number;
  month: number; // 1..12
  day: number;
  weekday: number; // 0 Sunday .. 6 Saturday
  minutes: number; // minutes since local midnight
  dayNumber: number; // days since 1970-01-01 in local time
}

export function localParts(unixSeconds: number, offsetMinutes: number): Local {
  const shifted = unixSeconds + offsetMinutes * 60;
  const dayNumber = Math.floor(shifted / 86400);
  const d = new Date(dayNumber * 86400000);
  const secondsOfDay = shifted - dayNumber * 86400;
  return {
    year: d.getUTCFullYear(),
    month: d.getUTCMonth() + 1,
    day: d.getUTCDate(),
    weekday: d.getUTCDay(),
    minutes: Math.floor(secondsOfDay / 60),
    dayNumber,
  };
}

// A moment relative to now: "14:05" today, "tomorrow 08:00", "Tue 14:05" within the week, else
// "3 Mar 14:05" (with the year when it is not this year's).
export function formatMoment(unixSeconds: number, nowSeconds: number, offsetMinutes: number): string {
  const at = localParts(unixSeconds, offsetMinutes);
  const now = localParts(nowSeconds, offsetMinutes);
  const clock = `${two(Math.floor(at.minutes / 60))}:${two(at.minutes % 60)}`;
  const days = at.dayNumber - now.dayNumber;
  if (days === 0) return clock;
  if (days === 1) return `tomorrow ${clock}`;
  if (days > 1 && days < 7) return `${WEEKDAYS[at.weekday]} ${clock}`;
  const date = `${at.day} ${MONTHS[at.month - 1]}`;
  return at.year === now.year ? `${date} ${clock}` : `${date} ${at.year} ${clock}`;
}

// "HH:MM" from minutes since midnight; 1440 reads as the end of the day.
export function formatClock(minutes: number): string {
  if (minutes >= 1440) return "24:00";
  return `${two(Math.floor(minutes / 60))}:${two(minutes % 60)}`;
}

// The emergency breaks a lock has left: the count minus the distinct breaks spent since the
// last refill, never below 0.
export function emergencyRemaining(stock: { count: number; spent_ids: string[] } | undefined): number {
  if (!stock) return 0;
  return Math.max(0, stock.count - new Set(stock.spent_ids).size);
}

export function formatRemainingBreaks(remaining: number, count: number): string {
  if (count <= 0) return "No emergency breaks on this lock";
  if (remaining <= 0) return `No emergency breaks left (of ${count})`;
  const noun = count === 1 ? "emergency break" : "emergency breaks";
  return `${remaining} of ${count} ${noun} left`;
}

export function plural(n: number, one: string, many = `${one}s`): string {
  return `${n} ${n === 1 ? one : many}`;
}

// A device's platform as the cloud names it ("linux", "macos"), in the words a person reads; a name
// this page does not know is shown as it came.
const PLATFORM_NAMES: Record<string, string> = {
  linux: "Linux",
  macos: "macOS",
  windows: "Windows",
  ios: "iOS",
  android: "Android",
};
export function platformName(platform: string): string {
  return PLATFORM_NAMES[platform.trim().toLowerCase()] ?? platform;
}
