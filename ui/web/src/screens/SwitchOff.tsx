// Switching a profile off under its lock, taking a break, emergency breaks and focus sessions:
// each lock's own flow, every answer from the daemon shown as it came.

import { useEffect, useReducer, useRef, useState } from "preact/hooks";
import { AskPartners } from "./Partners";
import type { Client } from "../bridge";
import { Dialog, NumberField, Refusal, Check, minuteOfDay, offsetMinutes, useNow } from "../components/common";
import { pageReason, reasonOf, type Reason } from "../model/errors";
import { emergencyRemaining, formatCountdown, formatDuration, formatMoment, formatRemainingBreaks, formatWait } from "../model/format";
import {
  codeStart,
  codeStep,
  credentialStart,
  credentialStep,
  groupDue,
  groupsBeforeBreak,
  holdProgress,
  holdStart,
  holdStep,
  newRequestId,
  randomTextReady,
  typedPrefix,
  type CodeEvent,
  type CodeState,
  type HoldEvent,
  type HoldState,
} from "../model/lockflow";
import { emergencyStock, switchOffPlan, turnOffHoldSeconds, usableStock, type SwitchOffPlan } from "../model/locks";
import type {
  AttemptPurpose,
  EmergencyBreakPayload,
  HoldRestockPayload,
  ProfileData,
  StartedSessionPayload,
  UnlockAttemptStatePayload,
  UnlockDataRequest,
} from "../model/types";
import { browserRandom } from "../bridge";

type Done = (message: string) => void;

// --- a typed credential -------------------------------------------------------------------------

function CredentialForm(props: {
  kind: "password" | "random-text";
  challenge?: string;
  length?: number;
  action: string;
  send: (value: string) => Promise<boolean>;
  onDone: () => void;
}) {
  const [state, dispatch] = useReducer(credentialStep, undefined, credentialStart);
  const [pasteNote, setPasteNote] = useState(false);
  useEffect(() => {
    if (state.phase !== "sending") return;
    props.send(state.value).then(
      (ok) => dispatch({ type: "answered", ok }),
      (e) => dispatch({ type: "failed", error: reasonOf(e).message }),
    );
  }, [state.phase]);
  useEffect(() => {
    if (state.phase === "done") props.onDone();
  }, [state.phase]);
  const value = state.phase === "done" ? "" : state.value;
  const challenge = props.challenge ?? "";
  const ready =
    props.kind === "password" ? value.length > 0 : randomTextReady(value, challenge, props.length ?? 10);
  return (
    <form
      class="flow"
      onSubmit={(e) => {
        e.preventDefault();
        if (ready) dispatch({ type: "submit" });
      }}
    >
      {props.kind === "random-text" && challenge !== "" && (
        <div class="challenge-box">
          <p id="challenge-label">Type this text exactly:</p>
          <p class="challenge" aria-describedby="challenge-label" onCopy={(e) => e.preventDefault()}>
            {challenge}
          </p>
          <p class="hint" aria-live="polite">
            {typedPrefix(value, challenge)} of {challenge.length} characters typed correctly
          </p>
        </div>
      )}
      {props.kind === "random-text" && challenge === "" && (
        <p>Type any text of exactly {props.length ?? 10} characters.</p>
      )}
      <div class="field">
        <label for="credential">{props.kind === "password" ? "Password" : "Your typing"}</label>
        <input
          id="credential"
          type={props.kind === "password" ? "password" : "text"}
          autoComplete="off"
          autoCapitalize="off"
          spellcheck={false}
          value={value}
          disabled={state.phase === "sending"}
          aria-invalid={state.phase === "editing" && state.refusal ? "true" : undefined}
          aria-describedby={state.phase === "editing" && state.refusal ? "credential-refusal" : undefined}
          onPaste={
            props.kind === "random-text"
              ? (e) => {
                  e.preventDefault();
                  setPasteNote(true);
                }
              : undefined
          }
          onInput={(e) => dispatch({ type: "input", value: (e.target as HTMLInputElement).value })}
        />
      </div>
      {pasteNote && <p class="hint">Pasting is off here: the point is to type it.</p>}
      {state.phase === "editing" && state.refusal && (
        <p class="note refusal" role="alert" id="credential-refusal">
          {state.refusal}
        </p>
      )}
      <button type="submit" class="primary" disabled={!ready || state.phase === "sending"}>
        {state.phase === "sending" ? "Checking…" : props.action}
      </button>
    </form>
  );
}

