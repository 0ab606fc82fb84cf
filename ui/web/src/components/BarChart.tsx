// A bar chart drawn as SVG in the page: one bar per value, a label under some of them, the value of
// each in its tooltip. Bars the user may pick (a day) answer a click; the keyboard's way to the same
// choice is the control beside the chart.

export interface Bar {
  key: string;
  value: number;
  // Under the bar; empty for none.
  label: string;
  // The tooltip: what the bar stands for, with its value in words.
  title: string;
}

const SLOT = 24;
const PLOT = 120;
const AXIS = 18;

export function BarChart(props: {
  id: string;
  label: string;
  bars: Bar[];
  selected?: string;
  onSelect?: (key: string) => void;
}) {
  const max = Math.max(1, ...props.bars.map((b) => b.value));
  const width = props.bars.length * SLOT;
  return (
    <svg
      id={props.id}
      class="bar-chart"
      role="img"
      aria-label={props.label}
      viewBox={`0 0 ${width} ${PLOT + AXIS}`}
    >
      <line class="axis" x1="0" y1={PLOT + 0.5} x2={width} y2={PLOT + 0.5} />
      {props.bars.map((b, i) => {
        const h = b.value > 0 ? Math.max(2, Math.round((b.value / max) * (PLOT - 4))) : 0;
        const x = i * SLOT;
        return (
          <g
            key={b.key}
            data-key={b.key}
            data-value={b.value}
            class={b.key === props.selected ? "bar selected" : "bar"}
            onClick={props.onSelect ? () => props.onSelect!(b.key) : undefined}
          >
            <title>{b.title}</title>
            {/* The whole slot answers a click, so an empty day can be picked too. */}
            <rect class="slot" x={x} y="0" width={SLOT} height={PLOT} />
            {h > 0 && <rect class="fill" x={x + 3} y={PLOT - h} width={SLOT - 6} height={h} />}
            {b.label && (
              <text x={x + SLOT / 2} y={PLOT + AXIS - 4} text-anchor="middle">
                {b.label}
              </text>
            )}
          </g>
        );
      })}
    </svg>
  );
}
