// A save puts the user's own edits onto what the daemon holds at that moment, never the whole
// screen as it was loaded: another computer of the account may have changed the profile or list
// meanwhile. The rules are the sync's: lists of entries behave as sets (additions from both sides
// kept, removals from either side applied), and a single value takes the side that changed it. A
// value both sides changed differently is not decided here: it is shown with both versions and the
// user chooses.

import { conditionOf, draftOf, lockDraftOf, lockOf, type Draft } from "./draft";
import { lockLabel } from "./locks";
import { canonicalJson, describeSchedule } from "./schedule";
import type { BlockListData, ProfileData, RulesData } from "./types";

export interface Conflict {
  key: string;
  // What the value is, as the editor names it.
  label: string;
  mine: string;
  theirs: string;
  // The draft with the other side's value in place of the user's.
  takeTheirs: (d: Draft) => Draft;
}

export interface ListConflict {
  key: string;
  label: string;
  mine: string;
  theirs: string;
  takeTheirs: (d: BlockListData) => BlockListData;
}

const keyOf = (x: unknown) => (typeof x === "string" ? x : canonicalJson(x));

// The set rule: what the other side holds now, less what the user removed from the base, plus what
// the user added, in the other side's order with the user's additions after it.
export function mergeSet<T>(base: T[], mine: T[], theirs: T[]): T[] {
  const mineKeys = new Set(mine.map(keyOf));
  const baseKeys = new Set(base.map(keyOf));
  const removed = new Set([...baseKeys].filter((k) => !mineKeys.has(k)));
  const out: T[] = [];
  const seen = new Set<string>();
  for (const x of [...theirs, ...mine.filter((m) => !baseKeys.has(keyOf(m)))]) {
    const k = keyOf(x);
    if (removed.has(k) || seen.has(k)) continue;
    seen.add(k);
    out.push(x);
  }
  return out;
}

type Side = "mine" | "theirs" | "conflict";

// The single-value rule: the user's value where only the user changed it, the other side's where
// the user left it as loaded (or both agree), and a conflict where both changed it differently.
export function pick<T>(base: T, mine: T, theirs: T): Side {
  const b = keyOf(base);
  const m = keyOf(mine);
  const t = keyOf(theirs);
  if (m === b || m === t) return "theirs";
  if (t === b) return "mine";
  return "conflict";
}

const RULE_LABELS: Partial<Record<keyof RulesData, string>> = {
  internet_blocked: "Block the whole internet",
  block_adult_content: "Block adult content",
  search_engine_url_safe: "Safe search in search engines",
  app_whitelist_mode: "Only the chosen applications may run",
  dns_remapping: "DNS names answered with another address",
};

const onOff = (v: unknown) => (v === true ? "on" : v === false ? "off" : v === undefined ? "not set" : keyOf(v));

function mergeRules(base: RulesData, mine: RulesData, theirs: RulesData, conflicts: Conflict[]): RulesData {
  const out: Record<string, unknown> = { ...theirs };
  const keys = new Set([...Object.keys(base), ...Object.keys(mine), ...Object.keys(theirs)]);
  for (const k of keys) {
    const b = (base as unknown as Record<string, unknown>)[k];
    const m = (mine as unknown as Record<string, unknown>)[k];
    const t = (theirs as unknown as Record<string, unknown>)[k];
    if (Array.isArray(m) || Array.isArray(t)) {
      out[k] = mergeSet((b as unknown[]) ?? [], (m as unknown[]) ?? [], (t as unknown[]) ?? []);
      continue;
    }
    const side = pick(b, m, t);
    if (side === "mine") out[k] = m;
    else if (side === "conflict") {
      out[k] = m;
      const label = RULE_LABELS[k as keyof RulesData] ?? k.replace(/_/g, " ");
      conflicts.push({
        key: `rules.${k}`,
        label,
        mine: onOff(m),
        theirs: onOff(t),
        takeTheirs: (d) => ({ ...d, rules: { ...d.rules, [k]: t } }),
      });
    }
  }
  return out as unknown as RulesData;
}

function conditionText(d: Draft): string {
  if (d.schedule) return describeSchedule(d.schedule);
  const t = conditionOf(d);
  return t === undefined ? "always" : "a condition written as text";
}

function lockKey(d: Draft): string {
  return canonicalJson(lockOf(d.lock));
}

