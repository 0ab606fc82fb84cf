// What a profile's lock asks before the profile can be switched off, read the way the daemon
// judges it, so the page offers the right flow. The daemon still decides every case.

import { formatDuration, formatMoment } from "./format";
import { parseClock } from "./schedule";
import type { HoldLockData, LockData, ProfileData } from "./types";

// The longest turn-off hold that replaces the break hold.
export const MAX_OFF_HOLD_SECONDS = 180;
// A committed session binds for at most this long after its start.
export const COMMITMENT_CAP_SECONDS = 43200;

// How long the switch must be held to turn the profile off: the turn-off hold when it is set,
// the lock relocks, it is at most 180 s and longer than the break hold; otherwise the break hold.
export function turnOffHoldSeconds(hold: HoldLockData): number {
  const { hold_seconds, relock_seconds, off_hold_seconds } = hold;
  if (relock_seconds !== 0 && off_hold_seconds <= MAX_OFF_HOLD_SECONDS && off_hold_seconds > hold_seconds)
    return off_hold_seconds;
  return hold_seconds;
}

// A lock that costs nothing to turn off: none, absent, or a hold whose turn-off hold is 0.
export function isFreeLock(lock: LockData | undefined): boolean {
  if (!lock || lock.type === "none") return true;
  if (lock.type === "hold") return turnOffHoldSeconds(lock.hold ?? { hold_seconds: 0, relock_seconds: 0, off_hold_seconds: 0 }) === 0;
  return false;
}

export function commitmentInForce(profile: ProfileData, now: number): boolean {
  const s = profile.session;
  if (!s || !s.locked || s.started_at_unix === 0) return false;
  return now < Math.min(s.started_at_unix + COMMITMENT_CAP_SECONDS, s.until_unix);
}

export function onBreak(profile: ProfileData, now: number): boolean {
  return profile.disabled_until_unix !== undefined && profile.disabled_until_unix > now;
}

// Whether local minute `m` falls in the locked hours of a time-range lock [start, end).
export function inLockedHours(lock: LockData, minuteOfDay: number): boolean {
  const s = parseClock(lock.start_time ?? "") ?? (lock.start_hour ?? 0) * 60;
  const e = parseClock(lock.end_time ?? "") ?? (lock.end_hour ?? 0) * 60;
  if (s === e) return false;
  if (s < e) return s <= minuteOfDay && minuteOfDay < e;
  return minuteOfDay >= s || minuteOfDay < e;
}

export type SwitchOffPlan =
  | { kind: "plain" } // set_profile_enabled false
  | { kind: "password" }
  | { kind: "random-text"; challenge: string; length: number }
  | { kind: "code" }
  | { kind: "hold"; seconds: number }
  | { kind: "wait"; until?: number; reason: string } // nothing opens it now
  | { kind: "committed"; until: number }
  | { kind: "unrecognised" };

// The flow that switching the profile off takes now. `minuteOfDay` is the local minute.
export function switchOffPlan(profile: ProfileData, now: number, minuteOfDay: number): SwitchOffPlan {
  if (commitmentInForce(profile, now)) {
    const s = profile.session!;
    return { kind: "committed", until: Math.min(s.started_at_unix + COMMITMENT_CAP_SECONDS, s.until_unix) };
  }
  const lock = profile.lock;
  if (isFreeLock(lock)) return { kind: "plain" };
  switch (lock!.type) {
    case "timer": {
      const until = lock!.expires_at_unix;
      if (until !== undefined && now >= until) return { kind: "plain" };
      return until !== undefined
        ? { kind: "wait", until, reason: "The timer has not run out yet." }
        : { kind: "wait", reason: "The timer starts when the profile is saved." };
    }
    case "time-range":
      return inLockedHours(lock!, minuteOfDay)
        ? { kind: "wait", reason: "It is inside the locked hours." }
        : { kind: "plain" };
    case "password":
      return { kind: "password" };
    case "random-text":
      return { kind: "random-text", challenge: lock!.random_text_challenge ?? "", length: lock!.random_text_length ?? 10 };
    case "code":
      if (lock!.code?.ends_at_unix !== undefined && now >= lock!.code.ends_at_unix) return { kind: "plain" };
      return { kind: "code" };
    case "hold":
      return { kind: "hold", seconds: turnOffHoldSeconds(lock!.hold!) };
    default:
      return { kind: "unrecognised" };
  }
}

export function lockLabel(lock: LockData | undefined): string {
  switch (lock?.type) {
    case undefined:
    case "none":
      return "No lock";
    case "timer":
      return "Timer";
    case "time-range":
      return "Time range";
    case "password":
      return "Password";
    case "random-text":
      return "Random text";
    case "code":
      return "Code";
    case "hold":
      return "Hold";
    default:
      return "Set up in a newer version";
  }
}

// One line that says how hard the profile is to switch off.
export function describeLock(lock: LockData | undefined, now: number, offsetMinutes: number): string {
  if (!lock || lock.type === "none") return "No lock: switches off at any time";
  switch (lock.type) {
    case "timer":
      if (lock.expires_at_unix !== undefined)
        return now >= lock.expires_at_unix
          ? "Timer lock has run out"
          : `Locked until ${formatMoment(lock.expires_at_unix, now, offsetMinutes)}`;
      return `Timer lock of ${formatDuration(lock.duration_seconds ?? 0)}`;
    case "time-range":
      return `Locked ${lock.start_time ?? "?"}–${lock.end_time ?? "?"} every day`;
    case "password":
      return "Password lock";
    case "random-text":
      return `Random text of ${lock.random_text_length ?? 10} characters`;
    case "code": {
      const shape = lock.code?.unlock_code;
      const ends = lock.code?.ends_at_unix;
      let text = shape ? `Code of ${shape.length} characters` : "Code lock";
      if (ends) text += `, until ${formatMoment(ends, now, offsetMinutes)}`;
      return text;
    }
    case "hold": {
      const s = lock.hold ? turnOffHoldSeconds(lock.hold) : 0;
      return s === 0 ? "Hold lock (no hold needed)" : `Hold the switch for ${formatDuration(s)}`;
    }
    default:
      return "Lock set up in a newer version of Vantrel";
  }
}

// The emergency stock a lock carries, if any.
export function emergencyStock(lock: LockData | undefined) {
  if (lock?.type === "code") return lock.code?.emergency;
  if (lock?.type === "hold") return lock.hold?.emergency;
  return undefined;
}

export function usableStock(lock: LockData | undefined): boolean {
  const s = emergencyStock(lock);
  return !!s && s.count > 0 && s.emergency_seconds >= 60 && s.emergency_seconds <= 7200;
}
