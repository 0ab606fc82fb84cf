// Protection: what of the blocker works on this machine, and each browser's add-on.

import { useEffect, useState } from "preact/hooks";
import { Refusal } from "../components/common";
import { browserState, familyName, minutesLeft, type BrowserRow } from "../model/activity";
import { reasonOf, type Reason } from "../model/errors";
import type { AppState } from "../store";

interface Capabilities {
  appBlockingAvailable: boolean;
  internetDnsBlockingAvailable: boolean;
  tamperResistant: boolean;
  reason: string | null;
  browserEnforcementBlind: boolean;
  browserEnforcementBlindReason: string | null;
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

function Part(props: { label: string; ok: boolean; okText: string; badText: string }) {
  return (
    <li>
      <strong>{props.label}:</strong> {props.ok ? props.okText : props.badText}
    </li>
  );
}

export function ProtectionScreen(props: { state: AppState }) {
  const [caps, setCaps] = useState<Capabilities>();
  const [prot, setProt] = useState<Protection>();
  const [failure, setFailure] = useState<Reason>();
  useEffect(() => {
    const load = () =>
      Promise.all([
        props.state.client.call<Capabilities>("get_daemon_capabilities_command", {}, { trigger: "poll" }),
        props.state.client.call<Protection>("get_browser_protection_status_command", {}, { trigger: "poll" }),
      ]).then(
        ([c, p]) => (setFailure(undefined), setCaps(c), setProt(p)),
        (e) => setFailure(reasonOf(e)),
      );
    load();
    const timer = setInterval(load, 10000);
    return () => clearInterval(timer);
  }, []);
  return (
    <section class="screen" aria-labelledby="protection-title">
      <h1 id="protection-title">Protection</h1>
      <Refusal reason={failure} />
      {caps && (
        <section aria-labelledby="parts-title" class="card-section">
          <h2 id="parts-title">This computer</h2>
          <ul>
            <Part label="Blocking applications" ok={caps.appBlockingAvailable} okText="works" badText="does not work here" />
            <Part label="Blocking websites by name (DNS) and the internet" ok={caps.internetDnsBlockingAvailable} okText="works" badText={caps.reason ?? "does not work now"} />
            <Part label="Hard to switch off" ok={caps.tamperResistant} okText="yes: the blocker is guarded" badText="no: the blocker can be stopped by its user" />
            <Part label="Watching browsers" ok={!caps.browserEnforcementBlind} okText="works" badText={caps.browserEnforcementBlindReason ?? "cannot see the desktop"} />
          </ul>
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