// --- holding the switch -------------------------------------------------------------------------

function HoldButton(props: { seconds: number; label: string; send: (held: number) => Promise<boolean>; onDone: () => void }) {
  const [state, setState] = useState<HoldState>(holdStart());
  const stateRef = useRef(state);
  const step = (event: HoldEvent) => {
    const next = holdStep(stateRef.current, event, props.seconds);
    stateRef.current = next;
    setState(next);
  };
  useEffect(() => {
    if (state.phase !== "holding") return;
    const t = setInterval(() => step({ type: "tick", atMs: performance.now() }), 100);
    return () => clearInterval(t);
  }, [state.phase]);
  useEffect(() => {
    if (state.phase !== "sending") return;
    props.send(state.heldSeconds).then(
      (ok) => step({ type: "answered", ok }),
      (e) => step({ type: "failed", error: reasonOf(e).message }),
    );
  }, [state.phase]);
  useEffect(() => {
    if (state.phase === "done") props.onDone();
  }, [state.phase]);
  const progress = holdProgress(state, props.seconds);
  const press = () => step({ type: "press", atMs: performance.now() });
  const release = () => step({ type: "release", atMs: performance.now() });
  const heldFor = state.phase === "holding" ? (state.nowMs - state.sinceMs) / 1000 : 0;
  return (
    <div class="flow">
      <p>
        Press and hold the button for {formatDuration(props.seconds)}. Letting go early starts over.
      </p>
      <button
        type="button"
        class="hold"
        aria-describedby="hold-progress-text"
        onPointerDown={(e) => {
          (e.target as HTMLElement).setPointerCapture?.(e.pointerId);
          press();
        }}
        onPointerUp={release}
        onPointerCancel={release}
        onKeyDown={(e) => {
          if ((e.key === " " || e.key === "Enter") && !e.repeat) {
            e.preventDefault();
            press();
          }
        }}
        onKeyUp={(e) => {
          if (e.key === " " || e.key === "Enter") release();
        }}
        disabled={state.phase === "sending" || state.phase === "done"}
      >
        {props.label}
      </button>
      <div
        class="progress"
        role="progressbar"
        aria-label="Hold progress"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(progress * 100)}
      >
        <div class="progress-bar" style={{ width: `${Math.round(progress * 100)}%` }} />
      </div>
      <p id="hold-progress-text" class="hint" aria-live="polite">
        {state.phase === "holding" && `Held ${Math.floor(heldFor)} of ${props.seconds} s`}
        {state.phase === "idle" && state.releasedAfter !== undefined && `Let go after ${state.releasedAfter} s. Hold for the full ${props.seconds} s.`}
        {state.phase === "sending" && "Sending…"}
      </p>
      {state.phase === "failed" && (
        <p class="note refusal" role="alert">
          {state.error}
        </p>
      )}
    </div>
  );
}

// --- the code -----------------------------------------------------------------------------------

