// The flows a locked profile asks for, as small state machines: the page feeds them what the user
// does and what the commands answer, and renders the state. Each reducer is pure; the clock comes
// in with the events.

import type { UnlockAttemptStatePayload } from "./types";

// --- a typed credential: password or random text ------------------------------------------------

export type CredentialState =
  | { phase: "editing"; value: string; refusal?: string }
  | { phase: "sending"; value: string }
  | { phase: "done" };

export type CredentialEvent =
  | { type: "input"; value: string }
  | { type: "submit" }
  | { type: "answered"; ok: boolean }
  | { type: "failed"; error: string };

export function credentialStart(): CredentialState {
  return { phase: "editing", value: "" };
}

export function credentialStep(state: CredentialState, event: CredentialEvent): CredentialState {
  switch (state.phase) {
    case "editing":
      if (event.type === "input") return { phase: "editing", value: event.value };
      if (event.type === "submit" && state.value.length > 0) return { phase: "sending", value: state.value };
      return state;
    case "sending":
      if (event.type === "answered")
        return event.ok
          ? { phase: "done" }
          : { phase: "editing", value: state.value, refusal: "The profile was not switched off." };
      // A refused password is cleared so the next try starts from nothing; the reason stays.
      if (event.type === "failed") return { phase: "editing", value: "", refusal: event.error };
      return state;
    case "done":
      return state;
  }
}

// How much of a random text has been typed correctly, from the start.
export function typedPrefix(typed: string, challenge: string): number {
  let i = 0;
  while (i < typed.length && i < challenge.length && typed[i] === challenge[i]) i++;
  return i;
}

function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

// Whether the typed text can be offered: the challenge exactly, or, when the lock keeps no
// challenge, any text of the lock's length in bytes.
export function randomTextReady(typed: string, challenge: string, length: number): boolean {
  if (challenge !== "") return typed === challenge;
  return typed.length > 0 && utf8Length(typed) === length;
}

// --- the code, typed group by group -------------------------------------------------------------

export type CodeState =
  | { phase: "starting" }
  | { phase: "typing"; attempt: UnlockAttemptStatePayload; typed: string; mismatch: boolean }
  | { phase: "withheld"; attempt: UnlockAttemptStatePayload }
  | { phase: "sending"; attempt: UnlockAttemptStatePayload; typed: string }
  | { phase: "expired" }
  | { phase: "done"; breakUntil: number | null; unlocked: boolean }
  | { phase: "failed"; error: string; attempt?: UnlockAttemptStatePayload };

export type CodeEvent =
  | { type: "state"; state: UnlockAttemptStatePayload; now: number }
  | { type: "input"; value: string }
  | { type: "submit" }
  | { type: "tick"; now: number }
  | { type: "failed"; error: string };

export function codeStart(): CodeState {
  return { phase: "starting" };
}

function fromAttempt(attempt: UnlockAttemptStatePayload, now: number, previous: CodeState): CodeState {
  if (attempt.status === "expired") return { phase: "expired" };
  if (attempt.status === "completed" || attempt.unlocked || attempt.breakUntilUnix !== null) {
    if (attempt.unlocked || attempt.breakUntilUnix !== null || attempt.purpose === "restock")
      return { phase: "done", breakUntil: attempt.breakUntilUnix, unlocked: attempt.unlocked };
    return {
      phase: "failed",
      error: "The code was typed, but the lock has changed since it was issued. Start again with a new code.",
    };
  }
  if (attempt.groupText === "" || attempt.status === "withheld" || now < attempt.groupReleasedAtUnix)
    return { phase: "withheld", attempt };
  if (attempt.status === "mismatch") {
    const typed = previous.phase === "sending" ? previous.typed : "";
    return { phase: "typing", attempt, typed, mismatch: true };
  }
  return { phase: "typing", attempt, typed: "", mismatch: false };
}

export function codeStep(state: CodeState, event: CodeEvent): CodeState {
  if (event.type === "state") return fromAttempt(event.state, event.now, state);
  if (event.type === "failed") {
    const attempt = "attempt" in state ? state.attempt : undefined;
    return attempt ? { phase: "failed", error: event.error, attempt } : { phase: "failed", error: event.error };
  }
  switch (state.phase) {
    case "typing":
      if (event.type === "input") return { ...state, typed: event.value, mismatch: false };
      if (event.type === "submit" && state.typed.replace(/\s/g, "") !== "")
        return { phase: "sending", attempt: state.attempt, typed: state.typed };
      if (event.type === "tick" && event.now >= state.attempt.expiresAtUnix) return { phase: "expired" };
      return state;
    case "withheld":
      if (event.type === "tick" && event.now >= state.attempt.expiresAtUnix) return { phase: "expired" };
      return state;
    default:
      return state;
  }
}

// Whether the attempt's group has been released by `now`: the page then asks for the attempt
// again to receive the group's text.
export function groupDue(state: CodeState, now: number): boolean {
  return state.phase === "withheld" && now >= state.attempt.groupReleasedAtUnix;
}

// An unlock attempt becomes a break once at least half of its groups are typed.
export function groupsBeforeBreak(attempt: UnlockAttemptStatePayload): number {
  return Math.max(0, Math.ceil(attempt.groupCount / 2) - attempt.groupIndex);
}

// --- holding the switch -------------------------------------------------------------------------

export type HoldState =
  | { phase: "idle"; releasedAfter?: number }
  | { phase: "holding"; sinceMs: number; nowMs: number }
  | { phase: "sending"; heldSeconds: number }
  | { phase: "done" }
  | { phase: "failed"; error: string };

export type HoldEvent =
  | { type: "press"; atMs: number }
  | { type: "release"; atMs: number }
  | { type: "tick"; atMs: number }
  | { type: "answered"; ok: boolean }
  | { type: "failed"; error: string };

export function holdStart(): HoldState {
  return { phase: "idle" };
}

// `requiredSeconds` is the hold the lock asks for; reaching it sends at once, letting go before
// it starts over.
export function holdStep(state: HoldState, event: HoldEvent, requiredSeconds: number): HoldState {
  switch (state.phase) {
    case "idle":
    case "failed":
      if (event.type === "press") {
        if (requiredSeconds <= 0) return { phase: "sending", heldSeconds: 0 };
        return { phase: "holding", sinceMs: event.atMs, nowMs: event.atMs };
      }
      return state;
    case "holding": {
      if (event.type !== "tick" && event.type !== "release") return state;
      const held = (event.atMs - state.sinceMs) / 1000;
      if (held >= requiredSeconds) return { phase: "sending", heldSeconds: Math.floor(held) };
      if (event.type === "release") return { phase: "idle", releasedAfter: Math.floor(held) };
      return { ...state, nowMs: event.atMs };
    }
    case "sending":
      if (event.type === "answered") return event.ok ? { phase: "done" } : { phase: "failed", error: "The profile was not switched off." };
      if (event.type === "failed") return { phase: "failed", error: event.error };
      return state;
    case "done":
      return state;
  }
}

export function holdProgress(state: HoldState, requiredSeconds: number): number {
  if (state.phase === "sending" || state.phase === "done") return 1;
  if (state.phase !== "holding" || requiredSeconds <= 0) return 0;
  return Math.min(1, (state.nowMs - state.sinceMs) / 1000 / requiredSeconds);
}

// --- emergency breaks ---------------------------------------------------------------------------

// One request id per intent: a retry after a lost answer repeats it, so the daemon answers the
// first break again instead of spending a second one.
export function newRequestId(random: (bytes: Uint8Array) => void): string {
  const bytes = new Uint8Array(16);
  random(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}
