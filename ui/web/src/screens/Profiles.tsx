// Every profile with its state at a glance, and the switch that runs the lock's flow.

import { useState } from "preact/hooks";
import { Refusal, Switch, offsetMinutes, useNow } from "../components/common";
import { enforcementGaps, enforcementNotes, partsOf, type Health } from "../model/enforcement";
import { reasonOf, type Reason } from "../model/errors";
import { describeLock } from "../model/locks";
import { blockSummary, profileStatus } from "../model/status";
import type { ProfileData } from "../model/types";
import { useStore, type AppState } from "../store";
import { SessionDialog, SwitchOffDialog } from "./SwitchOff";

// "1.3 s", "12 s": how long a part was away.
function secondsText(ms: number): string {
  const s = Math.max(ms, 100) / 1000;
  return s < 10 ? `${s.toFixed(1)} s` : `${Math.round(s)} s`;
}

// What of the blocker works on this computer, part by part, with the way to start a missing part.
function Protection(props: { health: Health }) {
  const parts = partsOf(props.health);
  if (parts.length === 0) return null;
  const missing = parts.filter((p) => !p.ok).length;
  return (
    <section class="protection" aria-labelledby="protection-title" id="protection">
      <h2 id="protection-title">{missing ? "Protection on this computer: not everything is working" : "Protection on this computer"}</h2>
      <ul>
        {parts.map((p) => (
          <li key={p.key} class={p.ok ? "part ok" : "part missing"} data-part={p.key}>
            <span class="part-mark" aria-hidden="true">
              {p.ok ? "✓" : "!"}
            </span>
            <span>
              <strong>{p.label}:</strong> {p.text}
              {p.start && (
                <>
                  {" "}
                  {p.key === "helper" ? "Start it as root with" : "Start it with"} <code class="command">{p.start}</code>
                </>
              )}
              {p.look && (
                <>
                  {" "}
                  To see how it stands: <code class="command">{p.look}</code>
                </>
              )}
            </span>
          </li>
        ))}
      </ul>
      {props.health.helperBackAfterMs !== undefined && (
        <p role="status" id="helper-back">
          The root helper is back after {secondsText(props.health.helperBackAfterMs)}: DNS names and the internet switch are held again.
        </p>
      )}
    </section>
  );
}

export function ProfilesScreen(props: { state: AppState; announce: (m: string) => void }) {
  const { state } = props;
  const profiles = useStore(state.profiles);
  const activation = useStore(state.activation);
  const errors = useStore(state.activationErrors);
  const health = useStore(state.health);
  // An error that only said the daemon was away goes once it is back.
  const live = (r: Reason | undefined) => (r && r.noDaemon && health.daemon !== "down" ? undefined : r);
  const now = useNow(15000) / 1000;
  const [switching, setSwitching] = useState<ProfileData>();
  const [session, setSession] = useState<ProfileData>();
  const [refusals, setRefusals] = useState<Record<string, Reason>>({});
  const offset = offsetMinutes();

  const switchOn = (p: ProfileData) => {
    state.client.call<boolean>("set_profile_enabled_command", { id: p.id, enabled: true }).then(
      (enabled) => {
        setRefusals((r) => ({ ...r, [p.id]: undefined as never }));
        state.replaceProfile({ ...p, enabled });
        props.announce(enabled ? `${p.name} is switched on` : `${p.name} stayed off`);
      },
      (e) => setRefusals((r) => ({ ...r, [p.id]: reasonOf(e) })),
    );
  };
  const finished = (p: ProfileData) => (message: string) => {
    setSwitching(undefined);
    setSession(undefined);
    props.announce(message);
    void state.reloadProfile(p.id);
  };

  return (
    <section aria-labelledby="profiles-title" class="screen">
      <header class="screen-header">
        <h1 id="profiles-title">Profiles</h1>
        <a class="button primary" href="#/profiles/new">
          New profile
        </a>
      </header>
      <Protection health={health} />
      {!profiles.error?.noDaemon && <Refusal reason={profiles.error} />}
      {!profiles.loaded && <p aria-live="polite">Loading profiles…</p>}
      {profiles.loaded && !profiles.error && profiles.value.length === 0 && (
        <div class="empty">
          <p>No profiles yet. A profile says what to block, when, and how hard it is to switch off.</p>
        </div>
      )}
      <ul class="profiles" aria-label="Profiles">
        {profiles.value.map((p) => {
          const a = activation[p.id];
          const status = profileStatus(p, a?.active, now, offset);
          const gaps = status.tone === "active" ? enforcementGaps(p, health) : [];
          const notes = status.tone === "active" ? enforcementNotes(p, health) : [];
          const watchError = errors[p.id] !== undefined && health.daemon !== "down" ? reasonOf(errors[p.id]) : undefined;
          return (
            <li key={p.id} class={`profile tone-${status.tone}`}>
              <div class="profile-main">
                <h2 class="profile-name">
                  <a href={`#/profiles/${encodeURIComponent(p.id)}`}>{p.name || "Untitled profile"}</a>
                </h2>
                <p class="profile-status">
                  <span class="status-dot" aria-hidden="true" />
                  <strong>{gaps.length ? `${status.headline}, but not fully enforced` : status.headline}</strong>
                  {status.detail && <span> · {status.detail}</span>}
                </p>
                {gaps.length > 0 && (
                  <ul class="gaps" aria-label={`What of ${p.name || "this profile"} is not enforced`}>
                    {gaps.map((g) => (
                      <li key={g}>{g}</li>
                    ))}
                  </ul>
                )}
                {notes.length > 0 && (
                  <ul class="held-notes" aria-label={`What of ${p.name || "this profile"} is still enforced`}>
                    {notes.map((n) => (
                      <li key={n}>{n}</li>
                    ))}
                  </ul>
                )}
                <p class="profile-meta">
                  {blockSummary(p)} · {describeLock(p.lock, now, offset)}
                </p>
                {watchError && (
                  <div class="hint">
                    The live state of this profile is not coming through; it is read again when the background
                    service answers.
                    <details>
                      <summary>Details</summary>
                      <code>{watchError.detail}</code>
                    </details>
                  </div>
                )}
                <Refusal reason={live(refusals[p.id])} />
              </div>
              <div class="profile-actions">
                <Switch
                  checked={p.enabled}
                  label={`${p.name || "Untitled profile"}: switched ${p.enabled ? "on" : "off"}`}
                  onChange={(on) => (on ? switchOn(p) : setSwitching(p))}
                />
                <button type="button" class="ghost" onClick={() => setSession(p)}>
                  Focus session
                </button>
              </div>
            </li>
          );
        })}
      </ul>
      {switching && (
        <SwitchOffDialog
          client={state.client}
          profile={switching}
          onClose={() => setSwitching(undefined)}
          onDone={finished(switching)}
        />
      )}
      {session && (
        <SessionDialog client={state.client} profile={session} onClose={() => setSession(undefined)} onDone={finished(session)} />
      )}
    </section>
  );
}
