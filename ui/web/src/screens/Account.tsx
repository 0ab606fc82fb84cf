// Account and sync: signing in through the browser, the account's name, the devices that sync,
// the account's deletion and the logs to send. Every text that comes from outside (the sign-in's
// errors, names, device names) is shown as text.

import { useEffect, useState } from "preact/hooks";
import { Refusal } from "../components/common";
import { type Reason } from "../model/errors";
import { platformName } from "../model/format";
import { cloudReason } from "../model/social";
import type { DiagnosticsExport } from "../model/types";
import type { AppState } from "../store";

interface SessionStatus {
  health: "live" | "degraded" | "stalled" | "signed_out";
  signed_out_reason?: "credential_rejected" | "no_credential";
  last_ok_unix?: number;
}

interface CurrentAccount {
  displayLabel: string;
  subject: string;
  accountKind: string;
}

interface AccountProfileInfo {
  displayName: string;
  chosenDisplayName: string;
  providerDisplayName: string;
  serverStoresHolds: boolean;
}

interface SyncDevice {
  deviceId: string;
  deviceName: string;
  platform: string;
  deviceKind: string;
}

// The sign-in's state in words that agree with the sync's: "your profiles sync" only once a sync
// went through since Vantrel started.
export function sessionText(s: SessionStatus | undefined, synced?: boolean): string {
  if (!s) return "";
  switch (s.health) {
    case "live":
      return synced ? "Signed in; your profiles sync." : "Signed in.";
    case "degraded":
      return "Renewing the sign-in is failing; syncing goes on while the current sign-in lasts.";
    case "stalled":
      return "Syncing has stopped until the sign-in can be renewed; Vantrel keeps trying.";
    case "signed_out":
      return s.signed_out_reason === "credential_rejected"
        ? "Signed out: the sign-in server no longer accepts this sign-in. Sign in again to sync."
        : "Not signed in.";
  }
}

// Puts `text` on the clipboard: the clipboard interface where the engine offers it, else a copy of
// a selection. False when neither worked.
async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = document.createElement("textarea");
    area.value = text;
    document.body.appendChild(area);
    area.select();
    const ok = document.execCommand("copy");
    area.remove();
    return ok;
  }
}

function newAttemptId(): string {
  const b = new Uint8Array(8);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
}

interface SyncStatus {
  lastSyncedUnixMs?: number;
  unreadableRows?: number;
  // The daemon's own words when the account is too large to sync whole.
  pushHeldBack?: string;
  pullTooLarge?: string;
}

// How often the Account screen reads when the last sync went through, while it is shown.
export const SYNC_STATUS_EVERY_MS = 1000;

function lastSyncedText(s: SyncStatus): string {
  const when = s.lastSyncedUnixMs
    ? `Last synced ${new Date(s.lastSyncedUnixMs).toLocaleString()}.`
    : "Not synced since Vantrel started.";
  if (!s.unreadableRows) return when;
  return `${when} ${s.unreadableRows} synced ${s.unreadableRows === 1 ? "item" : "items"} from another device could not be read by this version and ${s.unreadableRows === 1 ? "was" : "were"} skipped.`;
}

