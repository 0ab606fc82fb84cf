// Settings: notifications, block strictness, diagnostics consent, about.

import { useEffect, useState } from "preact/hooks";
import { NumberField, Refusal, Switch } from "../components/common";
import { reasonOf, type Reason } from "../model/errors";
import type { BlockStrictnessPreferences, DiagnosticsExport, NotificationPreferences } from "../model/types";
import type { AppState } from "../store";

type Loaded<T> = { value?: T; failure?: Reason };

function useCommand<T>(state: AppState, name: string): [Loaded<T>, (v: Loaded<T>) => void] {
  const [v, set] = useState<Loaded<T>>({});
  useEffect(() => {
    state.client.call<T>(name).then((value) => set({ value }), (e) => set({ failure: reasonOf(e) }));
  }, [name]);
  return [v, set];
}

function Notifications(props: { state: AppState }) {
  const [prefs, set] = useCommand<NotificationPreferences>(props.state, "get_notification_preferences_command");
  const [refusal, setRefusal] = useState<Reason>();
  return (
    <section aria-labelledby="notifications-title" class="card-section">
      <h2 id="notifications-title">Notifications</h2>
      {prefs.failure && <Refusal reason={prefs.failure} />}
      {prefs.value && (
        <div class="setting">
          <span id="show-app-blocked-label">Tell me when an application is blocked</span>
          <Switch
            id="show-app-blocked"
            label="Tell me when an application is blocked"
            checked={prefs.value.showAppBlocked}
            onChange={(on) =>
              props.state.client
                .call<NotificationPreferences>("set_notification_preferences_command", { showAppBlocked: on })
                .then((value) => (setRefusal(undefined), set({ value })), (e) => setRefusal(reasonOf(e)))
            }
          />
        </div>
      )}
      <Refusal reason={refusal} />
    </section>
  );
}

function Strictness(props: { state: AppState }) {
  const [prefs, set] = useCommand<BlockStrictnessPreferences>(props.state, "get_block_strictness_preferences_command");
  const [refusal, setRefusal] = useState<Reason>();
  const change = (patch: Partial<BlockStrictnessPreferences>) => {
    const next = { ...prefs.value!, ...patch };
    props.state.client.call<BlockStrictnessPreferences>("set_block_strictness_preferences_command", { ...next }).then(
      (value) => {
        setRefusal(undefined);
        set({ value });
      },
      (e) => setRefusal(reasonOf(e)),
    );
  };
  const p = prefs.value;
  return (
    <section aria-labelledby="strictness-title" class="card-section">
      <h2 id="strictness-title">Block strictness</h2>
      <p class="hint">While a profile is locked, these can only be made stricter.</p>
      {prefs.failure && <Refusal reason={prefs.failure} />}
      {p && (
        <>
          <div class="setting">
            <span>Close browsers that cannot be protected</span>
            <Switch label="Close browsers that cannot be protected" checked={p.blockUnsupportedBrowsers} onChange={(v) => change({ blockUnsupportedBrowsers: v })} />
          </div>
          <div class="setting">
            <span>Block embedded content (videos and frames from blocked sites)</span>
            <Switch label="Block embedded content" checked={p.blockEmbeddedContent} onChange={(v) => change({ blockEmbeddedContent: v })} />
          </div>
          <div class="setting">
            <span>Require the browser add-on in private windows</span>
            <Switch label="Require the browser add-on in private windows" checked={p.requireIncognitoAccess} onChange={(v) => change({ requireIncognitoAccess: v })} />
          </div>
          <NumberField id="reenable-seconds" label="Time to turn a disabled add-on back on" value={p.extensionReenableSeconds} min={0} unit="s" commit onChange={(n) => change({ extensionReenableSeconds: n })} />
        </>
      )}
      <Refusal reason={refusal} />
    </section>
  );
}