function CodeFlow(props: { client: Client; profile: ProfileData; purpose: AttemptPurpose; onDone: Done; allowBreak?: boolean }) {
  const { client, profile } = props;
  const [state, setState] = useState<CodeState>(codeStart());
  const ref = useRef(state);
  const now = useNow(500) / 1000;
  const step = (e: CodeEvent) => {
    const next = codeStep(ref.current, e);
    ref.current = next;
    setState(next);
  };
  const attemptId = "attempt" in state && state.attempt ? state.attempt.attemptId : undefined;
  const begin = () => {
    ref.current = codeStart();
    setState(ref.current);
    client
      .call<UnlockAttemptStatePayload>("begin_unlock_attempt_command", { profileId: profile.id, purpose: props.purpose })
      .then(
        (s) => step({ type: "state", state: s, now: Date.now() / 1000 }),
        (e) => step({ type: "failed", error: reasonOf(e).message }),
      );
  };
  useEffect(() => {
    begin();
  }, []);
  // Dropping the attempt when the flow closes unfinished.
  const idRef = useRef<string | undefined>();
  idRef.current = state.phase === "done" || state.phase === "expired" ? undefined : attemptId;
  useEffect(
    () => () => {
      if (idRef.current) client.call("cancel_unlock_attempt_command", { attemptId: idRef.current }).catch(() => undefined);
    },
    [],
  );
  useEffect(() => {
    step({ type: "tick", now });
    if (groupDue(ref.current, now) && ref.current.phase === "withheld") {
      const id = ref.current.attempt.attemptId;
      client.call<UnlockAttemptStatePayload>("get_unlock_attempt_command", { attemptId: id }, { trigger: "poll" }).then(
        (s) => step({ type: "state", state: s, now: Date.now() / 1000 }),
        (e) => step({ type: "failed", error: reasonOf(e).message }),
      );
    }
  }, [Math.floor(now)]);
  useEffect(() => {
    if (state.phase !== "sending") return;
    client
      .call<UnlockAttemptStatePayload>("submit_unlock_group_command", {
        profileId: profile.id,
        attemptId: state.attempt.attemptId,
        text: state.typed,
      })
      .then(
        (s) => step({ type: "state", state: s, now: Date.now() / 1000 }),
        (e) => step({ type: "failed", error: reasonOf(e).message }),
      );
  }, [state.phase]);
  useEffect(() => {
    if (state.phase !== "done") return;
    if (state.breakUntil) props.onDone(`On a break until ${formatMoment(state.breakUntil, now, offsetMinutes())}`);
    else if (props.purpose === "restock") props.onDone("Emergency breaks refilled");
    else props.onDone(`${profile.name} is switched off`);
  }, [state.phase]);

  const convert = (attempt: UnlockAttemptStatePayload) => {
    client
      .call<UnlockAttemptStatePayload>("convert_unlock_attempt_to_break_command", {
        profileId: profile.id,
        attemptId: attempt.attemptId,
      })
      .then(
        (s) => step({ type: "state", state: s, now: Date.now() / 1000 }),
        (e) => step({ type: "failed", error: reasonOf(e).message }),
      );
  };

  if (state.phase === "starting") return <p aria-live="polite">Asking for a code…</p>;
  if (state.phase === "expired")
    return (
      <div class="flow">
        <p role="alert">The code expired. Start again with a new one.</p>
        <button type="button" class="primary" onClick={begin}>
          Start again
        </button>
      </div>
    );
  if (state.phase === "failed")
    return (
      <div class="flow">
        <p class="note refusal" role="alert">
          {state.error}
        </p>
        <button type="button" onClick={begin}>
          Start again
        </button>
      </div>
    );
  if (state.phase === "done") return <p aria-live="polite">Done.</p>;
  const a = state.attempt;
  const expiresIn = a.expiresAtUnix - now;
  return (
    <div class="flow">
      <p class="hint" aria-live="polite">
        Group {Math.min(a.groupIndex + 1, a.groupCount)} of {a.groupCount} · the code is {a.codeLength} characters
      </p>
      {state.phase === "withheld" ? (
        <p class="waiting" aria-live="polite">
          The next group appears in {formatCountdown(a.groupReleasedAtUnix - now)}.
        </p>
      ) : (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            step({ type: "submit" });
          }}
        >
          <p id="group-label">Type this group:</p>
          <p class="challenge code" aria-describedby="group-label" onCopy={(e) => e.preventDefault()}>
            {a.groupText}
          </p>
          <div class="field">
            <label for="group">Group {a.groupIndex + 1}</label>
            <input
              id="group"
              autoComplete="off"
              autoCapitalize="off"
              spellcheck={false}
              value={state.typed}
              disabled={state.phase === "sending"}
              aria-invalid={state.phase === "typing" && state.mismatch ? "true" : undefined}
              onPaste={(e) => e.preventDefault()}
              onInput={(e) => step({ type: "input", value: (e.target as HTMLInputElement).value })}
            />
          </div>
          {state.phase === "typing" && state.mismatch && (
            <p class="note refusal" role="alert">
              That group does not match. Letters are case-sensitive; spaces do not count.
            </p>
          )}
          <button type="submit" class="primary" disabled={state.phase === "sending"}>
            Submit group
          </button>
        </form>
      )}
      <p class="hint">This code expires in {formatWait(expiresIn)} unless the next group is typed.</p>
      {props.allowBreak && props.purpose === "unlock" && (
        <div class="aside">
          {groupsBeforeBreak(a) > 0 ? (
            <p class="hint">
              Type {groupsBeforeBreak(a)} more group{groupsBeforeBreak(a) === 1 ? "" : "s"} to be able to take a break
              instead.
            </p>
          ) : (
            <button type="button" onClick={() => convert(a)}>
              Take a break instead
            </button>
          )}
        </div>
      )}
    </div>
  );
}

