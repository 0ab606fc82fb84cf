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
}

export interface BrowserProtectionPayload {
  browsers: { family: string; installId: string; addonConnected: boolean; stale: boolean }[];
}

// What the page knows of the blocker's parts. `daemon` is "unknown" until the first answer.
export interface Health {
  daemon: "unknown" | "up" | "down";
  // Why the daemon is not reachable, with how to start it.
  daemonReason?: Reason;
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
}

// The parts of the blocker, each working or not; only the parts the page has heard about.
export function partsOf(health: Health): Part[] {
  if (health.daemon === "down") {
    const text = health.daemonReason?.detail;
    return [
      {
        key: "daemon",
        label: "Background service",
        ok: false,
        text: "Not running, so nothing is blocked right now.",
        start: commandIn(text),
      },
    ];
  }
  if (health.daemon === "unknown") return [];
  const parts: Part[] = [{ key: "daemon", label: "Background service", ok: true, text: "Running." }];
  const c = health.capabilities;
  if (c) {
    parts.push(
      c.internetDnsBlockingAvailable
        ? { key: "helper", label: "DNS names and the internet switch", ok: true, text: "Held by the root helper." }
        : {
            key: "helper",
            label: "DNS names and the internet switch",
            ok: false,
            text: "Not enforced: the root helper is not running.",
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
  if (health.daemon === "down") return ["Nothing of it is enforced: the background service is not running."];
  const gaps: string[] = [];
  const c = health.capabilities;
  if (c && !c.internetDnsBlockingAvailable) {
    if (usesDns(profile)) gaps.push("Its DNS block is not enforced: the root helper is not running.");
    if (profile.rules.internet_blocked) gaps.push("Its internet block is not enforced: the root helper is not running.");
  }
  if (c && !c.appBlockingAvailable && usesApps(profile))
    gaps.push("Its applications are not ended: the app blocker is not running.");
  const p = health.protection;
  if (p && usesWebsites(profile) && !p.browsers.some((b) => b.addonConnected && !b.stale))
    gaps.push("Its websites are not blocked: no browser add-on is connected.");
  return gaps;
}

// Whether an error says the daemon cannot be reached at all.
export function isNoDaemon(error: unknown): boolean {
  return reasonOf(error).noDaemon;
}
