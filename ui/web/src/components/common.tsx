// Small pieces every screen uses. Every user text is rendered as text: nothing here sets HTML.

import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { Reason } from "../model/errors";

export function useNow(intervalMs = 1000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), intervalMs);
    return () => clearInterval(t);
  }, [intervalMs]);
  return now;
}

export function offsetMinutes(): number {
  return -new Date().getTimezoneOffset();
}

export function minuteOfDay(nowMs: number): number {
  const d = new Date(nowMs);
  return d.getHours() * 60 + d.getMinutes();
}

export function Switch(props: {
  checked: boolean;
  label: string;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  id?: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      id={props.id}
      class="switch"
      aria-checked={props.checked ? "true" : "false"}
      aria-label={props.label}
      disabled={props.disabled}
      onClick={() => props.onChange(!props.checked)}
    >
      <span class="switch-track" aria-hidden="true">
        <span class="switch-thumb" />
      </span>
      <span class="switch-text" aria-hidden="true">
        {props.checked ? "On" : "Off"}
      </span>
    </button>
  );
}

export function Refusal(props: { reason: Reason | undefined; id?: string }) {
  if (!props.reason) return null;
  return (
    <div class={props.reason.unavailable ? "note unavailable" : "note refusal"} role="alert" id={props.id}>
      <p>{props.reason.message}</p>
      {props.reason.detail !== props.reason.message && (
        <details>
          <summary>Details</summary>
          <code>{props.reason.detail}</code>
        </details>
      )}
    </div>
  );
}

export function Dialog(props: { title: string; onClose: () => void; children: ComponentChildren; id?: string }) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal();
    const onCancel = (e: Event) => {
      e.preventDefault();
      props.onClose();
    };
    d?.addEventListener("cancel", onCancel);
    return () => d?.removeEventListener("cancel", onCancel);
  }, []);
  return (
    <dialog ref={ref} class="dialog" aria-labelledby="dialog-title" id={props.id}>
      <header class="dialog-header">
        <h2 id="dialog-title">{props.title}</h2>
        <button type="button" class="ghost" onClick={props.onClose} aria-label="Close">
          ×
        </button>
      </header>
      <div class="dialog-body">{props.children}</div>
    </dialog>
  );
}

// A list of texts edited one per line.
export function LinesField(props: {
  id: string;
  label: string;
  hint?: string;
  value: string[];
  onChange: (v: string[]) => void;
  placeholder?: string;
  rows?: number;
  // What is wrong with the entries, one line each; shown under the field and tied to it.
  problems?: string[];
  children?: ComponentChildren;
}) {
  const [text, setText] = useState(props.value.join("\n"));
  const problems = props.problems ?? [];
  const described = [props.hint ? `${props.id}-hint` : "", problems.length ? `${props.id}-problems` : ""].filter(Boolean).join(" ");
  useEffect(() => {
    if (splitLines(text).join("\n") !== props.value.join("\n")) setText(props.value.join("\n"));
  }, [props.value.join("\n")]);
  return (
    <div class="field">
      <label for={props.id}>{props.label}</label>
      {props.hint && (
        <p class="hint" id={`${props.id}-hint`}>
          {props.hint}
        </p>
      )}
      <textarea
        id={props.id}
        rows={props.rows ?? 4}
        value={text}
        placeholder={props.placeholder}
        aria-describedby={described || undefined}
        aria-invalid={problems.length ? "true" : undefined}
        spellcheck={false}
        onInput={(e) => {
          const v = (e.target as HTMLTextAreaElement).value;
          setText(v);
          props.onChange(splitLines(v));
        }}
      />
      {problems.length > 0 && (
        <ul class="entry-problems" id={`${props.id}-problems`}>
          {problems.map((p) => (
            <li key={p}>{p}</li>
          ))}
        </ul>
      )}
      {props.children}
    </div>
  );
}

export function splitLines(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== "");
}

export function Check(props: { id: string; label: string; checked: boolean; onChange: (v: boolean) => void; hint?: string }) {
  return (
    <div class="check">
      <input
        type="checkbox"
        id={props.id}
        checked={props.checked}
        aria-describedby={props.hint ? `${props.id}-hint` : undefined}
        onChange={(e) => props.onChange((e.target as HTMLInputElement).checked)}
      />
      <label for={props.id}>{props.label}</label>
      {props.hint && (
        <p class="hint" id={`${props.id}-hint`}>
          {props.hint}
        </p>
      )}
    </div>
  );
}

export function NumberField(props: {
  id: string;
  label: string;
  value: number;
  onChange: (v: number) => void;
  min?: number;
  max?: number;
  unit?: string;
  // Report only the finished value (on leaving the field or Enter), not every keystroke: for a
  // value that is sent away at once.
  commit?: boolean;
}) {
  // The text as typed: an emptied field stays empty while the user types a new number, instead of
  // jumping to the smallest value under the cursor. Leaving it empty shows the value again.
  const [text, setText] = useState(String(props.value));
  useEffect(() => {
    if (text.trim() === "" || Number(text) !== props.value) setText(String(props.value));
  }, [props.value]);
  const report = (raw: string) => {
    if (raw.trim() === "") return;
    const n = Number(raw);
    if (Number.isFinite(n)) props.onChange(Math.max(props.min ?? 0, Math.floor(n)));
  };
  return (
    <div class="field inline">
      <label for={props.id}>{props.label}</label>
      <input
        type="number"
        id={props.id}
        inputMode="numeric"
        min={props.min ?? 0}
        max={props.max}
        value={text}
        onInput={(e) => {
          const v = (e.target as HTMLInputElement).value;
          setText(v);
          if (!props.commit) report(v);
        }}
        onChange={props.commit ? (e) => report((e.target as HTMLInputElement).value) : undefined}
        onBlur={() => {
          if (text.trim() === "" || !Number.isFinite(Number(text))) setText(String(props.value));
        }}
      />
      {props.unit && <span class="unit">{props.unit}</span>}
    </div>
  );
}
