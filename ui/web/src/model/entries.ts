// The policy core's checks of typed block entries, asked of the shell before a save.

import type { Client } from "../bridge";
import { reasonOf } from "./errors";

export type EntryKind = "websites" | "dns";

export interface EntryVerdict {
  entry: string;
  problem: string | null;
  // A website entry naming a whole host: the host, which can be blocked by DNS name too.
  host: string | null;
}

// The verdicts, in the order of `entries`; null when this build cannot check entries.
export async function checkEntries(client: Client, kind: EntryKind, entries: string[]): Promise<EntryVerdict[] | null> {
  if (entries.length === 0) return [];
  try {
    return await client.call<EntryVerdict[]>("check_block_entries_command", { kind, entries }, { trigger: "foreground" });
  } catch (e) {
    if (reasonOf(e).unavailable) return null;
    throw e;
  }
}

// One line per refused entry: the entry in quotes, then what is wrong.
export function problemLines(verdicts: EntryVerdict[] | null): string[] {
  return (verdicts ?? []).filter((v) => v.problem).map((v) => `“${v.entry}” ${v.problem}.`);
}

// The whole hosts of the website entries that are not blocked by DNS name yet, each once.
export function hostsToOffer(verdicts: EntryVerdict[] | null, dnsNames: string[]): string[] {
  const have = new Set(dnsNames.map((d) => d.trim().toLowerCase().replace(/\.+$/, "")));
  const out: string[] = [];
  for (const v of verdicts ?? []) {
    if (!v.host || v.problem || have.has(v.host)) continue;
    have.add(v.host);
    out.push(v.host);
  }
  return out;
}

// Reads a file of names into entries: one name per line, or a hosts file ("0.0.0.0 name ..."),
// with "#" comments. The names a hosts file gives its own machine are left out. Lines that are
// neither are counted, not taken.
export function entriesFromFile(text: string): { entries: string[]; skipped: number } {
  const own = new Set(["localhost", "localhost.localdomain", "local", "broadcasthost", "ip6-localhost", "ip6-loopback", "ip6-localnet", "ip6-mcastprefix", "ip6-allnodes", "ip6-allrouters", "ip6-allhosts", "0.0.0.0"]);
  const address = /^(\d{1,3}(\.\d{1,3}){3}|[0-9a-f]*:[0-9a-f:.]*(%\S+)?)$/i;
  const entries: string[] = [];
  let skipped = 0;
  for (const raw of text.replace(/^\uFEFF/, "").split(/\r?\n/)) {
    const line = raw.replace(/#.*$/, "").trim();
    if (line === "") continue;
    const words = line.split(/\s+/);
    if (words.length > 1 && address.test(words[0]!)) {
      for (const w of words.slice(1)) if (!own.has(w.toLowerCase())) entries.push(w);
    } else if (words.length === 1 && !address.test(words[0]!)) {
      entries.push(words[0]!);
    } else {
      skipped++;
    }
  }
  return { entries, skipped };
}
