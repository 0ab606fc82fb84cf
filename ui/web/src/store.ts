// The page's view of the daemon's profiles and block lists: what the last listing answered plus
// the activation events since. Nothing here decides anything; the daemon owns the state.

import { useEffect, useState } from "preact/hooks";
import type { Client } from "./bridge";
import { DAEMON_STATUS_COMMAND, type BrowserProtectionPayload, type CapabilitiesPayload, type Health } from "./model/enforcement";
import { commitmentInForce, isFreeLock } from "./model/locks";
import { NO_DAEMON_SENTENCE, pageReason, reasonOf, type Reason } from "./model/errors";
import { canonicalJson } from "./model/schedule";
import type { ActivationChanged, BlockListData, ProfileData } from "./model/types";

// How often the page asks what of the blocker works: every second, so that a restart of the root
// helper (a little over a second) is seen while it lasts, and twice as often while a part is down,
// so that its end shows at once. Each ask is three calls on the local socket.
export const HEALTH_POLL_MS = 1000;
export const HEALTH_POLL_DOWN_MS = 500;
// How long the notice that the root helper is back stays.
export const HELPER_BACK_NOTICE_MS = 15000;

// The shell's answer on the daemon's connection: `reachable` from the status of a call made now and
// the channel's state after it.
export interface DaemonConnection {
  reachable: boolean;
  // The call's gRPC status code (0 when it answered); absent when no channel could be made.
  code?: number;
  channel: "idle" | "connecting" | "ready" | "transient_failure" | "shutdown" | "none";
  // How to start the daemon on this computer.
  startCommand?: string;
  // When unreachable: whether the user's service manager runs the daemon (and restarts it), and
  // the root helper's service as the system's manager tells it.
  managed?: boolean;
  helper?: "running" | "stopped" | "unknown";
}

function connectionReason(c: DaemonConnection): Reason {
  const reason = pageReason(NO_DAEMON_SENTENCE);
  reason.noDaemon = true;
  if (c.managed) reason.detail = `systemd starts it again by itself; to see how it stands: \`${DAEMON_STATUS_COMMAND}\`.`;
  else if (c.startCommand) reason.detail = `Start it with \`${c.startCommand}\` (or \`make run\` in the source tree).`;
  return reason;
}

type Listener = () => void;

export class Store<T> {
  private listeners = new Set<Listener>();
  constructor(private value: T) {}
  get(): T {
    return this.value;
  }
  set(value: T): void {
    this.value = value;
    for (const l of [...this.listeners]) l();
  }
  update(f: (v: T) => T): void {
    this.set(f(this.value));
  }
  subscribe(l: Listener): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }
}

// The store's value, rendering again on every change. A change that lands between the render and
// the subscription is caught up at once.
export function useStore<T>(store: Store<T>): T {
  const value = store.get();
  const [, force] = useState(0);
  useEffect(() => {
    const changed = () => force((n) => n + 1);
    const unsubscribe = store.subscribe(changed);
    if (store.get() !== value) changed();
    return unsubscribe;
  }, [store]);
  return value;
}

// A listing read again keeps the records that did not change as they were, so a screen sees a new
// record only where the daemon's version moved on.
function keepUnchanged<T extends { id: string }>(before: T[], after: T[]): T[] {
  const old = new Map(before.map((x) => [x.id, x]));
  return after.map((x) => {
    const was = old.get(x.id);
    return was && canonicalJson(was) === canonicalJson(x) ? was : x;
  });
}

export interface Loadable<T> {
  value: T;
  loaded: boolean;
  error?: Reason;
}

export interface Activation {
  active: boolean;
  enabled?: boolean;
}

export class AppState {
  readonly profiles = new Store<Loadable<ProfileData[]>>({ value: [], loaded: false });
  readonly activation = new Store<Record<string, Activation>>({});
  readonly activationErrors = new Store<Record<string, string>>({});
  readonly lists = new Store<Loadable<BlockListData[]>>({ value: [], loaded: false });
  readonly health = new Store<Health>({ daemon: "unknown" });
  // The application menu's "Uninstall Vantrel…" was chosen: the Protection screen asks and removes.
  readonly uninstallRequested = new Store<boolean>(false);
  private watched = new Set<string>();
  private polling = false;
  private helperBackAt = 0;
  // The latest read of each: only its answer is taken (reads can answer out of order).
  private profilesRead = 0;
  private listsRead = 0;

  constructor(readonly client: Client) {}

