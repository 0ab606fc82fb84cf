// One profile's state at a glance: on or off, active now or not and why, and the next change.

import { formatMoment } from "./format";
import { commitmentInForce, onBreak } from "./locks";
import { describeSchedule, nextChange, parseConditionText, treeToSchedule } from "./schedule";
import type { ProfileData } from "./types";

export interface ProfileStatus {
  headline: string; // "Active now", "Off", ...
  detail?: string; // why, and what comes next
  tone: "active" | "waiting" | "off" | "paused";
}

export function profileStatus(
  profile: ProfileData,
  active: boolean | undefined,
  now: number,
  offsetMinutes: number,
): ProfileStatus {
  if (!profile.enabled) {
    if (profile.session && profile.session.until_unix > now)
      return {
        headline: "Off",
        detail: `A focus session runs until ${formatMoment(profile.session.until_unix, now, offsetMinutes)}`,
        tone: "off",
      };
    return { headline: "Off", tone: "off" };
  }
  if (onBreak(profile, now))
    return {
      headline: "On a break",
      detail: `Blocking again at ${formatMoment(profile.disabled_until_unix!, now, offsetMinutes)}`,
      tone: "paused",
    };
  const parsed = parseConditionText(profile.activation_condition);
  const schedule = "tree" in parsed ? treeToSchedule(parsed.tree) : null;
  let next: string | undefined;
  if (schedule) {
    const change = nextChange(schedule, now, offsetMinutes);
    if (change) next = `${change.turnsOn ? "Starts" : "Stops"} ${formatMoment(change.at, now, offsetMinutes)}`;
  }
  const session =
    profile.session && profile.session.until_unix > now
      ? `${commitmentInForce(profile, now) ? "Committed focus session" : "Focus session"} until ${formatMoment(
          profile.session.until_unix,
          now,
          offsetMinutes,
        )}`
      : undefined;
  const why = schedule
    ? schedule.days.length === 0 && schedule.windows.length === 0 && !schedule.limitMinutes
      ? "Always on while switched on"
      : describeSchedule(schedule)
    : "By its own conditions";
  if (active === undefined)
    return { headline: "On", detail: [session ?? why, next].filter(Boolean).join(" · "), tone: "waiting" };
  if (active) return { headline: "Active now", detail: [session ?? why, next].filter(Boolean).join(" · "), tone: "active" };
  return { headline: "On, not active now", detail: [why, next].filter(Boolean).join(" · "), tone: "waiting" };
}

// What the profile blocks, in a few words.
export function blockSummary(profile: ProfileData): string {
  const r = profile.rules;
  const parts: string[] = [];
  if (r.internet_blocked) parts.push("the whole internet");
  const sites = r.blocked_websites.length + r.website_block_list_ids.length;
  if (sites)
    parts.push(
      !r.website_block_list_ids.length && r.blocked_websites.length <= 2
        ? r.blocked_websites.join(", ")
        : `${sites} website entries`,
    );
  const apps = r.blocked_apps.length + r.app_block_list_ids.length;
  if (apps) parts.push(apps === 1 ? "1 application" : `${apps} applications`);
  const dns = r.dns_blocked_domains.length + r.dns_block_list_ids.length;
  if (dns) parts.push(dns === 1 ? "1 DNS name" : `${dns} DNS names`);
  const services = r.blocked_services.length + r.service_block_list_ids.length;
  if (services) parts.push(services === 1 ? "1 service" : `${services} services`);
  if (r.block_adult_content) parts.push("adult content");
  return parts.length ? `Blocks ${parts.join(", ")}` : "Blocks nothing yet";
}