// --- the dialog ---------------------------------------------------------------------------------

function unlockProfile(client: Client, id: string, unlockData?: UnlockDataRequest): Promise<boolean> {
  const args: Record<string, unknown> = { id };
  if (unlockData) args["unlockData"] = unlockData;
  return client.call<boolean>("unlock_profile_command", args);
}

function WaitNote(props: { plan: Extract<SwitchOffPlan, { kind: "wait" | "committed" }>; now: number }) {
  const until = props.plan.until;
  return (
    <div class="flow">
      <p role="status">
        {props.plan.kind === "committed"
          ? "This session was committed to and cannot be ended early."
          : props.plan.reason}
      </p>
      {until !== undefined && (
        <p class="countdown" aria-live="off">
          Unlocks at {formatMoment(until, props.now, offsetMinutes())} · {formatCountdown(until - props.now)} left
        </p>
      )}
    </div>
  );
}

function SwitchOffPane(props: { client: Client; profile: ProfileData; now: number; onDone: Done }) {
  const { client, profile } = props;
  const plan = switchOffPlan(profile, props.now, minuteOfDay(props.now * 1000));
  const [refusal, setRefusal] = useState<Reason>();
  const done = () => props.onDone(`${profile.name} is switched off`);
  switch (plan.kind) {
    case "plain":
      return (
        <div class="flow">
          <p>Nothing holds this profile on right now.</p>
          <button
            type="button"
            class="primary"
            onClick={() =>
              client.call<boolean>("set_profile_enabled_command", { id: profile.id, enabled: false }).then(
                (on) => (on ? setRefusal(pageReason("The profile stayed on.")) : done()),
                (e) => setRefusal(reasonOf(e)),
              )
            }
          >
            Switch off
          </button>
          <Refusal reason={refusal} />
        </div>
      );
    case "password":
      return (
        <CredentialForm
          kind="password"
          action="Switch off"
          send={(v) => unlockProfile(client, profile.id, { variant: "password", value: v })}
          onDone={done}
        />
      );
    case "random-text":
      return (
        <CredentialForm
          kind="random-text"
          challenge={plan.challenge}
          length={plan.length}
          action="Switch off"
          send={(v) => unlockProfile(client, profile.id, { variant: "random_text", value: v })}
          onDone={done}
        />
      );
    case "code":
      return <CodeFlow client={client} profile={profile} purpose="unlock" onDone={props.onDone} allowBreak={!!profile.lock?.code?.breaks.enabled} />;
    case "hold":
      return (
        <HoldButton
          seconds={plan.seconds}
          label="Hold to switch off"
          send={(held) => unlockProfile(client, profile.id, { variant: "hold", value: String(held) })}
          onDone={done}
        />
      );
    case "wait":
    case "committed":
      return <WaitNote plan={plan} now={props.now} />;
    case "unrecognised":
      return (
        <p role="status">
          This profile's turn-off method was set up in a newer version of Vantrel. Update Vantrel on this device to
          switch it off here.
        </p>
      );
  }
}

