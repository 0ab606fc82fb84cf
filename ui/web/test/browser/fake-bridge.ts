// A stand-in for the shell's bridge in the browser tests: it answers the page's commands as the
// real commands do (argument names, answer shapes, error texts, the daemon's refusals under a
// lock) from an in-memory daemon, and records every call for the tests to read.

import type {
  BlockListData,
  LockData,
  ProfileData,
  UnlockAttemptStatePayload,
} from "../../src/model/types";
import { emptyRules } from "../../src/model/types";
import { socialCommands, type SocialSetup } from "./fake-social";
import { fakeUsage, type UsageSetup } from "./fake-usage";

type Json = any;

const STATUS = {
  3: "Client specified an invalid argument",
  5: "Some requested entity was not found",
  7: "The caller does not have permission to execute the specified operation",
  9: "The system is not in a state required for the operation's execution",
} as const;

function grpc(code: keyof typeof STATUS, message: string): string {
  return `gRPC error: status: '${STATUS[code]}', self: ${JSON.stringify(message)}`;
}

interface Attempt {
  id: string;
  profileId: string;
  purpose: "unlock" | "break" | "restock" | "edit";
  code: string;
  groupSize: number;
  delay: number;
  typed: number;
  releasedAt: number;
}

interface Setup {
  profiles?: ProfileData[];
  lists?: BlockListData[];
  missing?: string[];
  // The parts of the blocker: the root helper answers (default yes), an add-on is connected (no).
  helper?: boolean;
  addon?: boolean;
  // The user's service manager runs the daemon (so it restarts it); default no, a run by hand.
  managed?: boolean;
  // The guarded tier is installed (default no).
  guarded?: boolean;
  // Groups, partnerships and unlock requests (fake-social.ts).
  social?: SocialSetup;
  // The capability report's sensing rows (default none); the desktop's location page opens.
  sensing?: { kind: string; status: string; reason: string; durable: boolean; cause: string }[];
  // Kept days of desktop usage with the statistics watch and the detail command (fake-usage.ts);
  // without it, today's statistics alone and neither command, as an older build answers.
  usage?: UsageSetup;
  // Signed in to an account whose sync status the Account screen reads.
  account?: boolean;
}

// What a call answers once the daemon has gone after the shell had connected: the page must not
// rely on its words.
const daemonGone = `gRPC error: status: 'The service is currently unavailable', self: "failed to connect to all addresses; last error: UNKNOWN: unix:/run/user/1000/vantrel/daemon.sock: Connection refused"`;
const HELPER_DOWN =
  "DNS names and the internet switch are not enforced: the root helper (vantrel-privileged-server) is not answering (Ping RPC: connect refused). Start it as root with `su -c 'env VANTREL_INSTALL_USER=user /opt/vantrel/bin/vantrel-privileged-server'`.";

