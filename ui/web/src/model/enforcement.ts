// What of the blocker is working right now, put together from what the daemon says it can enforce,
// which browser add-ons it hears from, and whether it answers at all; and, for one profile, which of
// its rules that leaves without effect.

import { reasonOf, type Reason } from "./errors";
import type { ProfileData } from "./types";

export interface CapabilitiesPayload {
  platform: string;
  appBlockingAvailable: boolean;
  internetDnsBlockingAvailable: boolean;
  tamperResistant: boolean;
  reason: string | null;
  browserEnforcementBlind: boolean;
  browserEnforcementBlindReason: string | null;
  conditionSensing?: ConditionSensingPayload[];
  // The root helper answers but its DNS proxy does not run: why, in the helper's words (which
  // program holds its port). Absent from daemons that do not say.
  dnsProxyFault?: string | null;
}

// One condition kind as the daemon senses it on this computer.
export interface ConditionSensingPayload {
  kind: string;
  status: string;
  reason: string;
  // The problem cannot go away on this computer (no Wi-Fi hardware to place it).
  durable: boolean;
  cause: string;
}

// A condition kind the daemon cannot sense now, as the protection screen tells it.
export interface SensingNote {
  kind: string;
  label: string;
  text: string;
  // Nothing the user does on this computer mends it: no retry or settings to offer.
  lasting: boolean;
  // The location service refuses: the desktop's location settings are where to allow it.
  openLocationSettings: boolean;
}

const SENSING_LABELS: Record<string, string> = {
  GEOFENCE: "Places",
  ON_NETWORK: "Wi\u2011Fi networks",
  LIMIT_REACHED: "Usage limits",
  PRODUCTIVE_TIME_REACHED: "Productive time",
};

// The rows that cannot be sensed now, in the daemon's order; sensed rows and kinds without a label
// are left out.
export function sensingNotes(rows: ConditionSensingPayload[] | undefined): SensingNote[] {
  const out: SensingNote[] = [];
  for (const row of rows ?? []) {
    const label = SENSING_LABELS[row.kind];
    if (!label || row.status === "CONDITION_SENSING_STATUS_SENSED" || row.status === "CONDITION_SENSING_STATUS_SENSED_WHILE_OPEN") continue;
    out.push({
      kind: row.kind,
      label,
      text: row.reason,
      lasting: row.durable,
      openLocationSettings: !row.durable && row.cause === "CONDITION_SENSING_CAUSE_LOCATION_OS_REFUSED",
    });
  }
  return out;
}

// What a helper kept off its DNS port means for the user, with the helper's own reason.
function dnsProxyFaultText(fault: string): string {
  return `Blocked names are not answered as not found: ${fault}. The root helper keeps trying and takes the port as soon as it is free.`;
}

export interface BrowserProtectionPayload {
  browsers: { family: string; installId: string; addonConnected: boolean; stale: boolean }[];
}

// What the page knows of the blocker's parts. `daemon` is "unknown" until the first answer.
export interface Health {
  daemon: "unknown" | "up" | "down";
  // Why the daemon is not reachable, with how to start it (or, under systemd, how to look at it).
  daemonReason?: Reason;
  // The daemon is down: whether the user's service manager runs it (and so starts it again itself),
  // what the system's service manager says of the root helper, and whether an active profile is
  // locked (the helper then keeps the DNS names and the internet switch as they were).
  managed?: boolean;
  helper?: "running" | "stopped" | "unknown";
  lockHeld?: boolean;
  // The root helper stopped while the daemon ran (since when, page clock ms), or came back (after
  // how many ms), for the notice of a helper restart.
  helperAwaySince?: number;
  helperBackAfterMs?: number;
  // Nothing when this build cannot say (the command is missing).
  capabilities?: CapabilitiesPayload;
  protection?: BrowserProtectionPayload;
}