export function AccountScreen(props: { state: AppState }) {
  const { client } = props.state;
  const [session, setSession] = useState<SessionStatus>();
  const [account, setAccount] = useState<CurrentAccount | null>();
  const [profile, setProfile] = useState<AccountProfileInfo>();
  const [devices, setDevices] = useState<SyncDevice[]>();
  const [syncStatus, setSyncStatus] = useState<SyncStatus>();
  const [refusal, setRefusal] = useState<Reason>();
  const [signingIn, setSigningIn] = useState(false);
  const [pendingUrl, setPendingUrl] = useState<string | null>(null);
  const [copied, setCopied] = useState<string>();
  const [name, setName] = useState("");
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [exported, setExported] = useState<DiagnosticsExport>();
  const [busy, setBusy] = useState(false);

  // The cloud's own words where it sent some, never the call's wrapping.
  const fail = (e: unknown) => setRefusal(cloudReason(e));
  const load = () => {
    client.call<SessionStatus>("get_vantrel_session_status_command").then(setSession, fail);
    client.call<CurrentAccount | null>("get_current_vantrel_account_command").then((a) => {
      setAccount(a);
      if (!a) return;
      client.call<AccountProfileInfo>("get_account_profile_command").then((p) => (setProfile(p), setName(p.chosenDisplayName)), fail);
      client.call<SyncDevice[]>("list_vantrel_sync_devices_command").then(setDevices, fail);
      client.call<SyncStatus>("get_sync_status_command").then(setSyncStatus, () => undefined);
    }, fail);
  };
  useEffect(() => {
    load();
    const off = client.listen("vantrel-session-status", (p) => setSession(p as SessionStatus));
    return () => void off.then((f) => f());
  }, []);
  // When the last sync went through: the daemon tells it on request only, so while the screen is
  // shown it is read again every second (a read on the local socket), and at once when the catalog
  // changed (a round that brought something).
  useEffect(() => {
    if (!account) return;
    const read = () => {
      if (document.visibilityState === "hidden") return;
      client.call<SyncStatus>("get_sync_status_command", {}, { trigger: "poll" }).then(setSyncStatus, () => undefined);
    };
    const timer = setInterval(read, SYNC_STATUS_EVERY_MS);
    const off = client.listen("profile-catalog-changed", read);
    return () => {
      clearInterval(timer);
      void off.then((f) => f(), () => undefined);
    };
  }, [account]);
  // While the browser is open for the sign-in, the address it was given, for when none opened.
  useEffect(() => {
    if (!signingIn) return;
    const timer = setInterval(
      () => client.call<string | null>("get_pending_oidc_login_url_command", {}, { trigger: "poll" }).then(setPendingUrl, () => {}),
      1000,
    );
    return () => clearInterval(timer);
  }, [signingIn]);

  const signIn = () => {
    setRefusal(undefined);
    setSigningIn(true);
    client.call("switch_vantrel_account_command", { mode: "oidc", attemptId: newAttemptId() }).then(
      () => (setSigningIn(false), setPendingUrl(null), load()),
      // The sign-in may have been stored although the daemon did not take it: show what is.
      (e) => (setSigningIn(false), setPendingUrl(null), fail(e), load()),
    );
  };

  return (
    <section class="screen" aria-labelledby="account-title">
      <h1 id="account-title">Account and sync</h1>
      <p role="status" id="session-status">
        {sessionText(session, syncStatus?.lastSyncedUnixMs !== undefined && syncStatus.lastSyncedUnixMs > 0)}
      </p>
      {account === null && !signingIn && (
        <button type="button" id="sign-in" onClick={signIn}>
          Sign in
        </button>
      )}
      {account && (
        <section aria-labelledby="account-name-title" class="card-section">
          <h2 id="account-name-title">Signed in as</h2>
          <p id="account-name">{profile?.displayName || account.displayLabel}</p>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              client.call<AccountProfileInfo>("set_display_name_command", { displayName: name }).then(
                (p) => (setRefusal(undefined), setProfile(p)),
                fail,
              );
            }}
          >
            <label for="display-name">Name shown to partners and groups</label>
            <input id="display-name" value={name} maxLength={80} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
            <button type="submit">Save name</button>
          </form>
          <button type="button" id="switch-account" disabled={signingIn} onClick={signIn}>
            Sign in with another account
          </button>
        </section>
      )}
      {signingIn && (
        <div class="note" role="status">
          <p>Finish signing in in your browser.</p>
          {pendingUrl && (
            <>
              <p>
                If no browser opened, open this address in one: <code id="sign-in-url">{pendingUrl}</code>
              </p>
              <button type="button" id="copy-sign-in-url" onClick={() => copyText(pendingUrl).then((ok) => setCopied(ok ? "Copied." : "Select the address and copy it."))}>
                Copy the address
              </button>
              {copied && (
                <span class="hint" role="status">
                  {" "}
                  {copied}
                </span>
              )}
            </>
          )}
          {!pendingUrl && <p class="hint">Waiting for the sign-in address…</p>}
          <button type="button" onClick={() => client.call("cancel_oidc_login_command").catch(fail)}>
            Cancel
          </button>
        </div>
      )}
      {account && syncStatus && (
        <p class="hint" id="last-synced">
          {lastSyncedText(syncStatus)}
        </p>
      )}
      {account && syncStatus?.pullTooLarge && (
        <p class="note" role="status" id="pull-too-large">
          {syncStatus.pullTooLarge}
        </p>
      )}
      {account && syncStatus?.pushHeldBack && (
        <p class="note" role="status" id="push-held-back">
          {syncStatus.pushHeldBack}
        </p>
      )}
      {account && devices && (
        <section aria-labelledby="devices-title" class="card-section">
          <h2 id="devices-title">Devices</h2>
          {devices.length === 0 ? (
            <p class="hint">No devices sync yet.</p>
          ) : (
            <ul>
              {devices.map((d) => (
                <li key={d.deviceId}>
                  {d.deviceName || "A computer without a name"} <span class="hint">{platformName(d.platform)}</span>
                </li>
              ))}
            </ul>
          )}
        </section>
      )}
      <section aria-labelledby="account-logs-title" class="card-section">
        <h2 id="account-logs-title">Logs</h2>
        <button
          type="button"
          disabled={busy}
          onClick={() => {
            setBusy(true);
            client.call<DiagnosticsExport>("export_diagnostics_command").then(
              (r) => (setBusy(false), setExported(r)),
              (e) => (setBusy(false), fail(e)),
            );
          }}
        >
          {busy ? "Preparing…" : "Send logs"}
        </button>
        {exported && <p role="status">{exported.uploaded ? "Sent to Vantrel." : `Saved as ${exported.path}.`}</p>}
      </section>
      {account && (
        <section aria-labelledby="delete-title" class="card-section">
          <h2 id="delete-title">Delete the account</h2>
          {!confirmDelete ? (
            <button type="button" onClick={() => setConfirmDelete(true)}>
              Delete my account…
            </button>
          ) : (
            <>
              <p>This deletes your Vantrel account and everything it syncs. This device signs out.</p>
              <button
                type="button"
                onClick={() =>
                  client.call("delete_vantrel_account_command").then(() => (setConfirmDelete(false), setProfile(undefined), load()), fail)
                }
              >
                Delete it
              </button>
              <button type="button" onClick={() => setConfirmDelete(false)}>
                Keep it
              </button>
            </>
          )}
        </section>
      )}
      <Refusal reason={refusal} />
    </section>
  );
}
