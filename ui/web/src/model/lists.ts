// Editing a block list's entries on the page.

import type { BlockListData } from "./types";

// The built-in lists this version ships are small samples of their kind, not the real lists.
export function isSample(list: BlockListData): boolean {
  return list.id.startsWith("builtin-");
}

// Entries pasted into a list: one per line (or separated by commas), trimmed, blanks and
// entries already there left out, in the order given.
export function mergeEntries(existing: string[], pasted: string): string[] {
  const seen = new Set(existing);
  const out = [...existing];
  for (const e of pasted.split(/[\r\n,]+/).map((x) => x.trim())) {
    if (e === "" || seen.has(e)) continue;
    seen.add(e);
    out.push(e);
  }
  return out;
}