// The policy core's entry checks, for the cases the tests type.
function checkEntry(kind: string, entry: string) {
  const t = entry.trim();
  if (/\s/.test(t)) return { entry, problem: "has a space in it: an entry is one name, like news.example", host: null };
  const bad = /[^A-Za-z0-9._\-\/:?=&]/.exec(t);
  if (bad) return { entry, problem: `has a character a name cannot have: “${bad[0]}”`, host: null };
  const rest = t.replace(/^[a-z]+:\/\//i, "");
  const slash = rest.indexOf("/");
  const host = (slash < 0 ? rest : rest.slice(0, slash)).toLowerCase().replace(/\.+$/, "");
  const path = slash < 0 ? "" : rest.slice(slash).replace(/\/+$/, "");
  if (kind === "dns" && path) return { entry, problem: `has a path, and a DNS name is only the name: write “${host}”`, host: null };
  return { entry, problem: null, host: kind === "websites" && !path && host.includes(".") ? host : null };
}

export function installFakeBridge(setup: Setup = {}) {
  const now = () => Math.floor(Date.now() / 1000);
  const profiles: ProfileData[] = setup.profiles ?? [];
  const lists: BlockListData[] = setup.lists ?? [];
  const missing = new Set(setup.missing ?? []);
  const attempts = new Map<string, Attempt>();
  const calls: { name: string; args: Json }[] = [];
  const listeners = new Map<string, Set<(name: string, payload: Json) => void>>();
  let notification = { showAppBlocked: true };
  let strictness = { blockUnsupportedBrowsers: false, extensionReenableSeconds: 60, blockEmbeddedContent: false, requireIncognitoAccess: false };
  let errorReports = false;
  let seq = 0;
  let daemonUp = true;
  let helperUp = setup.helper ?? true;
  let guarded = setup.guarded ?? false;
  // The daemon's focus feed is blind while website blocking is on: its outage text.
  let blind: string | null = null;
  const addonUp = setup.addon ?? false;
  const usage = setup.usage ? fakeUsage(setup.usage) : undefined;
  let lastSyncedUnixMs: number | undefined;

  const emit = (name: string, payload: Json) => {
    setTimeout(() => {
      for (const key of [name, "*"]) for (const h of listeners.get(key) ?? []) h(name, payload);
    }, 0);
  };
  const find = (id: string) => {
    const p = profiles.find((x) => x.id === id);
    if (!p) throw grpc(5, `Profile with id '${id}' not found`);
    return p;
  };
  const free = (lock: LockData | undefined) =>
    !lock || lock.type === "none" || (lock.type === "hold" && (lock.hold?.hold_seconds ?? 0) === 0 && (lock.hold?.off_hold_seconds ?? 0) === 0);
  const locked = (p: ProfileData) => !free(p.lock);
  const restricted = (p: ProfileData) => locked(p) && p.enabled;
  const active = (p: ProfileData) => p.enabled && !(p.disabled_until_unix && p.disabled_until_unix > now());
  const snapshot = (p: ProfileData) => emit("profile-activation-changed", { profile_id: p.id, is_active: active(p), enabled: p.enabled });
  const view = (a: Attempt): UnlockAttemptStatePayload => {
    const groups = Math.ceil(a.code.length / a.groupSize);
    const withheld = now() < a.releasedAt;
    return {
      attemptId: a.id,
      status: withheld ? "withheld" : "in_progress",
      groupText: withheld ? "" : a.code.slice(a.typed * a.groupSize, (a.typed + 1) * a.groupSize),
      groupIndex: a.typed,
      groupCount: groups,
      codeLength: a.code.length,
      expiresAtUnix: a.releasedAt + 600,
      purpose: a.purpose,
      unlocked: false,
      breakUntilUnix: null,
      emergencyRemaining: null,
      groupReleasedAtUnix: a.releasedAt,
    };
  };
  const need = (args: Json, key: string, name: string) => {
    if (args[key] === undefined || args[key] === null)
      throw `invalid args \`${key}\` for command \`${name}\`: command ${name} missing required key ${key}`;
    return args[key];
  };

  const commands: Record<string, (a: Json, name: string) => Json> = {
    list_profiles_command: () => structuredClone(profiles),
    get_profile_command: (a, n) => structuredClone(find(need(a, "id", n))),
    create_profile_command: (a, n) => {
      const d = need(a, "data", n);
      if (d.name === undefined) throw "missing field `name`";
      const p: ProfileData = {
        id: `p${++seq}`,
        name: d.name,
        enabled: false,
        priority: d.priority ?? 0,
        rules: { ...emptyRules(), ...d.rules },
        sync_device_ids: d.sync_device_ids ?? [],
        require_partner_approval: false,
        accountability_partner_user_ids: [],
      };
      if (d.activation_condition) p.activation_condition = d.activation_condition;
      if (d.lock) p.lock = d.lock;
      profiles.push(p);
      return structuredClone(p);
    },
    update_profile_command: (a, n) => {
      const d = need(a, "data", n);
      const p = find(d.id);
      if (restricted(p) && d.lock && d.lock.type !== p.lock?.type)
        throw grpc(9, "Locked profile: edits must refine (rules only), not change the lock or weaken rules");
      if (d.name !== undefined) p.name = d.name;
      if (d.rules) p.rules = d.rules;
      if (d.activation_condition === null) delete p.activation_condition;
      else if (d.activation_condition !== undefined) p.activation_condition = d.activation_condition;
      if (d.lock) p.lock = d.lock;
      return structuredClone(p);
    },
    delete_profile_command: (a, n) => {
      const p = find(need(a, "id", n));
      if (restricted(p)) throw grpc(9, "Profile is locked");
      profiles.splice(profiles.indexOf(p), 1);
      emit("profile-catalog-changed", { reason: "local_delete" });
      return true;
    },
    set_profile_enabled_command: (a, n) => {
      const p = find(need(a, "id", n));
      const enabled = need(a, "enabled", n);
      if (!enabled && p.enabled && locked(p)) throw grpc(9, "Profile is locked");
      p.enabled = enabled;
      snapshot(p);
      return p.enabled;
    },
    unlock_profile_command: (a, n) => {
      const p = find(need(a, "id", n));
      const data = a.unlockData;
      if (!p.enabled) return true;
      const lock = p.lock;
      if (lock?.type === "password") {
        if (!data || data.variant !== "password") throw grpc(3, "Correct password credential required for unlock");
        if (data.value !== lock.password) throw grpc(7, "Password does not match");
      } else if (lock?.type === "random-text") {
        if (!data || data.variant !== "random_text") throw grpc(3, "Correct random-text credential required for unlock");
        // Like the daemon: the stored text exactly, or, with none stored, any text of the length in bytes.
        const challenge = lock.random_text_challenge ?? "";
        const typed = String(data.value);
        const fits = challenge !== "" ? typed === challenge
          : typed !== "" && new TextEncoder().encode(typed).length === (lock.random_text_length ?? 10);
        if (!fits) throw grpc(7, "Random-text challenge mismatch");
      } else if (lock?.type === "hold") {
        const need = Math.max(lock.hold!.hold_seconds, lock.hold!.off_hold_seconds);
        if (!data || data.variant !== "hold") throw grpc(3, "Hold the switch to turn this profile off");
        if (Number(data.value) < need) throw grpc(9, "This profile's hold to turn off is longer now — hold it again for the full time");
      } else if (lock?.type === "code") {
        throw grpc(9, "This profile turns off only by typing the code it issues, one group at a time");
      }
      p.enabled = false;
      snapshot(p);
      return true;
    },
    temporarily_disable_profile_command: (a, n) => {
      const p = find(need(a, "id", n));
      const seconds = need(a, "durationSeconds", n);
      if (p.lock?.type === "password" && a.unlockData?.value !== p.lock.password) throw grpc(7, "Password does not match");
      p.disabled_until_unix = seconds ? now() + seconds : undefined;
      snapshot(p);
      return true;
    },
    begin_unlock_attempt_command: (a, n) => {
      const p = find(need(a, "profileId", n));
      const purpose = need(a, "purpose", n);
      if (!["unlock", "break", "restock", "edit"].includes(purpose)) throw `Unknown unlock attempt purpose: ${purpose}`;
      if (p.lock?.type !== "code") throw `gRPC error: this profile doesn't turn off with a code`;
      const shape = purpose === "break" ? p.lock.code!.breaks.break_code : p.lock.code!.unlock_code;
      const alphabet = "ADEFGHJLMNQRTabdefghijmnqrt2345679";
      let code = "";
      for (let i = 0; i < shape.length; i++) code += alphabet[(i * 7 + 3) % alphabet.length];
      const attempt: Attempt = {
        id: `a${++seq}`.padEnd(32, "0"),
        profileId: p.id,
        purpose,
        code,
        groupSize: shape.group_size || shape.length,
        delay: shape.group_delay_seconds,
        typed: 0,
        releasedAt: now(),
      };
      attempts.set(attempt.id, attempt);
      return view(attempt);
    },
    get_unlock_attempt_command: (a, n) => {
      const at = attempts.get(need(a, "attemptId", n));
      if (!at) return { ...expired(a.attemptId) };
      return view(at);
    },
    submit_unlock_group_command: (a, n) => {
      const at = attempts.get(need(a, "attemptId", n));
      if (!at) return expired(a.attemptId);
      const v = view(at);
      if (v.status === "withheld") return v;
      if (String(a.text).replace(/\s/g, "") !== v.groupText) return { ...v, status: "mismatch" };
      at.typed++;
      at.releasedAt = now() + at.delay;
      if (at.typed * at.groupSize >= at.code.length) {
        attempts.delete(at.id);
        const p = find(at.profileId);
        if (at.purpose === "unlock") {
          p.enabled = false;
          snapshot(p);
          return { ...v, status: "completed", groupText: "", groupIndex: at.typed, unlocked: true };
        }
        if (at.purpose === "break") {
          p.disabled_until_unix = now() + p.lock!.code!.breaks.break_seconds;
          snapshot(p);
          return { ...v, status: "completed", groupText: "", groupIndex: at.typed, breakUntilUnix: p.disabled_until_unix };
        }
      }
      return view(at);
    },
    cancel_unlock_attempt_command: (a, n) => attempts.delete(need(a, "attemptId", n)),
    take_emergency_break_command: (a, n) => {
      const p = find(need(a, "profileId", n));
      need(a, "requestId", n);
      const stock = p.lock?.type === "code" ? p.lock.code?.emergency : p.lock?.hold?.emergency;
      if (!stock || stock.count === 0) throw "This lock has no emergency breaks.";
      if (!stock.spent_ids.includes(a.requestId)) {
        if (stock.count - stock.spent_ids.length <= 0) throw "No emergency breaks are left. Typing the full code to restock refills them.";
        stock.spent_ids.push(a.requestId);
      }
      p.disabled_until_unix = now() + stock.emergency_seconds;
      snapshot(p);
      return { breakUntilUnix: p.disabled_until_unix, remaining: stock.count - stock.spent_ids.length };
    },
    start_profile_session_command: (a, n) => {
      const p = find(need(a, "id", n));
      need(a, "durationSeconds", n);
      need(a, "commit", n);
      const length = a.pomodoro ? a.pomodoro.cycles * (a.pomodoro.workSeconds + a.pomodoro.restSeconds) : a.durationSeconds;
      p.session = { started_at_unix: now(), until_unix: now() + length, locked: a.commit, rhythm: { type: a.pomodoro ? "pomodoro" : "continuous" } };
      return { started_at_unix: p.session.started_at_unix, until_unix: p.session.until_unix };
    },
    end_profile_session_command: (a, n) => {
      const p = find(need(a, "id", n));
      const had = !!p.session;
      delete p.session;
      return had;
    },
    start_watch_activation_command: (a, n) => {
      snapshot(find(need(a, "profileId", n)));
      return null;
    },
    start_watch_profile_catalog_command: () => null,
    list_block_lists_command: () => structuredClone(lists),
    get_block_list_command: (a, n) => {
      const l = lists.find((x) => x.id === need(a, "id", n));
      if (!l) throw grpc(5, "Block list not found");
      return structuredClone(l);
    },
    create_block_list_command: (a, n) => {
      const l = { id: `l${++seq}`, name: need(a, "name", n), kind: need(a, "kind", n), entries: need(a, "entries", n) };
      lists.push(l);
      return structuredClone(l);
    },
    update_block_list_command: (a, n) => {
      const d = need(a, "data", n);
      const l = lists.find((x) => x.id === d.id);
      if (!l) throw grpc(5, "Block list not found");
      const held = profiles.some((p) => restricted(p) && p.rules.website_block_list_ids.includes(l.id));
      if (held && d.kind !== l.kind) throw grpc(9, "This list is used by a locked profile, so its type can't be changed until that profile is unlocked.");
      if (held && l.entries.some((e) => !d.entries.includes(e)))
        throw grpc(9, "This list is used by a locked profile, so entries can be added to it but not removed until that profile is unlocked.");
      Object.assign(l, { name: d.name, kind: d.kind, entries: d.entries });
      return structuredClone(l);
    },
    delete_block_list_command: (a, n) => {
      const id = need(a, "id", n);
      if (profiles.some((p) => restricted(p) && p.rules.website_block_list_ids.includes(id)))
        throw grpc(9, "This list is used by a locked profile, so it can't be deleted until that profile is unlocked. You can still add entries to it.");
      const i = lists.findIndex((x) => x.id === id);
      if (i >= 0) lists.splice(i, 1);
      return i >= 0;
    },
    // The daemon's salted hashes of the network this computer is on, and the networks it knows.
    capture_current_network_command: () => ({ status: "captured", bssidHashes: ["a1".repeat(32)] }),
    // Where this computer is, and sealing as the daemon does it: the fake's seal is base64 of the id
    // and the text, opened only under the same id.
    get_current_location_command: () => ({ reading: "sensed", latitude: 52.520008, longitude: 13.404954, accuracyMeters: 35 }),
    seal_geofence_command: (a, n) => btoa(unescape(encodeURIComponent(`${need(a, "geofenceId", n)}\n${need(a, "plaintext", n)}`))),
    unseal_geofence_command: (a, n) => {
      const text = decodeURIComponent(escape(atob(need(a, "sealedBlob", n))));
      const at = text.indexOf("\n");
      return at >= 0 && text.slice(0, at) === need(a, "geofenceId", n) ? text.slice(at + 1) : null;
    },
    list_captured_networks_command: () => [
      { nickname: "Office", lastSeenUnix: 1700000000, bssidHashes: ["a1".repeat(32), "a2".repeat(32)] },
      { nickname: "Library", lastSeenUnix: 1600000000, bssidHashes: ["b1".repeat(32)] },
    ],
    list_installed_apps_command: () => [
      { packageName: "org.example.Chat.desktop", name: "Chat", iconUrl: "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==" },
      { packageName: "org.example.Games.desktop", name: "Games" },
    ],
    get_notification_preferences_command: () => notification,
    set_notification_preferences_command: (a, n) => (notification = { showAppBlocked: need(a, "showAppBlocked", n) }),
    get_block_strictness_preferences_command: () => strictness,
    set_block_strictness_preferences_command: (a, n) => {
      const next = {
        blockUnsupportedBrowsers: need(a, "blockUnsupportedBrowsers", n),
        extensionReenableSeconds: need(a, "extensionReenableSeconds", n) || 60,
        blockEmbeddedContent: need(a, "blockEmbeddedContent", n),
        requireIncognitoAccess: need(a, "requireIncognitoAccess", n),
      };
      const loosens = (strictness.blockUnsupportedBrowsers && !next.blockUnsupportedBrowsers) || (strictness.blockEmbeddedContent && !next.blockEmbeddedContent);
      if (loosens && profiles.some(locked)) throw grpc(9, "A locked profile keeps these settings at least as strict as they are.");
      return (strictness = next);
    },
    error_reports_consent_command: () => errorReports,
    set_error_reports_consent_command: (a, n) => ((errorReports = need(a, "granted", n)), null),
    set_diagnostics_consent_command: () => false,
    export_ui_span_command: () => null,
    get_daemon_connection_command: () =>
      daemonUp
        ? { reachable: true, code: 0, channel: "ready", startCommand: "/opt/vantrel/bin/vantrel-daemon-server" }
        : {
            reachable: false,
            code: 14,
            channel: "transient_failure",
            startCommand: "/opt/vantrel/bin/vantrel-daemon-server",
            managed: setup.managed ?? false,
            helper: setup.managed ? (helperUp ? "running" : "stopped") : "unknown",
          },
    get_daemon_capabilities_command: () => ({
      platform: "linux",
      appBlockingAvailable: true,
      internetDnsBlockingAvailable: helperUp,
      tamperResistant: guarded,
      reason: helperUp ? null : HELPER_DOWN,
      browserEnforcementBlind: blind !== null,
      browserEnforcementBlindReason: blind,
      conditionSensing: setup.sensing ?? [],
      execGate: null,
    }),
    open_location_settings_command: () => null,
    vantrel_daemon_status_command: () => ({ persistenceMode: guarded ? "launchDaemon" : "launchAgent", dnsEnforcementAvailable: true }),
    uninstall_vantrel_system_daemon_command: () => {
      if (profiles.some(restricted)) throw grpc(9, "Can't remove the guarded protection while a profile is locked: “Deep work” is locked until its password is entered in Vantrel.");
      guarded = false;
      return null;
    },
    install_vantrel_full_system_command: () => ((guarded = true), null),
    // Everything removed: the daemon is gone with it.
    uninstall_vantrel_from_this_mac_command: () => ((guarded = false), setTimeout(() => (daemonUp = false), 50), null),
    get_browser_protection_status_command: () => ({
      browsers: addonUp ? [{ family: "chrome", installId: "/usr/lib/chromium", addonConnected: true, incognitoAccessKnown: false, incognitoAccessAllowed: false, stale: false, focused: false }] : [],
      blockUnsupportedBrowsers: false,
      enforcing: false,
      setupWindows: [],
    }),
    get_desktop_usage_statistics_command: () => ({
      windowTimes: [
        { bucketKey: "chromium|News <b>today</b>|0x1e00003", secondsTotal: 1500 },
        { bucketKey: "gedit|notes.txt|0x2200004", secondsTotal: 900 },
      ],
      executableTimes: [
        { executablePath: "/usr/lib/chromium/chromium", secondsTotal: 1500 },
        { executablePath: "/usr/bin/gedit", secondsTotal: 900 },
      ],
      websiteTimes: [{ siteKey: "news.example", secondsTotal: 1200 }],
      windowFocusSegments: [],
      currentFocus: null,
      probeStatus: { capability: "full", missingPermission: null },
      days: [],
      recentBlocks: [{ unixMs: Date.UTC(2026, 2, 2, 9, 0), kind: "app", target: "steam", profileIds: ["p-work"] }],
      profileRuns: [],
      profileDays: [],
      profileTotals: [],
    }),
    ...(usage
      ? {
          get_desktop_usage_statistics_command: () => usage.statistics,
          get_desktop_usage_detail_command: (a: Json, n: string) => {
            if (typeof need(a, "includeSpans", n) !== "boolean") throw "invalid type: expected a boolean";
            return usage.detail(need(a, "dates", n));
          },
          // The watch sends what is at once, then each change (the tests emit those).
          start_watch_desktop_usage_statistics_command: () => (emit("desktop-usage-statistics-updated", usage.statistics), true),
          stop_watch_desktop_usage_statistics_command: () => null,
        }
      : {}),
    ...(setup.account
      ? {
          get_vantrel_session_status_command: () => ({ health: "live" }),
          get_current_vantrel_account_command: () => ({ displayLabel: "Ada", subject: "ada", accountKind: "oidc" }),
          get_account_profile_command: () => ({ displayName: "Ada", chosenDisplayName: "Ada", providerDisplayName: "Ada", serverStoresHolds: false }),
          list_vantrel_sync_devices_command: () => [],
          get_sync_status_command: () => (lastSyncedUnixMs === undefined ? {} : { lastSyncedUnixMs }),
        }
      : {}),
    check_block_entries_command: (a, n) => need(a, "entries", n).map((e: string) => checkEntry(need(a, "kind", n), e)),
    ...socialCommands(setup.social ?? {}, emit),
  };
  // Commands that need no daemon.
  const local = new Set(["check_block_entries_command", "export_ui_span_command", "get_daemon_connection_command"]);
  const expired = (id: string): UnlockAttemptStatePayload => ({
    attemptId: id,
    status: "expired",
    groupText: "",
    groupIndex: 0,
    groupCount: 0,
    codeLength: 0,
    expiresAtUnix: 0,
    purpose: null,
    unlocked: false,
    breakUntilUnix: null,
    emergencyRemaining: null,
    groupReleasedAtUnix: 0,
  });

  const bridge = {
    version: "1.0.2",
    commands: Object.keys(commands).map((name) => ({ name, mode: "spawned" })),
    invoke(name: string, args: Json = {}) {
      calls.push({ name, args: structuredClone(args) });
      return new Promise((resolve, reject) =>
        setTimeout(() => {
          const body = commands[name];
          if (!body || missing.has(name)) return reject(`Command ${name} not found`);
          if (!daemonUp && !local.has(name)) return reject(daemonGone);
          try {
            resolve(structuredClone(body(args, name)));
          } catch (e) {
            reject(e);
          }
        }, 5),
      );
    },
    module(name: string) {
      const facts: Record<string, string> = { "app.name": "Vantrel", "app.version": "1.0.2", "app.identifier": "com.vantrel.vantrelui" };
      return name in facts ? Promise.resolve(facts[name]) : Promise.reject(`Command ${name} not found`);
    },
    async listen(event: string, handler: (name: string, payload: Json) => void) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
  };
  Object.defineProperty(window, "vantrel", { value: Object.freeze(bridge) });
  Object.defineProperty(window, "__fake", {
    value: {
      calls,
      profiles,
      lists,
      attempts,
      setDaemon: (up: boolean) => (daemonUp = up),
      setHelper: (up: boolean) => (helperUp = up),
      setBlind: (reason: string | null) => (blind = reason),
      // A sync round went through at `ms`.
      syncedAt: (ms: number) => (lastSyncedUnixMs = ms),
      // The activation stream of a profile ends with the daemon's error, as a restarted daemon's does.
      breakWatch: (id: string, error: string) => emit("profile-activation-error", { profile_id: id, error }),
      // An event of the shell's own, such as the application menu's.
      emit,
      // The statistics the usage watch sends (with `usage` set up).
      usage: usage?.statistics,
    },
  });
}

declare global {
  interface Window {
    __fakeSetup?: Setup;
  }
}

installFakeBridge(window.__fakeSetup ?? {});
