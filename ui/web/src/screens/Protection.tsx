// Protection: what of the blocker works on this machine, and each browser's add-on.

import { useEffect, useState } from "preact/hooks";
import { Refusal } from "../components/common";
import { browserState, familyName, minutesLeft, type BrowserRow } from "../model/activity";
import { sensingNotes, type ConditionSensingPayload } from "../model/enforcement";
import { reasonOf, type Reason } from "../model/errors";
import { useStore, type AppState } from "../store";

interface Capabilities {
  appBlockingAvailable: boolean;
  internetDnsBlockingAvailable: boolean;
  tamperResistant: boolean;
  reason: string | null;
  browserEnforcementBlind: boolean;
  browserEnforcementBlindReason: string | null;
  conditionSensing?: ConditionSensingPayload[];
  dnsProxyFault?: string | null;
}
interface Protection {
  browsers: BrowserRow[];
  blockUnsupportedBrowsers?: boolean;
  enforcing?: boolean;
  focusedPresent?: boolean;
  focusedFamily?: string;
  focusedReason?: string;
  setupWindows?: { family: string; remainingMs: number; retryInMs: number }[];
}

interface DaemonStatus {
  persistenceMode: "launchDaemon" | "launchAgent" | "none";
  dnsEnforcementAvailable: boolean;
}

const TIERS: Record<DaemonStatus["persistenceMode"], string> = {
  launchDaemon: "Guarded: the blocker and the domain blocker can only be removed with the administrator password.",
  launchAgent: "Standard: the blocker runs as your own service, which you can remove yourself.",
  none: "Not installed: nothing blocks until the blocker is installed.",
};

// Which tier keeps the blocker running, the guarded tier on offer, and the removal of everything.
function Installation(props: { state: AppState; removed: boolean; setRemoved: (removed: boolean) => void }) {
  const [status, setStatus] = useState<DaemonStatus>();
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<Reason>();
  const [note, setNote] = useState<string>();
  // Everything was removed: nothing is left to install or remove from here, and the window closes.
  const { removed, setRemoved } = props;
  const health = useStore(props.state.health);
  const load = () =>
    props.state.client.call<DaemonStatus>("vantrel_daemon_status_command", {}, { trigger: "poll" }).then(setStatus, (e) => setFailure(reasonOf(e)));
  // Read again whenever the daemon says it is guarded or not, or comes back: an install or removal
  // made elsewhere (a terminal, the application menu) shows without opening the screen again.
  useEffect(() => void load(), [health.capabilities?.tamperResistant, health.daemon]);
  const run = (command: string, done: string, after?: () => void) => {
    setBusy(true);
    setFailure(undefined);
    setNote(undefined);
    props.state.client
      .call<unknown>(command, {})
      .then(
        () => (setNote(done), after?.()),
        (e) => setFailure(reasonOf(e)),
      )
      .finally(() => (setBusy(false), void load()));
  };
  const uninstall = () =>
    window.confirm("Remove Vantrel and everything it keeps from this computer?") &&
    run("uninstall_vantrel_from_this_mac_command", "Vantrel was removed from this computer. This window closes in a few seconds.", () => setRemoved(true));
  // The application menu's item asks here, as the button does.
  const requested = useStore(props.state.uninstallRequested);
  useEffect(() => {
    if (!requested) return;
    props.state.uninstallRequested.set(false);
    uninstall();
  }, [requested]);
  return (
    <section aria-labelledby="tier-title" class="card-section">
      <h2 id="tier-title">Installation</h2>
      <p id="tier">{removed ? TIERS.none : status ? TIERS[status.persistenceMode] : "Looking at what is installed…"}</p>
      <Refusal reason={failure} />
      {note && (
        <p role="status" id="tier-note">
          {note}
        </p>
      )}
      {!removed && status && status.persistenceMode !== "launchDaemon" && (
        <p>
          <button type="button" id="install-guarded" disabled={busy} onClick={() => run("install_vantrel_full_system_command", "The guarded protection is installed.")}>
            Install the guarded protection
          </button>{" "}
          <span class="hint">Needs the administrator password. After this, protection can only be turned off with it.</span>
        </p>
      )}
      {!removed && status && status.persistenceMode === "launchDaemon" && (
        <p>
          <button
            type="button"
            id="remove-guarded"
            disabled={busy}
            onClick={() =>
              window.confirm("Remove the guarded protection? The blocker then runs as your own service, which you can stop yourself.") &&
              run("uninstall_vantrel_system_daemon_command", "The guarded protection is removed: the blocker runs as your own service again.")
            }
          >
            Remove the guarded protection
          </button>{" "}
          <span class="hint">Needs the administrator password; refused while a profile is locked.</span>
        </p>
      )}
      {!removed && (
        <p>
          <button type="button" id="uninstall-vantrel" disabled={busy} onClick={uninstall}>
            Uninstall Vantrel...
          </button>{" "}
          <span class="hint">
            Refused while a profile is locked, before anything is asked; otherwise it asks for the administrator password to remove what was installed for the whole computer.
          </span>
        </p>
      )}
    </section>
  );
}

