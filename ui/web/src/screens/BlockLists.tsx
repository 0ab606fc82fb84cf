// Block lists with their entries: paste, edit, and the daemon's reasons when a locked profile holds
// a list.

import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { Refusal, splitLines } from "../components/common";
import { VirtualList } from "../components/VirtualList";
import { pageReason, reasonOf, type Reason } from "../model/errors";
import { checkEntries, entriesFromFile, problemLines } from "../model/entries";
import { isSample, mergeEntries } from "../model/lists";
import { addConflicts, rebaseList, type ListConflict } from "../model/merge";
import { BlockListKind, type BlockListData } from "../model/types";
import { useStore, type AppState } from "../store";

export const KIND_NAMES: Record<number, string> = {
  [BlockListKind.Websites]: "Websites",
  [BlockListKind.Applications]: "Applications",
  [BlockListKind.DnsNames]: "DNS names",
  [BlockListKind.Services]: "Services",
};

// What the editor holds that is not saved: the list's name and the entries it adds.
type Unsaved = { id: string; name: string; added: string[] };

function ListEditor(props: {
  state: AppState;
  list: BlockListData;
  announce: (m: string) => void;
  onUnsaved: (u: Unsaved | null) => void;
}) {
  const { state } = props;
  const [draft, setDraft] = useState(props.list);
  const [paste, setPaste] = useState("");
  const [filter, setFilter] = useState("");
  const [refusal, setRefusal] = useState<Reason>();
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [active, setActive] = useState(0);
  const [problems, setProblems] = useState<string[]>([]);
  const [imported, setImported] = useState<string>();
  // The list as the draft was made from it (then as last merged): what the user's edits are
  // measured against when the daemon's version moves on.
  const [base, setBase] = useState(props.list);
  const [conflicts, setConflicts] = useState<ListConflict[]>([]);
  const rebase = (d: BlockListData, b: BlockListData, now: BlockListData) => {
    const r = rebaseList(b, d, now);
    // Nothing of the user's left to save: the editor shows the list as stored.
    const same = !r.conflicts.length && r.draft.name === now.name && r.draft.entries.join("\n") === now.entries.join("\n");
    setDraft(same ? now : r.draft);
    setBase(now);
    if (r.conflicts.length) setConflicts((have) => addConflicts(have, r.conflicts));
    return r;
  };
  // Another list chosen starts afresh; a new version of this one (another computer's change, or
  // this save's answer) shows at once with the user's unsaved edits kept on top of it.
  useEffect(() => {
    if (props.list.id !== base.id || draft === base) {
      setDraft(props.list);
      setBase(props.list);
      setConflicts([]);
      setRefusal(undefined);
      setConfirmDelete(false);
      setProblems([]);
      setImported(undefined);
    } else if (props.list !== base) rebase(draft, base, props.list);
  }, [props.list]);
  const importFile = (file: File) =>
    file.text().then(
      (text) => {
        const { entries, skipped } = entriesFromFile(text);
        const merged = mergeEntries(draft.entries, entries.join("\n"));
        const added = merged.length - draft.entries.length;
        setDraft({ ...draft, entries: merged });
        setImported(
          `${added === 1 ? "1 name" : `${added} names`} added from ${file.name}` +
            (entries.length > added ? `, ${entries.length - added} already in the list` : "") +
            (skipped ? `, ${skipped === 1 ? "1 line" : `${skipped} lines`} skipped` : "") +
            ". Save the list to keep them.",
        );
      },
      (e) => setRefusal(reasonOf(e)),
    );
  const shown = useMemo(() => {
    const f = filter.trim().toLowerCase();
    return f ? draft.entries.map((e, i) => [e, i] as const).filter(([e]) => e.toLowerCase().includes(f)) : null;
  }, [draft.entries, filter]);
  const count = shown ? shown.length : draft.entries.length;
  const entryAt = (i: number) => (shown ? shown[i]![0] : draft.entries[i]!);
  const indexAt = (i: number) => (shown ? shown[i]![1] : i);
  const remove = (i: number) => setDraft({ ...draft, entries: draft.entries.filter((_, j) => j !== indexAt(i)) });
  const dirty = draft !== base;
  // The screen keeps what is unsaved, to say what was lost should another computer delete the list:
  // told as the edit is shown, not after the next paint, so that a deletion read before then still
  // finds it (an effect still waiting when the editor goes with the list never runs).
  useLayoutEffect(() => {
    props.onUnsaved(dirty ? { id: draft.id, name: draft.name || base.name, added: draft.entries.filter((e) => !base.entries.includes(e)) } : null);
  }, [draft, base]);
  const resolve = (c: ListConflict, theirs: boolean) => {
    if (theirs) setDraft((cur) => c.takeTheirs(cur));
    setConflicts((have) => have.filter((x) => x.key !== c.key));
  };
  const save = async () => {
    try {
      if (conflicts.length) return;
      const kind = draft.kind === BlockListKind.Websites ? "websites" : draft.kind === BlockListKind.DnsNames ? "dns" : null;
      // Only the entries this save adds are checked: one already stored is the user's to keep or remove.
      const added = draft.entries.filter((e) => !base.entries.includes(e));
      const lines = kind ? problemLines(await checkEntries(state.client, kind, added)) : [];
      setProblems(lines);
      if (lines.length) return;
      // The user's changes go onto the list as the daemon holds it now: entries another computer
      // added meanwhile stay, and a name changed on both sides waits for the user's choice.
      const r = rebase(draft, base, await state.client.call<BlockListData>("get_block_list_command", { id: draft.id }));
      if (r.conflicts.length) return;
      const next = r.draft;
      const saved = await state.client.call<BlockListData>("update_block_list_command", {
        data: { id: next.id, name: next.name, kind: next.kind, entries: next.entries },
      });
      setRefusal(undefined);
      setImported(undefined);
      setDraft(saved);
      setBase(saved);
      state.replaceList(saved);
      props.announce(`${saved.name} saved with ${saved.entries.length} entries`);
    } catch (e) {
      setRefusal(reasonOf(e));
    }
  };
  const del = () =>
    state.client.call<boolean>("delete_block_list_command", { id: draft.id }).then(
      (ok) => {
        if (ok) {
          props.onUnsaved(null);
          state.removeList(draft.id);
          props.announce(`${draft.name} deleted`);
          location.hash = "#/lists";
        } else setRefusal(pageReason("The list was not deleted."));
      },
      (e) => {
        setConfirmDelete(false);
        setRefusal(reasonOf(e));
      },
    );
  return (
    <div class="list-editor" aria-labelledby="list-title">
      <h2 id="list-title">
        {props.list.name}
        {isSample(props.list) && <span class="badge">Sample</span>}
      </h2>
      {isSample(props.list) && (
        <p class="note" id="sample-note">
          A sample list: the full built-in list does not ship with this version, so this one holds only a few
          names. Add your own names below, or import a file of them.
        </p>
      )}
      <div class="row">
        <div class="field">
          <label for="list-name">Name</label>
          <input id="list-name" value={draft.name} onInput={(e) => setDraft({ ...draft, name: (e.target as HTMLInputElement).value })} />
        </div>
        <div class="field">
          <label for="list-kind">Kind</label>
          <select id="list-kind" value={String(draft.kind)} onChange={(e) => setDraft({ ...draft, kind: Number((e.target as HTMLSelectElement).value) })}>
            {Object.entries(KIND_NAMES).map(([k, n]) => (
              <option key={k} value={k}>
                {n}
              </option>
            ))}
          </select>
        </div>
      </div>
      <div class="field">
        <label for="list-filter">Find an entry</label>
        <input id="list-filter" type="search" value={filter} onInput={(e) => setFilter((e.target as HTMLInputElement).value)} />
      </div>
      <p class="hint" aria-live="polite">
        {shown ? `${count} of ${draft.entries.length} entries match` : `${draft.entries.length} entries`} · Delete removes the selected entry
      </p>
      <VirtualList
        id="entries"
        label={`Entries of ${draft.name}`}
        count={count}
        rowHeight={36}
        height={Math.min(360, Math.max(72, count * 36))}
        row={(i) => <span class="entry">{entryAt(i)}</span>}
        onActive={setActive}
        onKey={(i, key) => {
          if (key === "Delete" || key === "Backspace") remove(i);
        }}
      />
      {count > 0 && active < count && (
        <button type="button" class="small" onClick={() => remove(active)}>
          Remove {entryAt(active)}
        </button>
      )}
      <div class="field">
        <label for="list-paste">Add entries</label>
        <p class="hint" id="list-paste-hint">
          Paste or type entries, one per line. Entries already in the list are skipped.
        </p>
        <textarea id="list-paste" rows={4} spellcheck={false} aria-describedby="list-paste-hint" value={paste} onInput={(e) => setPaste((e.target as HTMLTextAreaElement).value)} />
        <button
          type="button"
          disabled={splitLines(paste).length === 0}
          onClick={() => {
            setDraft({ ...draft, entries: mergeEntries(draft.entries, paste) });
            setPaste("");
          }}
        >
          Add to the list
        </button>
      </div>
      <div class="field">
        <label for="list-import">Import a file</label>
        <p class="hint" id="list-import-hint">
          A text file with one name per line, or a hosts file (lines like “0.0.0.0 ads.example”). Lines starting with #
          are skipped.
        </p>
        <input
          id="list-import"
          type="file"
          accept=".txt,.list,.hosts,text/plain"
          aria-describedby="list-import-hint"
          onChange={(e) => {
            const input = e.target as HTMLInputElement;
            const file = input.files?.[0];
            if (file) void importFile(file).finally(() => (input.value = ""));
          }}
        />
        {imported && (
          <p class="hint" role="status" id="list-imported">
            {imported}
          </p>
        )}
      </div>
      {problems.length > 0 && (
        <div class="note refusal" role="alert" id="list-problems">
          <p>Some new entries would block nothing as they are written; fix or remove them, then save again.</p>
          <ul class="entry-problems">
            {problems.map((p) => (
              <li key={p}>{p}</li>
            ))}
          </ul>
        </div>
      )}
      {conflicts.length > 0 && (
        <div class="conflicts" id="list-conflicts" role="group" aria-label="Changes made on both sides">
          <p>Another computer of your account changed this list while you edited it. Choose which to keep:</p>
          {conflicts.map((c) => (
            <fieldset class="conflict" key={c.key}>
              <legend>{c.label}</legend>
              <button type="button" class="keep-mine" onClick={() => resolve(c, false)}>
                Yours: {c.mine}
              </button>
              <button type="button" class="keep-theirs" onClick={() => resolve(c, true)}>
                The other computer's: {c.theirs}
              </button>
            </fieldset>
          ))}
        </div>
      )}
      <Refusal reason={refusal} id="list-refusal" />
      <div class="actions">
        <button type="button" class="primary" disabled={!dirty} onClick={save}>
          Save the list
        </button>
        {dirty && (
          <button
            type="button"
            onClick={() => {
              setDraft(base);
              setConflicts([]);
            }}
          >
            Undo changes
          </button>
        )}
        {!confirmDelete ? (
          <button type="button" class="danger" onClick={() => setConfirmDelete(true)}>
            Delete the list
          </button>
        ) : (
          <span class="confirm" role="group" aria-label="Confirm deleting the list">
            <span>Delete {draft.name}?</span>
            <button type="button" class="danger" onClick={del}>
              Delete
            </button>
            <button type="button" onClick={() => setConfirmDelete(false)}>
              Keep it
            </button>
          </span>
        )}
      </div>
    </div>
  );
}