  async start(): Promise<void> {
    await Promise.all([
      this.client.listen("profile-activation-changed", (p) => this.onActivation(p as ActivationChanged)),
      this.client.listen("profile-activation-error", (p) => {
        const e = p as { profile_id: string; error: string };
        this.activationErrors.update((m) => ({ ...m, [e.profile_id]: e.error }));
        // The watch has ended: asking again restarts it.
        this.watched.delete(e.profile_id);
      }),
      // The catalog covers profiles and block lists alike: both are read again, so no screen shows
      // (or saves from) a version the daemon no longer holds.
      this.client.listen("profile-catalog-changed", () => {
        void this.refreshProfiles("event");
        void this.refreshLists("event");
      }),
      this.client.listen("mac-uninstall-requested", () => {
        this.uninstallRequested.set(true);
        location.hash = "#/protection";
      }),
    ]).catch(() => undefined);
    this.client.call("start_watch_profile_catalog_command", {}, { trigger: "foreground" }).catch(() => undefined);
    await Promise.all([this.refreshProfiles(), this.refreshLists(), this.checkHealth()]);
    this.pollHealth();
  }

  private pollHealth() {
    if (this.polling) return;
    this.polling = true;
    const tick = () =>
      setTimeout(() => {
        void this.checkHealth().finally(tick);
      }, this.somethingDown() ? HEALTH_POLL_DOWN_MS : HEALTH_POLL_MS);
    tick();
  }

  private somethingDown(): boolean {
    const h = this.health.get();
    return h.daemon === "down" || h.capabilities?.internetDnsBlockingAvailable === false;
  }

  // Whether an active profile is locked now: the daemon then tells the root helper to keep what it
  // enforces when the daemon is silent.
  private lockHeld(): boolean {
    const now = Date.now() / 1000;
    const activation = this.activation.get();
    return this.profiles.get().value.some((p) => activation[p.id]?.active === true && (!isFreeLock(p.lock) || commitmentInForce(p, now)));
  }

  private setDown(reason: Reason, c?: DaemonConnection): void {
    const before = this.health.get();
    const next: Health = { daemon: "down", daemonReason: reason, lockHeld: this.lockHeld() };
    if (before.capabilities) next.capabilities = before.capabilities;
    const managed = c ? c.managed : before.managed;
    const helper = c ? c.helper : before.helper;
    if (managed !== undefined) next.managed = managed;
    if (helper !== undefined) next.helper = helper;
    this.health.set(next);
  }

  // Asks the daemon what it enforces and which add-ons it hears from. Whether the daemon is there
  // is decided by the shell from the call's status and its channel's state; a daemon that answers
  // again after it could not be reached clears what its absence left behind and reads everything anew.
  async checkHealth(): Promise<void> {
    const missingBody = (e: unknown) => reasonOf(e).unavailable;
    const before = this.health.get();
    const connection = await this.client
      .call<DaemonConnection>("get_daemon_connection_command", {}, { trigger: "poll" })
      .then((c) => ({ c }), (e: unknown) => ({ e }));
    if ("c" in connection && !connection.c.reachable) {
      this.setDown(connectionReason(connection.c), connection.c);
      return;
    }
    const [caps, protection] = await Promise.allSettled([
      this.client.call<CapabilitiesPayload>("get_daemon_capabilities_command", {}, { trigger: "poll" }),
      this.client.call<BrowserProtectionPayload>("get_browser_protection_status_command", {}, { trigger: "poll" }),
    ]);
    const failures = [caps, protection].flatMap((r) => (r.status === "rejected" ? [r.reason] : []));
    // A shell without the connection command: its connect errors are the only sign.
    const down = "e" in connection ? failures.map(reasonOf).find((r) => r.noDaemon) : undefined;
    if (down) {
      this.setDown(down);
      return;
    }
    const next: Health = { daemon: "up" };
    if (caps.status === "fulfilled") next.capabilities = caps.value;
    else if (!missingBody(caps.reason)) next.capabilities = before.capabilities;
    if (protection.status === "fulfilled") next.protection = protection.value;
    else if (!missingBody(protection.reason)) next.protection = before.protection;
    // Every command this build lacks: the page cannot tell whether the daemon is there.
    if ("e" in connection && failures.length === 2 && failures.every(missingBody))
      next.daemon = before.daemon === "down" ? "down" : "unknown";
    // A root helper that stops while the daemon runs is being restarted by systemd: the page says so
    // while it lasts and, for a while, that it is back.
    const helperWas = before.daemon === "up" ? before.capabilities?.internetDnsBlockingAvailable : undefined;
    const helperIs = next.capabilities?.internetDnsBlockingAvailable;
    if (helperIs === false && (helperWas === true || before.helperAwaySince !== undefined))
      next.helperAwaySince = before.helperAwaySince ?? Date.now();
    if (helperIs === true && before.helperAwaySince !== undefined) {
      next.helperBackAfterMs = Date.now() - before.helperAwaySince;
      this.helperBackAt = Date.now();
    } else if (helperIs === true && before.helperBackAfterMs !== undefined && Date.now() - this.helperBackAt < HELPER_BACK_NOTICE_MS) {
      next.helperBackAfterMs = before.helperBackAfterMs;
    }
    this.health.set(next);
    if (before.daemon === "down" && next.daemon === "up") await this.reconnected();
  }