const BREAK_CHOICES = [5, 15, 30, 60];

function BreakPane(props: { client: Client; profile: ProfileData; now: number; onDone: Done }) {
  const { client, profile } = props;
  const [minutes, setMinutes] = useState(15);
  const [refusal, setRefusal] = useState<Reason>();
  const lock = profile.lock;
  const plan = switchOffPlan(profile, props.now, minuteOfDay(props.now * 1000));
  const seconds = minutes * 60;
  const disable = (unlockData?: UnlockDataRequest) => {
    const args: Record<string, unknown> = { id: profile.id, durationSeconds: seconds };
    if (unlockData) args["unlockData"] = unlockData;
    return client.call<boolean>("temporarily_disable_profile_command", args);
  };
  const done = () => props.onDone(`${profile.name} is on a break`);
  if (plan.kind === "committed" || plan.kind === "unrecognised" || plan.kind === "wait")
    return plan.kind === "unrecognised" ? <p>Breaks are set up in a newer version of Vantrel.</p> : <WaitNote plan={plan as never} now={props.now} />;
  if (lock?.type === "code") {
    const b = lock.code?.breaks;
    if (!b?.enabled) return <p role="status">This profile doesn't allow breaks: type its code to switch it off.</p>;
    return (
      <div class="flow">
        <p>
          A break lasts {formatDuration(b.break_seconds)} and is bought by typing the break code, one group at a time.
          {b.cooldown_seconds ? ` Breaks are spaced ${formatDuration(b.cooldown_seconds)} apart.` : ""}
        </p>
        <CodeFlow client={client} profile={profile} purpose="break" onDone={props.onDone} />
      </div>
    );
  }
  const chooser = (
    <fieldset class="choices">
      <legend>Length of the break</legend>
      {BREAK_CHOICES.map((m) => (
        <label key={m} class="choice">
          <input type="radio" name="break-length" checked={minutes === m} onChange={() => setMinutes(m)} />
          {formatDuration(m * 60)}
        </label>
      ))}
    </fieldset>
  );
  if (plan.kind === "password" || plan.kind === "random-text")
    return (
      <div class="flow">
        {chooser}
        <CredentialForm
          kind={plan.kind}
          challenge={plan.kind === "random-text" ? plan.challenge : undefined}
          length={plan.kind === "random-text" ? plan.length : undefined}
          action={`Take a ${formatDuration(seconds)} break`}
          send={(v) => disable({ variant: plan.kind === "password" ? "password" : "random_text", value: v })}
          onDone={done}
        />
      </div>
    );
  if (plan.kind === "hold" && lock?.hold) {
    const h = lock.hold;
    const capped = turnOffHoldSeconds(h) !== h.hold_seconds && h.relock_seconds > 0 && h.relock_seconds < seconds;
    return (
      <div class="flow">
        {chooser}
        {capped && (
          <p class="hint">
            A short hold buys at most {formatDuration(h.relock_seconds)}; holding for {formatDuration(turnOffHoldSeconds(h))}
            buys the whole break.
          </p>
        )}
        <HoldButton
          seconds={h.hold_seconds}
          label="Hold for a break"
          send={(held) => disable({ variant: "hold", value: String(held) })}
          onDone={done}
        />
      </div>
    );
  }
  return (
    <div class="flow">
      {chooser}
      <button type="button" class="primary" onClick={() => disable().then((ok) => (ok ? done() : setRefusal(pageReason("No break was taken."))), (e) => setRefusal(reasonOf(e)))}>
        Take a {formatDuration(seconds)} break
      </button>
      <Refusal reason={refusal} />
    </div>
  );
}