// The conditions this computer cannot sense now: what the daemon says of each, whether that lasts,
// and where the location service refuses, the desktop's location settings.
function Sensing(props: { state: AppState; rows: ConditionSensingPayload[] | undefined }) {
  const [failure, setFailure] = useState<Reason>();
  const notes = sensingNotes(props.rows);
  if (notes.length === 0) return null;
  const openSettings = () => {
    setFailure(undefined);
    props.state.client.call<unknown>("open_location_settings_command", {}).then(
      () => undefined,
      (e) => setFailure(reasonOf(e)),
    );
  };
  return (
    <>
      <h3 id="sensing-title">Conditions this computer cannot tell now</h3>
      <ul aria-labelledby="sensing-title" id="sensing">
        {notes.map((n) => (
          <li key={n.kind} data-kind={n.kind}>
            <strong>{n.label}:</strong> {n.text}
            {n.lasting && <span class="hint"> This will not change on this computer.</span>}
            {n.openLocationSettings && (
              <>
                {" "}
                <button type="button" id="open-location-settings" onClick={openSettings}>
                  Open location settings
                </button>
              </>
            )}
          </li>
        ))}
      </ul>
      <Refusal reason={failure} />
    </>
  );
}

function Part(props: { label: string; ok: boolean; okText: string; badText: string }) {
  return (
    <li>
      <strong>{props.label}:</strong> {props.ok ? props.okText : props.badText}
    </li>
  );
}

export function ProtectionScreen(props: { state: AppState }) {
  const [removed, setRemoved] = useState(false);
  // What the daemon enforces and which add-ons it hears from, as the page's health check reads them
  // every second: the screen follows an install, a removal or an outage as it happens. Nothing is
  // told of a daemon that does not answer (what it said last may no longer hold) or was removed.
  const health = useStore(props.state.health);
  const shown = health.daemon !== "down" && !removed;
  const caps = shown ? (health.capabilities as Capabilities | undefined) : undefined;
  const prot = shown ? (health.protection as unknown as Protection | undefined) : undefined;
  const failure = health.daemon === "down" && !removed ? health.daemonReason : undefined;
  return (
    <section class="screen" aria-labelledby="protection-title">
      <h1 id="protection-title">Protection</h1>
      <Refusal reason={failure} />
      <Installation state={props.state} removed={removed} setRemoved={setRemoved} />
      {caps && (
        <section aria-labelledby="parts-title" class="card-section">
          <h2 id="parts-title">This computer</h2>
          <ul>
            <Part label="Blocking applications" ok={caps.appBlockingAvailable} okText="works" badText="does not work here" />
            <Part
              label="Blocking websites by name (DNS) and the internet"
              ok={caps.internetDnsBlockingAvailable && !caps.dnsProxyFault}
              okText="works"
              badText={caps.dnsProxyFault ? `blocked names are not answered: ${caps.dnsProxyFault}` : (caps.reason ?? "does not work now")}
            />
            <Part label="Hard to switch off" ok={caps.tamperResistant} okText="yes: the blocker is guarded" badText="no: the blocker can be stopped by its user" />
            <Part label="Watching browsers" ok={!caps.browserEnforcementBlind} okText="works" badText={caps.browserEnforcementBlindReason ?? "cannot see the desktop"} />
          </ul>
          <Sensing state={props.state} rows={caps.conditionSensing} />
        </section>
      )}
      {prot && (
        <section aria-labelledby="browsers-title" class="card-section">
          <h2 id="browsers-title">Browsers</h2>
          <p>
            {prot.enforcing
              ? "Browsers without the Vantrel add-on are closed while a website is blocked."
              : prot.blockUnsupportedBrowsers
                ? "Browsers without the add-on will be closed once a website is blocked."
                : "Browsers without the add-on are not closed (see Settings, Block strictness)."}
          </p>
          {prot.browsers.length === 0 ? (
            <p class="hint">No browser add-on has connected yet.</p>
          ) : (
            <table class="usage">
              <thead>
                <tr>
                  <th scope="col">Browser</th>
                  <th scope="col">State</th>
                </tr>
              </thead>
              <tbody>
                {prot.browsers.map((b) => (
                  <tr key={b.family + b.installId}>
                    <td>
                      {familyName(b.family)}
                      {b.installId && <span class="hint"> ({b.installId})</span>}
                      {b.focused && <span class="hint"> (in front now)</span>}
                    </td>
                    <td>{browserState(b)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          {(prot.setupWindows ?? []).map((w) => (
            <p key={w.family} role="note">
              {w.remainingMs > 0
                ? `${familyName(w.family)} may stay open for ${minutesLeft(w.remainingMs)} to set up its add-on.`
                : `${familyName(w.family)} has used this hour's setup time; more in ${minutesLeft(w.retryInMs)}.`}
            </p>
          ))}
        </section>
      )}
    </section>
  );
}