function Diagnostics(props: { state: AppState }) {
  const { client } = props.state;
  const [reports, setReports] = useCommand<boolean>(props.state, "error_reports_consent_command");
  const [refusal, setRefusal] = useState<Reason>();
  const [exportAvailable, setExportAvailable] = useState<boolean>();
  const [exported, setExported] = useState<DiagnosticsExport>();
  const [exporting, setExporting] = useState(false);
  return (
    <section aria-labelledby="diagnostics-title" class="card-section">
      <h2 id="diagnostics-title">Diagnostics</h2>
      {reports.failure && <Refusal reason={reports.failure} />}
      {reports.value !== undefined && (
        <div class="setting">
          <span>Send error reports when something breaks</span>
          <Switch
            label="Send error reports when something breaks"
            checked={reports.value}
            onChange={(granted) =>
              client.call("set_error_reports_consent_command", { granted }).then(
                () => setReports({ value: granted }),
                (e) => setRefusal(reasonOf(e)),
              )
            }
          />
        </div>
      )}
      <div class="setting">
        <span>Share diagnostics (timings of what the application does, never what you block)</span>
        <span class="buttons">
          {[true, false].map((granted) => (
            <button
              key={String(granted)}
              type="button"
              onClick={() =>
                client.call<boolean>("set_diagnostics_consent_command", { granted }).then(setExportAvailable, (e) => setRefusal(reasonOf(e)))
              }
            >
              {granted ? "Allow" : "Don't allow"}
            </button>
          ))}
        </span>
      </div>
      {exportAvailable !== undefined && (
        <p class="hint" role="status">
          Your answer is recorded. {exportAvailable ? "Diagnostics export is set up in this application." : "No diagnostics export is set up in this application."}
        </p>
      )}
      <div class="setting">
        <span>Send a diagnostics archive of the application's logs</span>
        <button
          type="button"
          disabled={exporting}
          onClick={() => {
            setExporting(true);
            client.call<DiagnosticsExport>("export_diagnostics_command").then(
              (r) => (setExporting(false), setExported(r)),
              (e) => (setExporting(false), setRefusal(reasonOf(e))),
            );
          }}
        >
          {exporting ? "Preparing…" : "Send diagnostics"}
        </button>
      </div>
      {exported && (
        <p role="status">
          {exported.uploaded ? "Sent to Vantrel." : `Not sent; the archive is saved as ${exported.path}.`}
        </p>
      )}
      <Refusal reason={refusal} />
    </section>
  );
}

function About(props: { state: AppState }) {
  const [facts, setFacts] = useState<{ name?: string; version?: string; id?: string }>({});
  useEffect(() => {
    const c = props.state.client;
    Promise.all([
      c.module<string>("app.name").catch(() => undefined),
      c.module<string>("app.version").catch(() => undefined),
      c.module<string>("app.identifier").catch(() => undefined),
    ]).then(([name, version, id]) => setFacts({ name, version, id }));
  }, []);
  return (
    <section aria-labelledby="about-title" class="card-section">
      <h2 id="about-title">About</h2>
      <dl class="facts">
        <dt>Application</dt>
        <dd>{facts.name ?? "Vantrel"}</dd>
        <dt>Version</dt>
        <dd>{facts.version ?? "unknown"}</dd>
        {facts.id && (
          <>
            <dt>Identifier</dt>
            <dd>{facts.id}</dd>
          </>
        )}
      </dl>
      <p class="hint">Vantrel blocks what you ask it to, when you ask, and makes switching off as hard as you chose.</p>
    </section>
  );
}

export function SettingsScreen(props: { state: AppState }) {
  return (
    <section aria-labelledby="settings-title" class="screen">
      <header class="screen-header">
        <h1 id="settings-title">Settings</h1>
      </header>
      <Notifications state={props.state} />
      <Strictness state={props.state} />
      <Diagnostics state={props.state} />
      <About state={props.state} />
    </section>
  );
}
