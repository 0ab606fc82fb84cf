// The editor's draft of a profile and the create and update records made from it.

import { parseConditionText, scheduleToConditionText, treeToSchedule, type Schedule } from "./schedule";
import type { CreateProfileData, LockData, LockType, ProfileData, RulesData, UpdateProfileData } from "./types";
import { emptyRules } from "./types";

export interface LockDraft {
  type: LockType;
  timerMinutes: number;
  rangeStart: string;
  rangeEnd: string;
  password: string;
  passwordAgain: string;
  randomLength: number;
  // The text a random-text lock asks for, made when the lock is saved (empty until then).
  randomText: string;
  codeLength: number;
  codeGroup: number;
  codeDelay: number;
  breaksEnabled: boolean;
  breakMinutes: number;
  cooldownMinutes: number;
  breakCodeLength: number;
  holdSeconds: number;
  relockSeconds: number;
  offHoldSeconds: number;
  emergencyCount: number;
  emergencyMinutes: number;
}

export interface Draft {
  id?: string;
  name: string;
  priority: number;
  rules: RulesData;
  // The builder's schedule, or null when the condition is edited as a tree.
  schedule: Schedule | null;
  conditionText: string;
  lock: LockDraft;
  // False until the user changes the lock: an update then leaves the stored lock alone, so a
  // stored password never needs to travel back.
  lockTouched: boolean;
}

export function defaultLockDraft(): LockDraft {
  return {
    type: "none",
    timerMinutes: 60,
    rangeStart: "09:00",
    rangeEnd: "17:00",
    password: "",
    passwordAgain: "",
    randomLength: 30,
    randomText: "",
    codeLength: 60,
    codeGroup: 10,
    codeDelay: 30,
    breaksEnabled: false,
    breakMinutes: 10,
    cooldownMinutes: 60,
    breakCodeLength: 20,
    holdSeconds: 30,
    relockSeconds: 0,
    offHoldSeconds: 0,
    emergencyCount: 0,
    emergencyMinutes: 5,
  };
}

export function newDraft(): Draft {
  return {
    name: "",
    priority: 0,
    rules: emptyRules(),
    schedule: { days: [], windows: [] },
    conditionText: "",
    lock: defaultLockDraft(),
    lockTouched: true,
  };
}

export function lockDraftOf(lock: LockData | undefined): LockDraft {
  const d = defaultLockDraft();
  if (!lock) return d;
  d.type = lock.type;
  if (lock.duration_seconds !== undefined) d.timerMinutes = Math.round(lock.duration_seconds / 60);
  if (lock.start_time) d.rangeStart = lock.start_time;
  if (lock.end_time) d.rangeEnd = lock.end_time;
  if (lock.random_text_length !== undefined) d.randomLength = lock.random_text_length;
  if (lock.random_text_challenge) d.randomText = lock.random_text_challenge;
  const c = lock.code;
  if (c) {
    d.codeLength = c.unlock_code.length;
    d.codeGroup = c.unlock_code.group_size;
    d.codeDelay = c.unlock_code.group_delay_seconds;
    d.breaksEnabled = c.breaks.enabled;
    d.breakMinutes = Math.round(c.breaks.break_seconds / 60);
    d.cooldownMinutes = Math.round(c.breaks.cooldown_seconds / 60);
    d.breakCodeLength = c.breaks.break_code.length;
    d.emergencyCount = c.emergency.count;
    d.emergencyMinutes = Math.round(c.emergency.emergency_seconds / 60);
  }
  const h = lock.hold;
  if (h) {
    d.holdSeconds = h.hold_seconds;
    d.relockSeconds = h.relock_seconds;
    d.offHoldSeconds = h.off_hold_seconds;
    if (h.emergency) {
      d.emergencyCount = h.emergency.count;
      d.emergencyMinutes = Math.round(h.emergency.emergency_seconds / 60);
    }
  }
  return d;
}

export function draftOf(p: ProfileData): Draft {
  const parsed = parseConditionText(p.activation_condition);
  const schedule = "tree" in parsed ? treeToSchedule(parsed.tree) : null;
  return {
    id: p.id,
    name: p.name,
    priority: p.priority,
    rules: p.rules,
    schedule,
    conditionText: p.activation_condition ?? "",
    lock: lockDraftOf(p.lock),
    lockTouched: false,
  };
}

// Whether the rules block nothing at all: no entry, list or switch that stops anything.
export function blocksNothing(r: RulesData): boolean {
  const lists = [
    r.blocked_websites,
    r.blocked_apps,
    r.dns_blocked_domains,
    r.blocked_services,
    r.website_block_list_ids,
    r.app_block_list_ids,
    r.dns_block_list_ids,
    r.service_block_list_ids,
    r.locked_files,
  ];
  return (
    lists.every((l) => l.length === 0) &&
    !r.internet_blocked &&
    !r.block_adult_content &&
    !r.search_engine_url_safe &&
    !r.app_whitelist_mode &&
    Object.keys(r.dns_remapping).length === 0
  );
}