  private async reconnected(): Promise<void> {
    this.activationErrors.set({});
    this.watched.clear();
    this.client.call("start_watch_profile_catalog_command", {}, { trigger: "foreground" }).catch(() => undefined);
    await Promise.all([this.refreshProfiles("poll"), this.refreshLists("poll")]);
  }

  private onActivation(p: ActivationChanged) {
    if (this.activationErrors.get()[p.profile_id] !== undefined)
      this.activationErrors.update((m) => {
        const rest = { ...m };
        delete rest[p.profile_id];
        return rest;
      });
    const entry: Activation = { active: p.is_active };
    if (p.enabled !== undefined) entry.enabled = p.enabled;
    this.activation.update((m) => ({ ...m, [p.profile_id]: entry }));
    if (p.enabled !== undefined) {
      this.profiles.update((l) => ({
        ...l,
        value: l.value.map((x) => (x.id === p.profile_id ? { ...x, enabled: p.enabled! } : x)),
      }));
    }
  }

  async refreshProfiles(trigger?: "event" | "poll"): Promise<void> {
    const read = ++this.profilesRead;
    try {
      const fresh = await this.client.call<ProfileData[]>("list_profiles_command", {}, trigger ? { trigger } : {});
      // A read begun later answers for a later catalog: an earlier one answering after it is stale.
      if (read !== this.profilesRead) return;
      const value = keepUnchanged(this.profiles.get().value, fresh);
      this.profiles.set({ value, loaded: true });
      for (const p of value) this.watch(p.id);
    } catch (e) {
      if (read !== this.profilesRead) return;
      const error = reasonOf(e);
      this.profiles.update((l) => ({ ...l, loaded: true, error }));
      if (error.noDaemon) this.setDown(error);
    }
  }

  // Asks for the profile's activation watch, which answers with a snapshot event at once.
  watch(id: string): void {
    if (this.watched.has(id)) return;
    this.watched.add(id);
    this.client.call("start_watch_activation_command", { profileId: id }, { trigger: "foreground" }).catch(() => {
      this.watched.delete(id);
    });
  }

  replaceProfile(p: ProfileData): void {
    this.profiles.update((l) => {
      const i = l.value.findIndex((x) => x.id === p.id);
      const value = i < 0 ? [...l.value, p] : l.value.map((x) => (x.id === p.id ? p : x));
      return { ...l, value };
    });
    this.watch(p.id);
  }

  removeProfile(id: string): void {
    this.profiles.update((l) => ({ ...l, value: l.value.filter((x) => x.id !== id) }));
  }

  // Reads one profile again after a change that the daemon may have judged differently.
  async reloadProfile(id: string): Promise<void> {
    try {
      this.replaceProfile(await this.client.call<ProfileData>("get_profile_command", { id }));
    } catch {
      await this.refreshProfiles();
    }
  }

  async refreshLists(trigger?: "event" | "poll"): Promise<void> {
    const read = ++this.listsRead;
    try {
      const fresh = await this.client.call<BlockListData[]>("list_block_lists_command", {}, trigger ? { trigger } : {});
      if (read !== this.listsRead) return;
      const value = keepUnchanged(this.lists.get().value, fresh);
      this.lists.set({ value, loaded: true });
    } catch (e) {
      if (read !== this.listsRead) return;
      this.lists.update((l) => ({ ...l, loaded: true, error: reasonOf(e) }));
    }
  }

  replaceList(list: BlockListData): void {
    this.lists.update((l) => {
      const i = l.value.findIndex((x) => x.id === list.id);
      const value = i < 0 ? [...l.value, list] : l.value.map((x) => (x.id === list.id ? list : x));
      return { ...l, value };
    });
  }

  removeList(id: string): void {
    this.lists.update((l) => ({ ...l, value: l.value.filter((x) => x.id !== id) }));
  }
}