function EmergencyPane(props: { client: Client; profile: ProfileData; onDone: Done; now: number }) {
  const { client, profile } = props;
  const stock = emergencyStock(profile.lock)!;
  const remaining = emergencyRemaining(stock);
  const [requestId, setRequestId] = useState(() => newRequestId(browserRandom));
  const [refusal, setRefusal] = useState<Reason>();
  const [busy, setBusy] = useState(false);
  const [restock, setRestock] = useState(false);
  const take = () => {
    setBusy(true);
    client.call<EmergencyBreakPayload>("take_emergency_break_command", { profileId: profile.id, requestId }).then(
      (b) => {
        setBusy(false);
        setRequestId(newRequestId(browserRandom));
        props.onDone(
          `Emergency break until ${formatMoment(b.breakUntilUnix, props.now, offsetMinutes())}; ${formatRemainingBreaks(b.remaining, stock.count).toLowerCase()}`,
        );
      },
      (e) => {
        // A refusal keeps the id: a retry of the same intent must not spend a second break.
        setBusy(false);
        setRefusal(reasonOf(e));
      },
    );
  };
  const lock = profile.lock!;
  return (
    <div class="flow">
      <p>
        An emergency break pauses the profile for {formatDuration(stock.emergency_seconds)} at once, without the lock's
        price.
      </p>
      <p class="remaining" aria-live="polite">
        {formatRemainingBreaks(remaining, stock.count)}
      </p>
      <button type="button" class="primary" disabled={busy || remaining === 0} onClick={take}>
        Take an emergency break
      </button>
      <Refusal reason={refusal} />
      {remaining < stock.count && (
        <div class="aside">
          {!restock ? (
            <button type="button" onClick={() => setRestock(true)}>
              Refill emergency breaks
            </button>
          ) : lock.type === "hold" && lock.hold ? (
            <HoldButton
              seconds={turnOffHoldSeconds(lock.hold)}
              label="Hold to refill"
              send={(held) =>
                client
                  .call<HoldRestockPayload>("restock_hold_emergency_command", {
                    profileId: profile.id,
                    heldSeconds: held,
                    begunGeneration: stock.restock_generation,
                  })
                  .then((r) => {
                    props.onDone(r.refilled ? "Emergency breaks refilled" : "The emergency breaks were already refilled");
                    return true;
                  })
              }
              onDone={() => undefined}
            />
          ) : (
            <CodeFlow client={client} profile={profile} purpose="restock" onDone={props.onDone} />
          )}
        </div>
      )}
    </div>
  );
}

type Tab = "off" | "break" | "emergency";

export function SwitchOffDialog(props: { client: Client; profile: ProfileData; onClose: () => void; onDone: Done }) {
  const now = useNow(1000) / 1000;
  const [tab, setTab] = useState<Tab>("off");
  const emergency = usableStock(props.profile.lock);
  const tabs: [Tab, string][] = [
    ["off", "Switch off"],
    ["break", "Take a break"],
  ];
  if (emergency) tabs.push(["emergency", "Emergency break"]);
  return (
    <Dialog title={`Switch off ${props.profile.name}`} onClose={props.onClose} id="switch-off">
      <div role="tablist" aria-label="Ways out" class="tabs">
        {tabs.map(([t, label]) => (
          <button
            key={t}
            type="button"
            role="tab"
            id={`tab-${t}`}
            aria-selected={tab === t ? "true" : "false"}
            aria-controls={`panel-${t}`}
            tabIndex={tab === t ? 0 : -1}
            onClick={() => setTab(t)}
            onKeyDown={(e) => {
              const i = tabs.findIndex(([x]) => x === tab);
              if (e.key === "ArrowRight" || e.key === "ArrowLeft") {
                const next = tabs[(i + (e.key === "ArrowRight" ? 1 : tabs.length - 1)) % tabs.length]![0];
                setTab(next);
                document.getElementById(`tab-${next}`)?.focus();
              }
            }}
          >
            {label}
          </button>
        ))}
      </div>
      <div role="tabpanel" id={`panel-${tab}`} aria-labelledby={`tab-${tab}`} class="tabpanel">
        {tab === "off" && props.profile.require_partner_approval && (
          <AskPartners client={props.client} profileId={props.profile.id} profileName={props.profile.name} />
        )}
        {tab === "off" && <SwitchOffPane {...props} now={now} />}
        {tab === "break" && <BreakPane {...props} now={now} />}
        {tab === "emergency" && <EmergencyPane {...props} now={now} />}
      </div>
    </Dialog>
  );
}

