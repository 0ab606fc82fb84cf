// The profile editor: name, what to block, when, and the lock.

import { useEffect, useMemo, useState } from "preact/hooks";
import { Check, LinesField, NumberField, Refusal, offsetMinutes, useNow } from "../components/common";
import { blocksNothing, createOf, draftOf, draftProblem, newDraft, updateOf, withChallenge, type Draft, type LockDraft } from "../model/draft";
import { browserRandom } from "../bridge";
import { addConflicts, rebaseDraft, type Conflict } from "../model/merge";
import { checkEntries, hostsToOffer, problemLines, type EntryKind, type EntryVerdict } from "../model/entries";
import { pageReason, reasonOf, type Reason } from "../model/errors";
import { formatDuration, formatMoment } from "../model/format";
import { MAX_OFF_HOLD_SECONDS, describeLock } from "../model/locks";
import {
  DAYS,
  DAYS_LONG,
  canonicalJson,
  describeSchedule,
  nextChange,
  parseConditionText,
  scheduleToConditionText,
  treeToSchedule,
  parsePlaceDefinition,
  placeDefinitionText,
  placeProblem,
  type NetworkChoice,
  type PlaceChoice,
  type PlaceDefinition,
  type Schedule,
} from "../model/schedule";
import { BlockListKind, type InstalledAppRow, type LockType, type ProfileData, type RulesData } from "../model/types";
import { isSample } from "../model/lists";
import { useStore, type AppState } from "../store";

const LOCK_KINDS: [LockType, string, string][] = [
  ["none", "No lock", "Switch it off at any time."],
  ["timer", "Timer", "Locked for a while after it is saved; saving it again starts the timer over."],
  ["time-range", "Time range", "Locked during the same hours every day."],
  ["password", "Password", "Someone else keeps the password."],
  ["random-text", "Random text", "Type a long random text to switch it off."],
  ["code", "Code", "Type a long code group by group, with waits in between."],
  ["hold", "Hold", "Hold the switch down for a while."],
];

// What the daemon answers a capture of the current network (the command's payload).
interface CapturePayload {
  status: "captured" | "off_network" | "stale" | "unavailable" | "permission_denied";
  bssidHashes: string[];
}
interface CapturedNetworkRow {
  nickname: string;
  lastSeenUnix: number;
  bssidHashes: string[];
}

const CAPTURE_REFUSALS: Record<string, string> = {
  off_network: "This computer is not on a Wi\u2011Fi network.",
  stale: "The current network could not be identified. Try again in a moment.",
  unavailable:
    "This computer can't recognise networks yet: sign in and let it receive your account's vault key.",
  permission_denied: "Location permission is needed to identify the network.",
};

// The on-network part of the builder: capture the network this computer is on, or pick one it has
// captured or remembers. Only the salted hashes the daemon made are kept.
function NetworkPicker(props: { state: AppState; network?: NetworkChoice; onChange: (n?: NetworkChoice) => void }) {
  const [rows, setRows] = useState<CapturedNetworkRow[] | null>(null);
  const [note, setNote] = useState<string>();
  const [busy, setBusy] = useState(false);
  const capture = async () => {
    setBusy(true);
    setNote(undefined);
    try {
      const r = await props.state.client.call<CapturePayload>("capture_current_network_command");
      if (r.status === "captured" && r.bssidHashes.length > 0)
        props.onChange({ nickname: props.network?.nickname ?? "", bssidHashes: r.bssidHashes });
      else setNote(CAPTURE_REFUSALS[r.status] ?? CAPTURE_REFUSALS["unavailable"]);
    } catch (e) {
      setNote(reasonOf(e).message);
    } finally {
      setBusy(false);
    }
  };
  const listKnown = async () => {
    setNote(undefined);
    try {
      const list = await props.state.client.call<CapturedNetworkRow[]>("list_captured_networks_command");
      setRows(list);
      if (list.length === 0) setNote("No networks are known yet. Capture the one this computer is on.");
    } catch (e) {
      setNote(reasonOf(e).message);
    }
  };
  const n = props.network;
  return (
    <fieldset class="network">
      <legend>{"Wi\u2011Fi network"}</legend>
      {n ? (
        <>
          <div class="field inline">
            <label for="network-nickname">Network name</label>
            <input
              id="network-nickname"
              value={n.nickname}
              onInput={(e) => props.onChange({ ...n, nickname: (e.target as HTMLInputElement).value })}
            />
          </div>
          <p class="hint">
            Blocks only while this computer is on this network ({n.bssidHashes.length === 1 ? "one access point" : `${n.bssidHashes.length} access points`}).
          </p>
          <button type="button" class="ghost" onClick={() => props.onChange(undefined)}>
            Any network
          </button>
        </>
      ) : (
        <p class="hint">Any network. Choose one to block only while this computer is on it.</p>
      )}
      <div class="row">
        <button type="button" disabled={busy} onClick={capture}>
          Use the current network
        </button>
        <button type="button" class="ghost" onClick={listKnown}>
          Pick a known network
        </button>
      </div>
      {rows && rows.length > 0 && (
        <div class="field">
          <label for="network-known">Known networks</label>
          <select
            id="network-known"
            value=""
            onChange={(e) => {
              const row = rows[Number((e.target as HTMLSelectElement).value)];
              if (row) props.onChange({ nickname: row.nickname, bssidHashes: row.bssidHashes });
            }}
          >
            <option value="">Choose a network</option>
            {rows.map((r, i) => (
              <option key={i} value={String(i)}>
                {r.nickname.trim() || "Unnamed network"}
              </option>
            ))}
          </select>
        </div>
      )}
      {note && (
        <p class="note" role="status">
          {note}
        </p>
      )}
    </fieldset>
  );
}