function NewList(props: { state: AppState; announce: (m: string) => void }) {
  const [name, setName] = useState("");
  const [kind, setKind] = useState<number>(BlockListKind.Websites);
  const [entries, setEntries] = useState("");
  const [refusal, setRefusal] = useState<Reason>();
  const [problems, setProblems] = useState<string[]>([]);
  return (
    <form
      class="list-editor"
      onSubmit={(e) => {
        e.preventDefault();
        const typed = mergeEntries([], entries);
        const checkKind = kind === BlockListKind.Websites ? "websites" : kind === BlockListKind.DnsNames ? "dns" : null;
        (checkKind ? checkEntries(props.state.client, checkKind, typed) : Promise.resolve([]))
          .then((verdicts) => {
            const lines = problemLines(verdicts);
            setProblems(lines);
            if (lines.length) return;
            return props.state.client
              .call<BlockListData>("create_block_list_command", { name: name.trim(), kind, entries: typed })
              .then((list) => {
                props.state.replaceList(list);
                props.announce(`${list.name} created`);
                location.hash = `#/lists/${encodeURIComponent(list.id)}`;
              });
          })
          .catch((err) => setRefusal(reasonOf(err)));
      }}
    >
      <h2>New block list</h2>
      <div class="row">
        <div class="field">
          <label for="new-list-name">Name</label>
          <input id="new-list-name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        </div>
        <div class="field">
          <label for="new-list-kind">Kind</label>
          <select id="new-list-kind" value={String(kind)} onChange={(e) => setKind(Number((e.target as HTMLSelectElement).value))}>
            {Object.entries(KIND_NAMES).map(([k, n]) => (
              <option key={k} value={k}>
                {n}
              </option>
            ))}
          </select>
        </div>
      </div>
      <div class="field">
        <label for="new-list-entries">Entries, one per line</label>
        <textarea id="new-list-entries" rows={6} spellcheck={false} value={entries} onInput={(e) => setEntries((e.target as HTMLTextAreaElement).value)} />
        {problems.length > 0 && (
          <ul class="entry-problems" role="alert">
            {problems.map((p) => (
              <li key={p}>{p}</li>
            ))}
          </ul>
        )}
      </div>
      <Refusal reason={refusal} />
      <button type="submit" class="primary" disabled={name.trim() === ""}>
        Create the list
      </button>
    </form>
  );
}