// What is wrong with the draft before it is sent, or null. The daemon checks everything again.
export function draftProblem(d: Draft): string | null {
  if (d.name.trim() === "") return "Give the profile a name.";
  if (d.schedule === null) {
    const parsed = parseConditionText(d.conditionText);
    if ("error" in parsed) return parsed.error;
  }
  if (d.lockTouched) {
    const l = d.lock;
    if (l.type === "password") {
      if (l.password === "") return "Choose a password for the lock.";
      if (l.password !== l.passwordAgain) return "The two passwords differ.";
    }
    if (l.type === "timer" && l.timerMinutes < 1)
      return "A timer lock of 0 minutes would not lock anything: choose at least 1 minute.";
    if (l.type === "random-text" && (l.randomLength < 1 || l.randomLength > 500))
      return "A random text has 1 to 500 characters.";
    if (l.type === "code" && (l.codeLength < 1 || l.codeLength > 256)) return "A code has 1 to 256 characters.";
  }
  return null;
}

// Letters and digits that read unambiguously (no 0/O, 1/l/I), so the text can be typed from the screen.
const CHALLENGE_ALPHABET = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// A random text of `length` characters, each drawn evenly from the alphabet.
export function randomChallenge(length: number, random: (bytes: Uint8Array) => void): string {
  const n = CHALLENGE_ALPHABET.length;
  const limit = 256 - (256 % n);
  let out = "";
  const buf = new Uint8Array(64);
  while (out.length < length) {
    random(buf);
    for (const b of buf) if (b < limit && out.length < length) out += CHALLENGE_ALPHABET[b % n];
  }
  return out;
}

// The draft ready to send: a random-text lock being set gets the text of its length that switching
// off will ask for, which the daemon then checks byte for byte.
export function withChallenge(d: Draft, random: (bytes: Uint8Array) => void): Draft {
  const l = d.lock;
  if (!d.lockTouched || l.type !== "random-text" || l.randomText.length === l.randomLength) return d;
  return { ...d, lock: { ...l, randomText: randomChallenge(l.randomLength, random) } };
}

function stock(l: LockDraft) {
  return { count: l.emergencyCount, emergency_seconds: l.emergencyMinutes * 60, restock_generation: 0, spent_ids: [] };
}

export function lockOf(l: LockDraft): LockData {
  switch (l.type) {
    case "timer":
      return { type: "timer", duration_seconds: l.timerMinutes * 60 };
    case "time-range":
      return { type: "time-range", start_time: l.rangeStart, end_time: l.rangeEnd };
    case "password":
      return { type: "password", password: l.password };
    case "random-text": {
      const lock: LockData = { type: "random-text", random_text_length: l.randomLength };
      if (l.randomText.length === l.randomLength) lock.random_text_challenge = l.randomText;
      return lock;
    }
    case "code":
      return {
        type: "code",
        code: {
          unlock_code: { length: l.codeLength, group_size: l.codeGroup, group_delay_seconds: l.codeDelay },
          breaks: {
            enabled: l.breaksEnabled,
            break_code: { length: l.breakCodeLength, group_size: l.codeGroup, group_delay_seconds: l.codeDelay },
            break_seconds: l.breakMinutes * 60,
            cooldown_seconds: l.cooldownMinutes * 60,
          },
          emergency: stock(l),
        },
      };
    case "hold": {
      const hold: LockData["hold"] = {
        hold_seconds: l.holdSeconds,
        relock_seconds: l.relockSeconds,
        off_hold_seconds: l.offHoldSeconds,
      };
      if (l.emergencyCount > 0) hold!.emergency = stock(l);
      return { type: "hold", hold };
    }
    default:
      return { type: "none" };
  }
}

export function conditionOf(d: Draft): string | undefined {
  if (d.schedule) return scheduleToConditionText(d.schedule);
  const t = d.conditionText.trim();
  return t === "" ? undefined : t;
}

export function createOf(d: Draft): CreateProfileData {
  const out: CreateProfileData = {
    name: d.name.trim(),
    priority: d.priority,
    rules: d.rules,
    sync_device_ids: [],
    require_partner_approval: false,
    accountability_partner_user_ids: [],
  };
  const condition = conditionOf(d);
  if (condition !== undefined) out.activation_condition = condition;
  out.lock = lockOf(d.lock);
  return out;
}

export function updateOf(d: Draft): UpdateProfileData {
  const out: UpdateProfileData = { id: d.id!, name: d.name.trim(), priority: d.priority, rules: d.rules };
  out.activation_condition = conditionOf(d) ?? null;
  if (d.lockTouched) out.lock = lockOf(d.lock);
  return out;
}