// A command in backquotes inside a daemon or client text: the way to start what is missing.
export function commandIn(text: string | null | undefined): string | undefined {
  const m = text ? /`([^`]+)`/.exec(text) : null;
  return m ? m[1] : undefined;
}

export interface Part {
  key: "daemon" | "helper" | "apps" | "addon";
  label: string;
  ok: boolean;
  text: string;
  // The command that starts what is missing.
  start?: string;
  // The command that shows how a part the service manager restarts stands.
  look?: string;
}

// The command that shows the daemon's service.
export const DAEMON_STATUS_COMMAND = "systemctl --user status vantrel-daemon";

// With the daemon down: whether the root helper still holds the DNS names and the internet switch
// ("held": a profile is locked, so it keeps them), lets them go after its 35 s ("fading"), or does
// not run ("gone"); nothing when the page cannot tell.
export function helperWhileDown(health: Health): "held" | "fading" | "gone" | undefined {
  const running = health.helper === "running" || (health.helper !== "stopped" && health.capabilities?.internetDnsBlockingAvailable === true);
  if (health.helper === "stopped") return "gone";
  if (!running) return health.capabilities ? "gone" : undefined;
  return health.lockHeld ? "held" : "fading";
}

const HELPER_LABEL = "DNS names and the internet switch";

function partsWhileDown(health: Health): Part[] {
  const daemon: Part = { key: "daemon", label: "Background service", ok: false, text: "Not running." };
  if (health.managed) {
    daemon.text = "Not running. systemd starts it again by itself.";
    daemon.look = DAEMON_STATUS_COMMAND;
  } else {
    daemon.start = commandIn(health.daemonReason?.detail);
  }
  const parts = [daemon];
  const helper = helperWhileDown(health);
  if (helper === "held")
    parts.push({
      key: "helper",
      label: HELPER_LABEL,
      ok: true,
      text: "Still held by the root helper: a profile is locked, so blocked names are still answered as not found and the internet switch stays as it was.",
    });
  else if (helper === "fading")
    parts.push({
      key: "helper",
      label: HELPER_LABEL,
      ok: false,
      text: "The root helper still runs, but with no profile locked it lets them go 35 seconds after the background service stopped, until it is back.",
    });
  else if (helper === "gone")
    parts.push({ key: "helper", label: HELPER_LABEL, ok: false, text: "Not enforced: the root helper is not running either." });
  parts.push({ key: "apps", label: "Applications", ok: false, text: "Not ended until the background service is back." });
  return parts;
}

// The parts of the blocker, each working or not; only the parts the page has heard about.
export function partsOf(health: Health): Part[] {
  if (health.daemon === "down") return partsWhileDown(health);
  if (health.daemon === "unknown") return [];
  const parts: Part[] = [{ key: "daemon", label: "Background service", ok: true, text: "Running." }];
  const c = health.capabilities;
  if (c) {
    parts.push(
      c.internetDnsBlockingAvailable && c.dnsProxyFault
        ? { key: "helper", label: "DNS names and the internet switch", ok: false, text: dnsProxyFaultText(c.dnsProxyFault) }
        : c.internetDnsBlockingAvailable
        ? { key: "helper", label: "DNS names and the internet switch", ok: true, text: "Held by the root helper." }
        : {
            key: "helper",
            label: "DNS names and the internet switch",
            ok: false,
            text: health.helperAwaySince !== undefined ? "The root helper stopped just now: DNS names go unanswered until it is back." : "Not enforced: the root helper is not running.",
            start: commandIn(c.reason),
          },
    );
    parts.push(
      c.appBlockingAvailable
        ? { key: "apps", label: "Applications", ok: true, text: "Blocked applications are ended as they start." }
        : { key: "apps", label: "Applications", ok: false, text: "Not ended: the app blocker is not running." },
    );
  }
  const p = health.protection;
  if (p) {
    const connected = p.browsers.filter((b) => b.addonConnected && !b.stale).length;
    parts.push(
      connected > 0
        ? {
            key: "addon",
            label: "Browser add-on",
            ok: true,
            text: connected === 1 ? "Connected in 1 browser." : `Connected in ${connected} browsers.`,
          }
        : {
            key: "addon",
            label: "Browser add-on",
            ok: false,
            text: "None connected, so website rules reach no browser. To block a site everywhere, block its name under DNS names too.",
          },
    );
  }
  return parts;
}

function usesDns(p: ProfileData): boolean {
  const r = p.rules;
  return (
    r.dns_blocked_domains.length > 0 ||
    r.dns_block_list_ids.length > 0 ||
    r.blocked_services.length > 0 ||
    r.service_block_list_ids.length > 0 ||
    r.block_adult_content ||
    Object.keys(r.dns_remapping).length > 0
  );
}

function usesWebsites(p: ProfileData): boolean {
  const r = p.rules;
  return r.blocked_websites.length > 0 || r.website_block_list_ids.length > 0;
}

function usesApps(p: ProfileData): boolean {
  const r = p.rules;
  return r.blocked_apps.length > 0 || r.app_block_list_ids.length > 0;
}

// What of an active profile is not enforced now, one sentence per missing part, in the order the
// parts are listed. Empty when all of it is enforced, or when the page cannot tell.
export function enforcementGaps(profile: ProfileData, health: Health): string[] {
  if (health.daemon === "down") {
    const gaps: string[] = [];
    const helper = helperWhileDown(health);
    const names = usesDns(profile) || profile.rules.internet_blocked;
    // What the helper still holds is enforced: told as a note (enforcementNotes), not as a gap.
    if (names && helper === "fading") gaps.push("Its DNS names and internet switch are let go 35 seconds after the background service stopped.");
    else if (names && helper !== "held") gaps.push("Its DNS names and internet switch are not enforced: the root helper is not running.");
    if (usesApps(profile)) gaps.push("Its applications are not ended until the background service is back.");
    if (usesWebsites(profile)) gaps.push("Its website rules are not brought up to date in browsers until the background service is back.");
    return gaps;
  }
  const gaps: string[] = [];
  const c = health.capabilities;
  if (c && !c.internetDnsBlockingAvailable) {
    if (usesDns(profile)) gaps.push("Its DNS block is not enforced: the root helper is not running.");
    if (profile.rules.internet_blocked) gaps.push("Its internet block is not enforced: the root helper is not running.");
  } else if (c && c.dnsProxyFault && usesDns(profile)) {
    gaps.push(`Its DNS block is not enforced: ${c.dnsProxyFault}.`);
  }
  if (c && !c.appBlockingAvailable && usesApps(profile))
    gaps.push("Its applications are not ended: the app blocker is not running.");
  const p = health.protection;
  if (p && usesWebsites(profile) && !p.browsers.some((b) => b.addonConnected && !b.stale))
    gaps.push("Its websites are not blocked: no browser add-on is connected.");
  return gaps;
}

// What of an active profile is still enforced although the background service is away: the root
// helper holds its DNS names and internet switch while a profile is locked. Information, not a fault.
export function enforcementNotes(profile: ProfileData, health: Health): string[] {
  if (health.daemon !== "down") return [];
  const names = usesDns(profile) || profile.rules.internet_blocked;
  return names && helperWhileDown(health) === "held" ? ["Its DNS names and internet switch are still held by the root helper."] : [];
}

// Whether an error says the daemon cannot be reached at all.
export function isNoDaemon(error: unknown): boolean {
  return reasonOf(error).noDaemon;
}