export function BlockListsScreen(props: { state: AppState; id?: string; announce: (m: string) => void }) {
  const lists = useStore(props.state.lists);
  const selected = props.id && props.id !== "new" ? lists.value.find((l) => l.id === props.id) : undefined;
  // The open editor's unsaved changes, and those of a list deleted elsewhere while they were open.
  const unsaved = useRef<Unsaved | null>(null);
  const [lost, setLost] = useState<Unsaved | null>(null);
  useEffect(() => {
    const u = unsaved.current;
    if (u && lists.loaded && !lists.value.some((l) => l.id === u.id)) {
      setLost(u);
      unsaved.current = null;
    }
  }, [lists.value]);
  useEffect(() => {
    if (lost && props.id !== lost.id) setLost(null);
  }, [props.id]);
  // A list this page has not seen (made by another program since the last reading): read them again.
  useEffect(() => {
    if (props.id && props.id !== "new" && !selected && lists.loaded) void props.state.refreshLists();
  }, [props.id, lists.loaded]);
  return (
    <section aria-labelledby="lists-title" class="screen">
      <header class="screen-header">
        <h1 id="lists-title">Block lists</h1>
        <a class="button primary" href="#/lists/new">
          New list
        </a>
      </header>
      <Refusal reason={lists.error} />
      <div class="split">
        <nav aria-label="Block lists" class="list-index">
          {lists.loaded && lists.value.length === 0 && <p>No block lists yet.</p>}
          <ul>
            {lists.value.map((l) => (
              <li key={l.id}>
                <a href={`#/lists/${encodeURIComponent(l.id)}`} aria-current={selected?.id === l.id ? "page" : undefined}>
                  <span>
                    {l.name || "Untitled list"}
                    {isSample(l) && <span class="badge">Sample</span>}
                  </span>
                  <span class="hint">
                    {KIND_NAMES[l.kind] ?? `Kind ${l.kind}`} · {l.entries.length}
                  </span>
                </a>
              </li>
            ))}
          </ul>
        </nav>
        <div class="list-detail">
          {props.id === "new" && <NewList state={props.state} announce={props.announce} />}
          {lost && (
            <div class="note refusal" role="alert">
              <p>
                {lost.name} was deleted on another computer, so the changes not yet saved here were not kept.
                {lost.added.length > 0 && " The entries you had added:"}
              </p>
              {lost.added.length > 0 && <pre class="lost-entries">{lost.added.join("\n")}</pre>}
            </div>
          )}
          {selected && <ListEditor state={props.state} list={selected} announce={props.announce} onUnsaved={(u) => (unsaved.current = u)} />}
          {!selected && !lost && props.id !== "new" && lists.value.length > 0 && <p>Choose a list to see its entries.</p>}
        </div>
      </div>
    </section>
  );
}
