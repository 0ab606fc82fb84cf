// A list that renders only the rows in view, so ten thousand entries scroll as smoothly as ten.
// Rows have one fixed height; the list is a listbox the keyboard walks with the arrow keys.

import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";

export function visibleRange(scrollTop: number, viewport: number, rowHeight: number, count: number, overscan = 8) {
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan);
  const last = Math.min(count, Math.ceil((scrollTop + viewport) / rowHeight) + overscan);
  return { first, last };
}

export function VirtualList(props: {
  count: number;
  rowHeight: number;
  height: number;
  label: string;
  id: string;
  row: (index: number, active: boolean) => ComponentChildren;
  onKey?: (index: number, key: string) => void;
  onActive?: (index: number) => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [active, setActiveState] = useState(0);
  const setActive = (i: number) => {
    setActiveState(i);
    props.onActive?.(i);
  };
  const { first, last } = visibleRange(scrollTop, props.height, props.rowHeight, props.count);
  useEffect(() => {
    if (active >= props.count) setActive(Math.max(0, props.count - 1));
  }, [props.count]);
  const reveal = (i: number) => {
    const el = ref.current;
    if (!el) return;
    const top = i * props.rowHeight;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + props.rowHeight > el.scrollTop + el.clientHeight) el.scrollTop = top + props.rowHeight - el.clientHeight;
  };
  const rows: ComponentChildren[] = [];
  for (let i = first; i < last; i++)
    rows.push(
      <div
        key={i}
        role="option"
        id={`${props.id}-row-${i}`}
        aria-selected={i === active ? "true" : "false"}
        aria-posinset={i + 1}
        aria-setsize={props.count}
        class={i === active ? "vrow active" : "vrow"}
        style={{ top: `${i * props.rowHeight}px`, height: `${props.rowHeight}px` }}
        onClick={() => setActive(i)}
      >
        {props.row(i, i === active)}
      </div>,
    );
  return (
    <div
      ref={ref}
      class="vlist"
      role="listbox"
      tabIndex={0}
      id={props.id}
      aria-label={props.label}
      aria-activedescendant={props.count ? `${props.id}-row-${active}` : undefined}
      style={{ height: `${props.height}px` }}
      onScroll={(e) => setScrollTop((e.target as HTMLDivElement).scrollTop)}
      onKeyDown={(e) => {
        let next = active;
        if (e.key === "ArrowDown") next = Math.min(props.count - 1, active + 1);
        else if (e.key === "ArrowUp") next = Math.max(0, active - 1);
        else if (e.key === "Home") next = 0;
        else if (e.key === "End") next = props.count - 1;
        else if (e.key === "PageDown") next = Math.min(props.count - 1, active + Math.floor(props.height / props.rowHeight));
        else if (e.key === "PageUp") next = Math.max(0, active - Math.floor(props.height / props.rowHeight));
        else {
          props.onKey?.(active, e.key);
          return;
        }
        e.preventDefault();
        setActive(next);
        reveal(next);
      }}
    >
      <div class="vlist-inner" style={{ height: `${props.count * props.rowHeight}px` }}>
        {rows}
      </div>
    </div>
  );
}