// --- focus sessions -----------------------------------------------------------------------------

export function SessionDialog(props: { client: Client; profile: ProfileData; onClose: () => void; onDone: Done }) {
  const { client, profile } = props;
  const now = useNow(1000) / 1000;
  const running = profile.session && profile.session.until_unix > now;
  const [mode, setMode] = useState<"duration" | "pomodoro">("duration");
  const [minutes, setMinutes] = useState(50);
  const [cycles, setCycles] = useState(4);
  const [work, setWork] = useState(25);
  const [rest, setRest] = useState(5);
  const [commit, setCommit] = useState(false);
  const [refusal, setRefusal] = useState<Reason>();
  const start = () => {
    const args: Record<string, unknown> = { id: profile.id, durationSeconds: minutes * 60, commit };
    if (mode === "pomodoro") args["pomodoro"] = { cycles, workSeconds: work * 60, restSeconds: rest * 60 };
    client.call<StartedSessionPayload>("start_profile_session_command", args).then(
      (s) => props.onDone(`Focus session until ${formatMoment(s.until_unix, now, offsetMinutes())}`),
      (e) => setRefusal(reasonOf(e)),
    );
  };
  const end = () =>
    client.call<boolean>("end_profile_session_command", { id: profile.id }).then(
      (changed) => props.onDone(changed ? "The focus session has ended" : "No focus session was running"),
      (e) => setRefusal(reasonOf(e)),
    );
  const total = mode === "pomodoro" ? cycles * (work + rest) * 60 : minutes * 60;
  return (
    <Dialog title={`Focus session: ${profile.name}`} onClose={props.onClose} id="session">
      {running ? (
        <div class="flow">
          <p>
            A {profile.session!.locked ? "committed " : ""}session runs until{" "}
            {formatMoment(profile.session!.until_unix, now, offsetMinutes())} ({formatCountdown(profile.session!.until_unix - now)} left).
          </p>
          <button type="button" onClick={end}>
            End the session
          </button>
        </div>
      ) : (
        <form
          class="flow"
          onSubmit={(e) => {
            e.preventDefault();
            start();
          }}
        >
          <fieldset class="choices">
            <legend>Kind of session</legend>
            <label class="choice">
              <input type="radio" name="session-kind" checked={mode === "duration"} onChange={() => setMode("duration")} />
              For a length of time
            </label>
            <label class="choice">
              <input type="radio" name="session-kind" checked={mode === "pomodoro"} onChange={() => setMode("pomodoro")} />
              Pomodoro plan
            </label>
          </fieldset>
          {mode === "duration" ? (
            <NumberField id="session-minutes" label="Length" value={minutes} onChange={setMinutes} min={1} unit="min" />
          ) : (
            <div class="row">
              <NumberField id="session-cycles" label="Cycles" value={cycles} onChange={setCycles} min={1} />
              <NumberField id="session-work" label="Work" value={work} onChange={setWork} min={1} unit="min" />
              <NumberField id="session-rest" label="Rest" value={rest} onChange={setRest} min={0} unit="min" />
            </div>
          )}
          <Check
            id="session-commit"
            label="Commit to it"
            checked={commit}
            onChange={setCommit}
            hint="A committed session cannot be ended early, and the profile cannot be switched off, paused or unlocked until it ends (at most 12 hours)."
          />
          <p class="hint">Total: {formatDuration(total)}</p>
          <button type="submit" class="primary">
            Start the session
          </button>
        </form>
      )}
      <Refusal reason={refusal} />
    </Dialog>
  );
}