function lockText(d: Draft): string {
  const l = lockOf(d.lock);
  const label = lockLabel(l);
  if (l.type === "timer") return `${label} of ${d.lock.timerMinutes} min`;
  if (l.type === "random-text") return `${label} of ${d.lock.randomLength} characters`;
  if (l.type === "code") return `${label} of ${d.lock.codeLength} characters`;
  if (l.type === "hold") return `${label} for ${d.lock.holdSeconds} s`;
  if (l.type === "time-range") return `${label} ${d.lock.rangeStart}–${d.lock.rangeEnd}`;
  return label;
}

// The draft rebased from `base` (the profile as the editor loaded it) onto `theirs` (the profile as
// the daemon holds it now): the user's edits kept, the rest as `theirs` has it. Conflicting values
// keep the user's in the draft until the user chooses.
export function rebaseDraft(base: ProfileData, draft: Draft, theirs: ProfileData): { draft: Draft; conflicts: Conflict[] } {
  const b = draftOf(base);
  const t = draftOf(theirs);
  const conflicts: Conflict[] = [];
  const out: Draft = { ...draft };

  const name = pick(b.name, draft.name.trim(), t.name);
  if (name === "theirs") out.name = t.name;
  else if (name === "conflict")
    conflicts.push({ key: "name", label: "Name", mine: draft.name.trim(), theirs: t.name, takeTheirs: (d) => ({ ...d, name: t.name }) });

  const priority = pick(b.priority, draft.priority, t.priority);
  if (priority === "theirs") out.priority = t.priority;
  else if (priority === "conflict")
    conflicts.push({
      key: "priority",
      label: "Priority",
      mine: String(draft.priority),
      theirs: String(t.priority),
      takeTheirs: (d) => ({ ...d, priority: t.priority }),
    });

  const condition = pick(conditionOf(b) ?? "", conditionOf(draft) ?? "", conditionOf(t) ?? "");
  const theirsCondition = { schedule: t.schedule, conditionText: t.conditionText };
  if (condition === "theirs") Object.assign(out, theirsCondition);
  else if (condition === "conflict")
    conflicts.push({
      key: "condition",
      label: "When it is on",
      mine: conditionText(draft),
      theirs: conditionText(t),
      takeTheirs: (d) => ({ ...d, ...theirsCondition }),
    });

  // An untouched lock is not sent, so the daemon's stays; a touched one is the user's change. The
  // stored lock changed on the other side when its settings or its (redacted) password differ.
  const theirsLock = { lock: lockDraftOf(theirs.lock), lockTouched: false };
  if (!draft.lockTouched) Object.assign(out, theirsLock);
  else {
    const theirsChanged = lockKey(b) !== lockKey(t) || canonicalJson(base.lock ?? null) !== canonicalJson(theirs.lock ?? null);
    const mineSame = lockKey(draft) === lockKey(b) && draft.lock.type !== "password";
    if (mineSame) Object.assign(out, theirsLock);
    else if (theirsChanged && lockKey(draft) !== lockKey(t))
      conflicts.push({ key: "lock", label: "Lock", mine: lockText(draft), theirs: lockText(t), takeTheirs: (d) => ({ ...d, ...theirsLock }) });
  }

  out.rules = mergeRules(b.rules, draft.rules, t.rules, conflicts);
  return { draft: out, conflicts };
}

// The same for a block list: its entries are a set, its name a single value.
export function rebaseList(
  base: BlockListData,
  draft: BlockListData,
  theirs: BlockListData,
): { draft: BlockListData; conflicts: ListConflict[] } {
  const conflicts: ListConflict[] = [];
  const out: BlockListData = { ...theirs, entries: mergeSet(base.entries, draft.entries, theirs.entries) };
  const name = pick(base.name, draft.name, theirs.name);
  if (name === "mine") out.name = draft.name;
  else if (name === "conflict") {
    out.name = draft.name;
    conflicts.push({ key: "name", label: "Name", mine: draft.name, theirs: theirs.name, takeTheirs: (d) => ({ ...d, name: theirs.name }) });
  }
  return { draft: out, conflicts };
}

// Conflicts found again replace the ones of the same value; the others wait for the user.
export function addConflicts<C extends { key: string }>(have: C[], found: C[]): C[] {
  const keys = new Set(found.map((c) => c.key));
  return [...have.filter((c) => !keys.has(c.key)), ...found];
}