// What the daemon answers when asked where this computer is.
interface CurrentLocationPayload {
  reading: string;
  latitude: number | null;
  longitude: number | null;
  accuracyMeters: number | null;
}

function newGeofenceId(): string {
  const c = globalThis.crypto;
  if (c?.randomUUID) return c.randomUUID();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
}

function coordinateText(v: number): string {
  return String(Math.round(v * 1e6) / 1e6);
}

// The place part of the builder: a circle around where this computer is now, or around typed
// coordinates. The daemon seals the circle with the account's vault key; only the sealed text is
// kept in the profile, and it is opened again here to show what it says.
function PlacePicker(props: { state: AppState; place?: PlaceChoice; onChange: (p?: PlaceChoice) => void }) {
  const p = props.place;
  // The opened definition of the chosen place: undefined while opening, null when it cannot be opened.
  const [shown, setShown] = useState<PlaceDefinition | null | undefined>(undefined);
  const [name, setName] = useState("");
  const [lat, setLat] = useState("");
  const [lng, setLng] = useState("");
  const [radius, setRadius] = useState("200");
  const [note, setNote] = useState<string>();
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (!p) {
      setShown(undefined);
      return;
    }
    let live = true;
    props.state.client
      .call<string | null>("unseal_geofence_command", { geofenceId: p.geofenceId, sealedBlob: p.sealedBlob })
      .then(
        (text) => {
          if (!live) return;
          const d = parsePlaceDefinition(text);
          setShown(d);
          if (d) {
            setName(d.name);
            setLat(coordinateText(d.latitude));
            setLng(coordinateText(d.longitude));
            setRadius(String(d.radiusMeters));
          }
        },
        () => live && setShown(null),
      );
    return () => {
      live = false;
    };
  }, [p?.geofenceId, p?.sealedBlob]);

  const here = async () => {
    setBusy(true);
    setNote(undefined);
    try {
      const r = await props.state.client.call<CurrentLocationPayload>("get_current_location_command");
      if (r.reading === "sensed" && r.latitude !== null && r.longitude !== null) {
        setLat(coordinateText(r.latitude));
        setLng(coordinateText(r.longitude));
        if (r.accuracyMeters !== null)
          setNote(`Found within ${Math.round(r.accuracyMeters)} m. Check the circle, then set the place.`);
      } else {
        setNote("This computer cannot tell where it is right now. Type the coordinates instead.");
      }
    } catch (e) {
      setNote(reasonOf(e).message);
    } finally {
      setBusy(false);
    }
  };
  const set = async () => {
    const d: PlaceDefinition = {
      name,
      latitude: lat.trim() === "" ? NaN : Number(lat),
      longitude: lng.trim() === "" ? NaN : Number(lng),
      radiusMeters: radius.trim() === "" ? NaN : Number(radius),
    };
    const problem = placeProblem(d.latitude, d.longitude, d.radiusMeters);
    if (problem) {
      setNote(problem);
      return;
    }
    setBusy(true);
    setNote(undefined);
    try {
      const geofenceId = p?.geofenceId ?? newGeofenceId();
      const sealedBlob = await props.state.client.call<string>("seal_geofence_command", {
        geofenceId,
        plaintext: placeDefinitionText(d),
      });
      const next: PlaceChoice = { geofenceId, sealedBlob };
      if (p?.whereUnsensable) next.whereUnsensable = p.whereUnsensable;
      if (p?.leaderDeviceId) next.leaderDeviceId = p.leaderDeviceId;
      props.onChange(next);
    } catch (e) {
      setNote(reasonOf(e).message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <fieldset class="place">
      <legend>Place</legend>
      {p ? (
        <>
          <p class="hint">
            {shown
              ? `Blocks only while this computer is at ${shown.name.trim() || "this place"} (within ${shown.radiusMeters} m of ${coordinateText(shown.latitude)}, ${coordinateText(shown.longitude)}).`
              : shown === null
                ? "Blocks only while this computer is at a place this computer cannot open: it needs the account's vault key."
                : "Blocks only while this computer is at the chosen place."}{" "}
            While the place cannot be told, the profile keeps blocking.
          </p>
          <button type="button" class="ghost" onClick={() => props.onChange(undefined)}>
            Anywhere
          </button>
        </>
      ) : (
        <p class="hint">Anywhere. Choose a place to block only while this computer is there.</p>
      )}
      <div class="field inline">
        <label for="place-name">Place name</label>
        <input id="place-name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
      </div>
      <div class="row">
        <div class="field inline">
          <label for="place-latitude">Latitude</label>
          <input id="place-latitude" inputMode="decimal" value={lat} onInput={(e) => setLat((e.target as HTMLInputElement).value)} />
        </div>
        <div class="field inline">
          <label for="place-longitude">Longitude</label>
          <input id="place-longitude" inputMode="decimal" value={lng} onInput={(e) => setLng((e.target as HTMLInputElement).value)} />
        </div>
        <div class="field inline">
          <label for="place-radius">Radius (m)</label>
          <input id="place-radius" inputMode="numeric" value={radius} onInput={(e) => setRadius((e.target as HTMLInputElement).value)} />
        </div>
      </div>
      <div class="row">
        <button type="button" disabled={busy} onClick={here}>
          Use where this computer is
        </button>
        <button type="button" disabled={busy} onClick={set}>
          {p ? "Change the place" : "Set the place"}
        </button>
      </div>
      {note && (
        <p class="note" role="status">
          {note}
        </p>
      )}
    </fieldset>
  );
}

function ScheduleBuilder(props: { state: AppState; schedule: Schedule; onChange: (s: Schedule) => void }) {
  const s = props.schedule;
  const now = useNow(60000) / 1000;
  const next = nextChange(s, now, offsetMinutes());
  const toggleDay = (d: number) => {
    const days = s.days.length === 0 ? [0, 1, 2, 3, 4, 5, 6] : s.days;
    const set = days.includes(d) ? days.filter((x) => x !== d) : [...days, d].sort();
    props.onChange({ ...s, days: set.length === 7 ? [] : set });
  };
  const every = s.days.length === 0;
  return (
    <div class="builder">
      <fieldset class="days">
        <legend>Days</legend>
        {DAYS.map((name, d) => (
          <label key={d} class="day">
            <input type="checkbox" checked={every || s.days.includes(d)} onChange={() => toggleDay(d)} aria-label={DAYS_LONG[d]} />
            <span aria-hidden="true">{name}</span>
          </label>
        ))}
      </fieldset>
      <fieldset>
        <legend>Hours</legend>
        {s.windows.length === 0 && <p class="hint">All day. Add a time window to block only part of the day.</p>}
        {s.windows.map((w, i) => (
          <div class="row window" key={i}>
            <div class="field inline">
              <label for={`window-start-${i}`}>From</label>
              <input
                id={`window-start-${i}`}
                type="time"
                value={w.start}
                onInput={(e) => {
                  const windows = [...s.windows];
                  windows[i] = { ...w, start: (e.target as HTMLInputElement).value };
                  props.onChange({ ...s, windows });
                }}
              />
            </div>
            <div class="field inline">
              <label for={`window-end-${i}`}>Until</label>
              <input
                id={`window-end-${i}`}
                type="time"
                value={w.end}
                onInput={(e) => {
                  const windows = [...s.windows];
                  windows[i] = { ...w, end: (e.target as HTMLInputElement).value };
                  props.onChange({ ...s, windows });
                }}
              />
            </div>
            <button
              type="button"
              class="ghost"
              aria-label={`Remove the time window ${w.start} to ${w.end}`}
              onClick={() => props.onChange({ ...s, windows: s.windows.filter((_, j) => j !== i) })}
            >
              Remove
            </button>
          </div>
        ))}
        <button type="button" onClick={() => props.onChange({ ...s, windows: [...s.windows, { start: "09:00", end: "17:00" }] })}>
          Add a time window
        </button>
        <p class="hint">A window that ends at 23:59 runs to the end of the day; one that ends before it starts runs past midnight.</p>
      </fieldset>
      <Check
        id="limit-on"
        label="Only after a daily amount of use"
        checked={s.limitMinutes !== undefined}
        onChange={(on) => {
          const { limitMinutes: _dropped, ...rest } = s;
          props.onChange(on ? { ...s, limitMinutes: 30 } : rest);
        }}
      />
      {s.limitMinutes !== undefined && (
        <NumberField id="limit-minutes" label="Blocks after" value={s.limitMinutes} min={1} unit="min of use" onChange={(m) => props.onChange({ ...s, limitMinutes: Math.max(1, m) })} />
      )}
      <NetworkPicker
        state={props.state}
        network={s.network}
        onChange={(network) => {
          const { network: _dropped, ...rest } = s;
          props.onChange(network ? { ...rest, network } : rest);
        }}
      />
      <PlacePicker
        state={props.state}
        place={s.place}
        onChange={(place) => {
          const { place: _dropped, ...rest } = s;
          props.onChange(place ? { ...rest, place } : rest);
        }}
      />
      <p class="summary" aria-live="polite">
        {describeSchedule(s)}
        {next ? ` · next ${next.turnsOn ? "starts" : "stops"} ${formatMoment(next.at, now, offsetMinutes())}` : ""}
      </p>
    </div>
  );
}

function WhenSection(props: { state: AppState; draft: Draft; set: (d: Partial<Draft>) => void }) {
  const { draft } = props;
  const [treeError, setTreeError] = useState<string>();
  const toTree = () => {
    const text = draft.schedule ? scheduleToConditionText(draft.schedule) ?? "" : draft.conditionText;
    props.set({ schedule: null, conditionText: text ? JSON.stringify(JSON.parse(text), null, 2) : "" });
  };
  const toBuilder = () => {
    const parsed = parseConditionText(draft.conditionText);
    const s = "tree" in parsed ? treeToSchedule(parsed.tree) : null;
    if (s) {
      setTreeError(undefined);
      props.set({ schedule: s });
    } else setTreeError("The simple builder cannot say what this condition says; keep editing it as a tree.");
  };
  return (
    <fieldset class="section">
      <legend>When</legend>
      {draft.schedule ? (
        <>
          <ScheduleBuilder state={props.state} schedule={draft.schedule} onChange={(s) => props.set({ schedule: s })} />
          <button type="button" class="ghost" onClick={toTree}>
            Edit the full condition tree
          </button>
        </>
      ) : (
        <>
          <div class="field">
            <label for="condition-tree">Condition tree</label>
            <p class="hint" id="condition-tree-hint">
              The whole activation condition as JSON: leaves such as day_of_week, in_time_window, limit_reached,
              productive_time_reached, month, week_of_year, combined with and, or and not. Leave it empty to block
              whenever the profile is on.
            </p>
            <textarea
              id="condition-tree"
              rows={10}
              spellcheck={false}
              aria-describedby="condition-tree-hint"
              value={draft.conditionText}
              onInput={(e) => props.set({ conditionText: (e.target as HTMLTextAreaElement).value })}
            />
          </div>
          <button type="button" class="ghost" onClick={toBuilder}>
            Use the simple builder
          </button>
          {treeError && (
            <p class="note" role="status">
              {treeError}
            </p>
          )}
        </>
      )}
    </fieldset>
  );
}

function LockSection(props: { lock: LockDraft; editing: boolean; touched: boolean; set: (l: Partial<LockDraft>) => void; current?: ProfileData }) {
  const l = props.lock;
  const now = Date.now() / 1000;
  const emergency = (
    <fieldset>
      <legend>Emergency breaks</legend>
      <NumberField id="emergency-count" label="Emergency breaks" value={l.emergencyCount} min={0} max={10} onChange={(n) => props.set({ emergencyCount: n })} />
      <NumberField id="emergency-minutes" label="Each lasts" value={l.emergencyMinutes} min={1} max={120} unit="min" onChange={(n) => props.set({ emergencyMinutes: n })} />
      <p class="hint">Taken at once without the lock's price; a used-up stock refills by paying the full price once more.</p>
    </fieldset>
  );
  return (
    <fieldset class="section">
      <legend>Lock</legend>
      {props.editing && props.current && (
        <p class="hint">Now: {describeLock(props.current.lock, now, offsetMinutes())}. Changing the lock of a locked profile may be refused.</p>
      )}
      <div class="lock-kinds" role="radiogroup" aria-label="How hard it is to switch off">
        {LOCK_KINDS.map(([kind, label, hint]) => (
          <label key={kind} class="choice card">
            <input type="radio" name="lock-kind" value={kind} checked={l.type === kind} onChange={() => props.set({ type: kind })} />
            <span>
              <strong>{label}</strong>
              <span class="hint">{hint}</span>
            </span>
          </label>
        ))}
      </div>
      {l.type === "timer" && <NumberField id="timer-minutes" label="Locked for" value={l.timerMinutes} min={0} unit="min" onChange={(n) => props.set({ timerMinutes: n })} />}
      {l.type === "time-range" && (
        <div class="row">
          <div class="field inline">
            <label for="range-start">Locked from</label>
            <input id="range-start" type="time" value={l.rangeStart} onInput={(e) => props.set({ rangeStart: (e.target as HTMLInputElement).value })} />
          </div>
          <div class="field inline">
            <label for="range-end">until</label>
            <input id="range-end" type="time" value={l.rangeEnd} onInput={(e) => props.set({ rangeEnd: (e.target as HTMLInputElement).value })} />
          </div>
        </div>
      )}
      {l.type === "password" && (
        <div class="row">
          <div class="field">
            <label for="lock-password">Password</label>
            <input id="lock-password" type="password" autoComplete="new-password" value={l.password} onInput={(e) => props.set({ password: (e.target as HTMLInputElement).value })} />
          </div>
          <div class="field">
            <label for="lock-password-again">Password again</label>
            <input id="lock-password-again" type="password" autoComplete="new-password" value={l.passwordAgain} onInput={(e) => props.set({ passwordAgain: (e.target as HTMLInputElement).value })} />
          </div>
        </div>
      )}
      {l.type === "random-text" && (
        <>
          <NumberField id="random-length" label="Length of the text" value={l.randomLength} min={1} max={500} unit="characters" onChange={(n) => props.set({ randomLength: n, randomText: "" })} />
          <p class="hint" id="random-text-hint">
            Saving makes a random text of this length. To switch the profile off you type it as shown; pasting is refused.
          </p>
        </>
      )}
      {l.type === "code" && (
        <>
          <div class="row">
            <NumberField id="code-length" label="Code length" value={l.codeLength} min={1} max={256} unit="characters" onChange={(n) => props.set({ codeLength: n })} />
            <NumberField id="code-group" label="Group size" value={l.codeGroup} min={1} onChange={(n) => props.set({ codeGroup: n })} />
            <NumberField id="code-delay" label="Wait between groups" value={l.codeDelay} min={0} unit="s" onChange={(n) => props.set({ codeDelay: n })} />
          </div>
          <fieldset>
            <legend>Breaks</legend>
            <Check id="breaks-enabled" label="Allow breaks, bought with a shorter code" checked={l.breaksEnabled} onChange={(v) => props.set({ breaksEnabled: v })} />
            {l.breaksEnabled && (
              <div class="row">
                <NumberField id="break-minutes" label="A break lasts" value={l.breakMinutes} min={1} max={120} unit="min" onChange={(n) => props.set({ breakMinutes: n })} />
                <NumberField id="cooldown-minutes" label="Breaks spaced apart by" value={l.cooldownMinutes} min={0} unit="min" onChange={(n) => props.set({ cooldownMinutes: n })} />
                <NumberField id="break-code-length" label="Break code length" value={l.breakCodeLength} min={1} max={256} onChange={(n) => props.set({ breakCodeLength: n })} />
              </div>
            )}
          </fieldset>
          {emergency}
        </>
      )}
      {l.type === "hold" && (
        <>
          <div class="row">
            <NumberField id="hold-seconds" label="Hold for a break" value={l.holdSeconds} min={0} unit="s" onChange={(n) => props.set({ holdSeconds: n })} />
            <NumberField id="relock-seconds" label="A short break lasts at most" value={l.relockSeconds} min={0} unit="s" onChange={(n) => props.set({ relockSeconds: n })} />
            <NumberField id="off-hold-seconds" label="Hold to switch off" value={l.offHoldSeconds} min={0} max={MAX_OFF_HOLD_SECONDS} unit="s" onChange={(n) => props.set({ offHoldSeconds: n })} />
          </div>
          <p class="hint">
            The longer switch-off hold counts only with a break limit set, when it is longer than the break hold and at
            most {formatDuration(MAX_OFF_HOLD_SECONDS)}.
          </p>
          {emergency}
        </>
      )}
      {props.editing && !props.touched && <p class="hint">The lock stays as it is unless you change it here.</p>}
    </fieldset>
  );
}

// A change of some of the rules, or a function of the rules as they are by then that gives it.
type PatchRules = (patch: Partial<RulesData> | ((r: RulesData) => Partial<RulesData>)) => void;

function AppPicker(props: { state: AppState; rules: RulesData; patchRules: PatchRules }) {
  const [apps, setApps] = useState<InstalledAppRow[] | null>(null);
  const [failure, setFailure] = useState<Reason>();
  const [filter, setFilter] = useState("");
  useEffect(() => {
    props.state.client.call<InstalledAppRow[]>("list_installed_apps_command").then(setApps, (e) => setFailure(reasonOf(e)));
  }, []);
  const shown = useMemo(
    () => (apps ?? []).filter((a) => a.name.toLowerCase().includes(filter.toLowerCase())).slice(0, 200),
    [apps, filter],
  );
  const toggle = (id: string, on: boolean) =>
    props.patchRules((r) => {
      const set = new Set(r.blocked_apps);
      if (on) set.add(id);
      else set.delete(id);
      return { blocked_apps: [...set] };
    });
  return (
    <div class="field">
      <span class="label" id="apps-label">
        Applications
      </span>
      {failure && <Refusal reason={failure} />}
      {apps && (
        <>
          <input type="search" aria-label="Find an application" placeholder="Find an application" value={filter} onInput={(e) => setFilter((e.target as HTMLInputElement).value)} />
          <ul class="apps" aria-labelledby="apps-label">
            {shown.map((a) => (
              <li key={a.packageName}>
                <label class="choice">
                  <input type="checkbox" checked={props.rules.blocked_apps.includes(a.packageName)} onChange={(e) => toggle(a.packageName, (e.target as HTMLInputElement).checked)} />
                  {a.iconUrl ? <img src={a.iconUrl} alt="" width={20} height={20} /> : <span class="app-icon" aria-hidden="true" />}
                  {a.name}
                </label>
              </li>
            ))}
          </ul>
        </>
      )}
      <LinesField
        id="blocked-apps"
        label="Blocked applications (identifiers, one per line)"
        value={props.rules.blocked_apps}
        onChange={(v) => props.patchRules({ blocked_apps: v })}
        rows={3}
      />
    </div>
  );
}

// The core's verdicts on a field's entries, asked again a moment after the entries change. Null
// while unknown, or when this build cannot check.
function useEntryChecks(state: AppState, kind: EntryKind, entries: string[]): EntryVerdict[] | null {
  const [verdicts, setVerdicts] = useState<EntryVerdict[] | null>(null);
  const key = entries.join("\n");
  useEffect(() => {
    let current = true;
    const t = setTimeout(() => {
      checkEntries(state.client, kind, entries).then(
        (v) => current && setVerdicts(v),
        () => current && setVerdicts(null),
      );
    }, 200);
    return () => {
      current = false;
      clearTimeout(t);
    };
  }, [kind, key]);
  return verdicts && verdicts.length === entries.length && verdicts.every((v, i) => v.entry === entries[i]) ? verdicts : null;
}

// Website rules work only through a browser add-on: the note says so, and offers each plain host
// name to the DNS names, which every program on the computer obeys.
function WebsiteReach(props: { state: AppState; verdicts: EntryVerdict[] | null; rules: RulesData; patchRules: PatchRules }) {
  const health = useStore(props.state.health);
  const connected = health.protection?.browsers.some((b) => b.addonConnected && !b.stale) ?? false;
  const offer = hostsToOffer(props.verdicts, props.rules.dns_blocked_domains);
  const add = (hosts: string[]) =>
    props.patchRules((r) => ({ dns_blocked_domains: [...r.dns_blocked_domains, ...hosts.filter((h) => !r.dns_blocked_domains.includes(h))] }));
  if (props.rules.blocked_websites.length === 0) return null;
  return (
    <div class="note dns-offer" id="website-reach">
      <p>
        Websites are blocked only inside browsers that have the Vantrel add-on
        {connected ? "." : ", and no add-on is connected, so these entries block nothing now."} Blocking a site by
        its DNS name works in every program on this computer.
      </p>
      {offer.length > 0 && (
        <ul aria-label="Block these by DNS name too">
          {offer.map((h) => (
            <li key={h}>
              <button type="button" class="small" onClick={() => add([h])}>
                Also block {h} by DNS name
              </button>
            </li>
          ))}
          {offer.length > 1 && (
            <li>
              <button type="button" class="small" onClick={() => add(offer)}>
                Block all {offer.length} by DNS name too
              </button>
            </li>
          )}
        </ul>
      )}
    </div>
  );
}

function ListChoice(props: { state: AppState; kind: BlockListKind; label: string; ids: string[]; onChange: (ids: string[]) => void; name: string }) {
  const lists = useStore(props.state.lists).value.filter((l) => l.kind === props.kind);
  if (lists.length === 0) return null;
  return (
    <fieldset>
      <legend>{props.label}</legend>
      {lists.map((l) => (
        <Check
          key={l.id}
          id={`${props.name}-${l.id}`}
          label={`${l.name} (${l.entries.length}${isSample(l) ? ", a sample list" : ""})`}
          checked={props.ids.includes(l.id)}
          onChange={(on) => props.onChange(on ? [...props.ids, l.id] : props.ids.filter((x) => x !== l.id))}
        />
      ))}
    </fieldset>
  );
}

const CHOOSE_FIRST = "Choose which version to keep for each value changed on both sides, then save again.";

export function EditorScreen(props: { state: AppState; id?: string; announce: (m: string) => void }) {
  const { state } = props;
  const profiles = useStore(state.profiles);
  const current = props.id ? profiles.value.find((p) => p.id === props.id) : undefined;
  const [draft, setDraft] = useState<Draft | null>(props.id ? null : newDraft());
  const [refusal, setRefusal] = useState<Reason>();
  const [problem, setProblem] = useState<string>();
  const [saving, setSaving] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  // The profile as the draft was made from it (then as last merged): what the user's edits are
  // measured against when the daemon's version moves on.
  const [base, setBase] = useState<ProfileData>();
  const [conflicts, setConflicts] = useState<Conflict[]>([]);
  // A profile that blocks nothing is saved only once the user has said so.
  const [askEmpty, setAskEmpty] = useState(false);
  const [emptyAccepted, setEmptyAccepted] = useState(false);
  useEffect(() => {
    if (props.id && current && !draft) {
      setDraft(draftOf(current));
      setBase(current);
    }
  }, [current?.id]);
  // Another computer's change, or this one's from another screen, shows at once; the user's own
  // edits stay on top of it.
  const rebase = (d: Draft, b: ProfileData, now: ProfileData) => {
    const r = rebaseDraft(b, d, now);
    setDraft(r.draft);
    setBase(now);
    if (r.conflicts.length) setConflicts((have) => addConflicts(have, r.conflicts));
    return r;
  };
  useEffect(() => {
    if (draft && base && current && current !== base && canonicalJson(current) !== canonicalJson(base)) rebase(draft, base, current);
  }, [current]);
  useEffect(() => {
    if (props.id && !current && profiles.loaded) void state.reloadProfile(props.id);
  }, [props.id, profiles.loaded]);
  // Hooks before the early return below: every render calls the same ones.
  const websiteChecks = useEntryChecks(state, "websites", draft?.rules.blocked_websites ?? []);
  const exceptionChecks = useEntryChecks(state, "websites", draft?.rules.blocked_websites_exceptions ?? []);
  const dnsChecks = useEntryChecks(state, "dns", draft?.rules.dns_blocked_domains ?? []);
  if (!draft)
    return (
      <section class="screen">
        <p aria-live="polite">{profiles.loaded ? "This profile is not there (any more)." : "Loading…"}</p>
        <a href="#/profiles">Back to the profiles</a>
      </section>
    );
  // Every change goes onto the draft as it is by then, not as this render saw it: two changes in one
  // frame (typing, then a click) both stay.
  const set = (d: Partial<Draft>) => setDraft((cur) => (cur ? { ...cur, ...d } : cur));
  const patchRules: PatchRules = (patch) =>
    setDraft((cur) => (cur ? { ...cur, rules: { ...cur.rules, ...(typeof patch === "function" ? patch(cur.rules) : patch) } } : cur));
  const r = draft.rules;
  const resolve = (c: Conflict, theirs: boolean) => {
    if (theirs) setDraft((cur) => (cur ? c.takeTheirs(cur) : cur));
    setConflicts((have) => have.filter((x) => x.key !== c.key));
    setProblem(undefined);
  };
  const save = async (e: Event | null, acceptEmpty = emptyAccepted) => {
    e?.preventDefault();
    if (conflicts.length) {
      setProblem(CHOOSE_FIRST);
      return;
    }
    const p = draftProblem(draft);
    setProblem(p ?? undefined);
    if (p) return;
    if (blocksNothing(draft.rules) && !acceptEmpty) {
      setAskEmpty(true);
      return;
    }
    setAskEmpty(false);
    setSaving(true);
    setRefusal(undefined);
    try {
      // The entries as they are now, not as the last check saw them.
      const checked = await Promise.all([
        checkEntries(state.client, "websites", r.blocked_websites),
        checkEntries(state.client, "websites", r.blocked_websites_exceptions),
        checkEntries(state.client, "dns", r.dns_blocked_domains),
      ]);
      if (checked.some((v) => problemLines(v).length > 0)) {
        setProblem("Some entries would block nothing as they are written. Fix the ones marked in red, then save again.");
        return;
      }
      // What the daemon holds now, with this editor's changes put on it: nothing another computer
      // added meanwhile is overwritten, and a value both changed waits for the user's choice.
      let toSave = draft;
      if (draft.id && base) {
        const now = await state.client.call<ProfileData>("get_profile_command", { id: draft.id });
        const r = rebase(draft, base, now);
        if (r.conflicts.length) {
          setProblem(CHOOSE_FIRST);
          return;
        }
        toSave = r.draft;
      }
      toSave = withChallenge(toSave, browserRandom);
      const saved = toSave.id
        ? await state.client.call<ProfileData>("update_profile_command", { data: updateOf(toSave) })
        : await state.client.call<ProfileData>("create_profile_command", { data: createOf(toSave) });
      state.replaceProfile(saved);
      props.announce(draft.id ? `${saved.name} saved` : `${saved.name} created`);
      location.hash = "#/profiles";
    } catch (err) {
      setRefusal(reasonOf(err));
    } finally {
      setSaving(false);
    }
  };
  const remove = async () => {
    if (!draft.id) return;
    setConfirmDelete(false);
    try {
      const deleted = await state.client.call<boolean>("delete_profile_command", { id: draft.id });
      if (deleted) {
        state.removeProfile(draft.id);
        props.announce(`${draft.name} deleted`);
        location.hash = "#/profiles";
      } else setRefusal(pageReason("The profile was not deleted."));
    } catch (err) {
      setRefusal(reasonOf(err));
    }
  };
  return (
    <section aria-labelledby="editor-title" class="screen">
      <header class="screen-header">
        <h1 id="editor-title">{draft.id ? `Edit ${current?.name ?? draft.name}` : "New profile"}</h1>
        <a href="#/profiles">Back</a>
      </header>
      <form onSubmit={save} class="editor" noValidate>
        <div class="field">
          <label for="profile-name">Name</label>
          <input id="profile-name" value={draft.name} onInput={(e) => set({ name: (e.target as HTMLInputElement).value })} required />
        </div>
        <fieldset class="section">
          <legend>What to block</legend>
          <LinesField
            id="blocked-websites"
            label="Websites"
            hint="One per line, for example news.example (its subdomains too) or news.example/sports"
            value={r.blocked_websites}
            onChange={(v) => patchRules({ blocked_websites: v })}
            problems={problemLines(websiteChecks)}
          >
            <WebsiteReach state={state} verdicts={websiteChecks} rules={r} patchRules={patchRules} />
          </LinesField>
          <LinesField id="website-exceptions" label="Exceptions" hint="Addresses that stay reachable although a rule above covers them" value={r.blocked_websites_exceptions} onChange={(v) => patchRules({ blocked_websites_exceptions: v })} rows={2} problems={problemLines(exceptionChecks)} />
          <ListChoice state={state} kind={BlockListKind.Websites} label="Website block lists" ids={r.website_block_list_ids} name="website-lists" onChange={(ids) => patchRules({ website_block_list_ids: ids })} />
          <AppPicker state={state} rules={r} patchRules={patchRules} />
          <ListChoice state={state} kind={BlockListKind.Applications} label="Application block lists" ids={r.app_block_list_ids} name="app-lists" onChange={(ids) => patchRules({ app_block_list_ids: ids })} />
          <LinesField id="dns-names" label="DNS names" hint="Answered as unknown for every program on this computer, subdomains too" value={r.dns_blocked_domains} onChange={(v) => patchRules({ dns_blocked_domains: v })} rows={3} problems={problemLines(dnsChecks)} />
          <ListChoice state={state} kind={BlockListKind.DnsNames} label="DNS block lists" ids={r.dns_block_list_ids} name="dns-lists" onChange={(ids) => patchRules({ dns_block_list_ids: ids })} />
          <LinesField id="services" label="Services" hint="Whole services from the catalog, by name, one per line" value={r.blocked_services} onChange={(v) => patchRules({ blocked_services: v })} rows={2} />
          <ListChoice state={state} kind={BlockListKind.Services} label="Service block lists" ids={r.service_block_list_ids} name="service-lists" onChange={(ids) => patchRules({ service_block_list_ids: ids })} />
          <Check id="internet" label="Block the whole internet" checked={r.internet_blocked} onChange={(v) => patchRules({ internet_blocked: v })} />
          <Check
            id="adult"
            label="Block adult content"
            checked={r.block_adult_content}
            onChange={(v) => patchRules({ block_adult_content: v })}
            hint="Turns on the built-in adult-content, unsafe-search and bypass lists. In this version they are samples of a few names, not the full lists: the Block lists screen shows them, and imports a file of names into any list."
          />
          <Check id="safe-search" label="Safe search in search engines" checked={r.search_engine_url_safe} onChange={(v) => patchRules({ search_engine_url_safe: v })} />
          <details>
            <summary>Productive sites and applications</summary>
            <LinesField id="productive-websites" label="Productive websites" hint="Time spent here counts toward a productive-time goal" value={r.productive_websites} onChange={(v) => patchRules({ productive_websites: v })} rows={2} />
            <LinesField id="productive-apps" label="Productive applications" value={r.productive_apps} onChange={(v) => patchRules({ productive_apps: v })} rows={2} />
          </details>
        </fieldset>
        <WhenSection state={props.state} draft={draft} set={set} />
        <LockSection
          lock={draft.lock}
          editing={!!draft.id}
          touched={draft.lockTouched}
          current={current}
          set={(l) => setDraft((cur) => (cur ? { ...cur, lock: { ...cur.lock, ...l }, lockTouched: true } : cur))}
        />
        {conflicts.length > 0 && (
          <div class="conflicts" id="save-conflicts" role="group" aria-label="Changes made on both sides">
            <p>Another computer of your account changed this profile while you edited it. Choose which to keep:</p>
            {conflicts.map((c) => (
              <fieldset class="conflict" key={c.key}>
                <legend>{c.label}</legend>
                <button type="button" class="keep-mine" onClick={() => resolve(c, false)}>
                  Yours: {c.mine}
                </button>
                <button type="button" class="keep-theirs" onClick={() => resolve(c, true)}>
                  The other computer's: {c.theirs}
                </button>
              </fieldset>
            ))}
          </div>
        )}
        {askEmpty && blocksNothing(r) && (
          <div class="note" role="alert" id="blocks-nothing">
            <p>This profile blocks nothing yet: no websites, applications, DNS names, services, lists or switches are chosen. Save it anyway?</p>
            <button
              type="button"
              onClick={() => {
                setEmptyAccepted(true);
                void save(null, true);
              }}
            >
              Save it anyway
            </button>
          </div>
        )}
        {problem && (
          <p class="note refusal" role="alert">
            {problem}
          </p>
        )}
        <Refusal reason={refusal} id="save-refusal" />
        <div class="actions">
          <button type="submit" class="primary" disabled={saving}>
            {saving ? "Saving…" : draft.id ? "Save" : "Create profile"}
          </button>
          {draft.id && !confirmDelete && (
            <button type="button" class="danger" onClick={() => setConfirmDelete(true)}>
              Delete profile
            </button>
          )}
          {draft.id && confirmDelete && (
            <span class="confirm" role="group" aria-label="Confirm deleting the profile">
              <span>Delete {draft.name}?</span>
              <button type="button" class="danger" onClick={remove}>
                Delete
              </button>
              <button type="button" onClick={() => setConfirmDelete(false)}>
                Keep it
              </button>
            </span>
          )}
        </div>
      </form>
    </section>
  );
}
