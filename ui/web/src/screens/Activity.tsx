// Activity: for any of the days the daemon keeps, the time at the computer, by hour, and the time
// per application, window and site; the time per day over the last weeks; the blocks of each day
// and each profile's time. The screen follows the daemon's live statistics watch; it reads them
// every 30 s only where this build has no watch.

import type { ComponentChildren } from "preact";
import { render } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { BarChart, type Bar } from "../components/BarChart";
import { Refusal } from "../components/common";
import {
  appRow,
  blockCount,
  blockMoment,
  computerSeconds,
  dayLabel,
  dayOf,
  datesEndingOn,
  hoursOf,
  keptDates,
  kindText,
  Ranking,
  todayOf,
  usageUnavailable,
  windowRow,
  type DayDetail,
  type UsageDay,
  type UsagePayload,
} from "../model/activity";
import { NO_DAEMON_SENTENCE, pageReason, reasonOf, type Reason } from "../model/errors";
import { formatDuration, plural } from "../model/format";
import { useStore, type AppState } from "../store";

// Only without the watch: how often the statistics are read.
export const USAGE_POLL_MS = 30000;
// Today's hours move with each change the watch sends; they are read again at most this often.
export const TODAY_DETAIL_EVERY_MS = 10000;
// How many days the chart of days shows: the daemon keeps 30.
export const CHART_DAYS = 30;
// Rows a table shows at first, and how many more each "show more" adds: a day may hold ten
// thousand windows, and a table of them all would take the screen a second to draw.
export const FIRST_ROWS = 10;
export const MORE_ROWS = 100;

// The starts and stops of the statistics watch go out one after another, so that a screen opened
// again at once never has its start overtaken by the stop of the screen before it.
let watchOrder: Promise<unknown> = Promise.resolve();
function inOrder<T>(f: () => Promise<T>): Promise<T> {
  const next = watchOrder.then(f, f);
  watchOrder = next.catch(() => undefined);
  return next;
}

// One of the screen's tables: a header of column names over one row of cells per item.
function UsageTable(props: {
  id: string;
  caption?: string;
  columns: string[];
  rows: { key: string | number; cells: ComponentChildren[] }[];
}) {
  return (
    <table class="usage" id={props.id}>
      {props.caption !== undefined && <caption>{props.caption}</caption>}
      <thead>
        <tr>
          {props.columns.map((c, i) => (
            <th key={i} scope="col">
              {c}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {props.rows.map((r) => (
          <tr key={r.key}>
            {r.cells.map((c, i) => (
              <td key={i}>{c}</td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function Times(props: { id: string; title: string; column: string; rows: Ranking; empty: string; noun: string }) {
  const [shown, setShown] = useState(FIRST_ROWS);
  const rows = props.rows.top(shown);
  const rest = props.rows.count - rows.length;
  return (
    <section aria-labelledby={props.id} class="card-section">
      <h2 id={props.id}>{props.title}</h2>
      {props.rows.count === 0 ? (
        <p class="hint">{props.empty}</p>
      ) : (
        <>
          <UsageTable
            id={props.id + "-table"}
            columns={["Name", props.column]}
            rows={rows.map((r, i) => ({
              key: i,
              cells: [
                <>
                  {r.label}
                  {r.detail && <span class="hint"> ({r.detail})</span>}
                </>,
                formatDuration(r.seconds),
              ],
            }))}
          />
          {rest > 0 && (
            <p>
              <button type="button" id={props.id + "-more"} onClick={() => setShown((n) => n + MORE_ROWS)}>
                Show {Math.min(rest, MORE_ROWS)} more
              </button>{" "}
              <span class="hint">
                {props.rows.count} {props.noun} in all, the {rows.length} with the most time shown.
              </span>
            </p>
          )}
        </>
      )}
    </section>
  );
}

const STATE_TEXT: Record<string, string> = { off: "Off", armed: "On, not blocking now", blocking: "Blocking" };

export function ActivityScreen(props: { state: AppState }) {
  const { client } = props.state;
  const [usage, setUsage] = useState<UsagePayload>();
  const [details, setDetails] = useState<Record<string, DayDetail>>({});
  const [failure, setFailure] = useState<Reason>();
  // How the screen hears of changes: the daemon's watch, or (a build without it) a read every 30 s.
  const [feed, setFeed] = useState<"starting" | "watch" | "poll">("starting");
  const [reads, setReads] = useState(0);
  const [chosen, setChosen] = useState<string>();
  const health = useStore(props.state.health);

  const latest = useRef<UsagePayload>();
  // Whether the detail of the chart's days has been read since the screen opened (or the daemon
  // came back); the day the user chose, for the detail's first read.
  const chartRead = useRef(false);
  const chosenDate = useRef<string>();
  const todayTimer = useRef<ReturnType<typeof setTimeout>>();
  const todayReadAt = useRef(0);

  const readDetail = (dates: string[]) =>
    client
      .call<{ days: DayDetail[] }>("get_desktop_usage_detail_command", { dates, includeSpans: false }, { trigger: "event" })
      .then((r) =>
        setDetails((m) => {
          const next = { ...m };
          for (const d of r.days) next[d.date] = d;
          return next;
        }),
      );

  const take = (u: UsagePayload) => {
    latest.current = u;
    setFailure(undefined);
    setUsage(u);
    if (!chartRead.current) {
      chartRead.current = true;
      todayReadAt.current = Date.now();
      // The day shown first and alone, so its hours come with the screen's first frames; then the
      // other days of the chart, for their time at the computer.
      const today = todayOf(u);
      const first = chosenDate.current ?? today;
      readDetail([first])
        .then(() => readDetail(datesEndingOn(today, CHART_DAYS).filter((d) => d !== first)))
        .catch(() => (chartRead.current = false));
      return;
    }
    if (todayTimer.current !== undefined) return;
    todayTimer.current = setTimeout(
      () => {
        todayTimer.current = undefined;
        todayReadAt.current = Date.now();
        readDetail([todayOf(latest.current)]).catch(() => undefined);
      },
      Math.max(0, todayReadAt.current + TODAY_DETAIL_EVERY_MS - Date.now()),
    );
  };

  // Before the first paint: the watch's first snapshot is what the screen waits for.
  useLayoutEffect(() => {
    let gone = false;
    let live = false;
    let timer: ReturnType<typeof setInterval> | undefined;
    const stop = () => void inOrder(() => client.call("stop_watch_desktop_usage_statistics_command", {}, { trigger: "foreground" })).catch(() => undefined);
    const read = () =>
      client.call<UsagePayload>("get_desktop_usage_statistics_command", {}, { trigger: "poll" }).then(
        (u) => gone || (setReads((n) => n + 1), take(u)),
        (e) => {
          if (gone) return;
          setFailure(reasonOf(e));
          // A failed read may be the daemon gone: the health check says which, at once.
          void props.state.checkHealth();
        },
      );
    const off = client.listen("desktop-usage-statistics-updated", (p) => gone || take(p as UsagePayload));
    off
      .then(() => inOrder(() => client.call("start_watch_desktop_usage_statistics_command", {}, { trigger: "foreground" })))
      .then(
        () => {
          if (gone) return stop();
          live = true;
          setFeed("watch");
        },
        () => {
          if (gone) return;
          setFeed("poll");
          void read();
          timer = setInterval(read, USAGE_POLL_MS);
        },
      );
    return () => {
      gone = true;
      clearInterval(timer);
      clearTimeout(todayTimer.current);
      void off.then((f) => f(), () => undefined);
      if (live) stop();
    };
  }, []);

  // Back from an absence: the watch connects again by itself and sends what is; the chart's detail
  // is read again with it. Without the watch, the statistics are read at once rather than at the
  // next round.
  const [wasDown, setWasDown] = useState(false);
  useEffect(() => {
    if (health.daemon === "down") setWasDown(true);
    else if (wasDown && health.daemon === "up") {
      setWasDown(false);
      chartRead.current = false;
      if (feed === "poll")
        client
          .call<UsagePayload>("get_desktop_usage_statistics_command", {}, { trigger: "poll" })
          .then((u) => (setReads((n) => n + 1), take(u)), (e) => setFailure(reasonOf(e)));
      else if (latest.current) take(latest.current);
    }
  }, [health.daemon]);

  const today = todayOf(usage);
  const date = chosen ?? today;
  chosenDate.current = chosen;
  // A day the chart's read did not cover (an older day of blocks) is read when it is chosen.
  useEffect(() => {
    if (usage && chartRead.current && !details[date]) readDetail([date]).catch(() => undefined);
  }, [date]);
  // While the daemon is away the screen says so in a sentence, not with the call's text.
  const shown = health.daemon === "down" ? (health.daemonReason ?? pageReason(NO_DAEMON_SENTENCE)) : failure;
  return (
    <ActivityView usage={usage} details={details} date={date} today={today} onChoose={setChosen} refusal={shown} feed={feed} reads={reads} />
  );
}

// What the screen draws of the statistics and the detail it has: no calls, no state of its own but
// the tables' "show more".
function ActivityView(props: {
  usage?: UsagePayload;
  details: Record<string, DayDetail>;
  date: string;
  today: string;
  onChoose: (date: string) => void;
  refusal?: Reason;
  feed: string;
  reads: number;
}) {
  const { usage, details, date, today, feed, reads, refusal: shown, onChoose: setChosen } = props;
  const days = useMemo(() => keptDates(usage, details, today), [usage, details, today]);
  const day = useMemo(() => (usage ? dayOf(usage, date, today) : undefined), [usage, date, today]);
  const apps = useMemo(() => new Ranking((day?.executableTimes ?? []).map((r) => appRow(r.executablePath, r.secondsTotal))), [day]);
  const windows = useMemo(() => new Ranking((day?.windowTimes ?? []).map((r) => windowRow(r.bucketKey, r.secondsTotal))), [day]);
  const sites = useMemo(() => new Ranking((day?.websiteTimes ?? []).map((r) => ({ label: r.siteKey, seconds: r.secondsTotal }))), [day]);
  const perDay: Bar[] = useMemo(
    () =>
      datesEndingOn(today, CHART_DAYS).map((d) => {
        const kept = usage ? dayOf(usage, d, today) : undefined;
        const seconds = computerSeconds(details[d], kept);
        const blocks = blockCount(kept);
        return {
          key: d,
          value: seconds,
          label: String(Number(d.slice(8))),
          title: `${dayLabel(d, today)}: ${formatDuration(seconds)} at the computer${blocks ? `, ${plural(blocks, "block")}` : ""}`,
        };
      }),
    [usage, details, today],
  );
  const perHour: Bar[] = hoursOf(details[date]).map((s, h) => ({
    key: String(h),
    value: s,
    label: h % 3 === 0 ? String(h) : "",
    title: `${String(h).padStart(2, "0")}:00 to ${String(h + 1).padStart(2, "0")}:00: ${formatDuration(s)}`,
  }));

  const unavailable = usage ? usageUnavailable(usage.probeStatus) : undefined;
  const label = dayLabel(date, today);
  const on = date === today ? "today" : label === "Yesterday" ? "yesterday" : `on ${label}`;
  const column = date === today ? "Today" : label;
  const profileDay = usage?.profileDays?.find((p) => p.date === date)?.profiles ?? [];
  const blocksOfDay = [...(day?.blockTotals ?? [])].sort((a, b) => b.count - a.count || (a.target < b.target ? -1 : 1));
  return (
    <section class="screen" aria-labelledby="activity-title" id="activity" data-feed={feed} data-reads={reads}>
      <h1 id="activity-title">Activity</h1>
      <Refusal reason={shown} id="activity-refusal" />
      {unavailable && <p role="note">{unavailable}</p>}
      {usage && (
        <>
          <p class="day-choice">
            <label for="activity-day">Day</label>{" "}
            <select id="activity-day" value={date} onChange={(e) => setChosen((e.target as HTMLSelectElement).value)}>
              {days.map((d) => (
                <option key={d} value={d}>
                  {dayLabel(d, today)}
                </option>
              ))}
            </select>
          </p>
          <p id="computer-time">
            Time at the computer {on}: <strong>{formatDuration(computerSeconds(details[date], day))}</strong>
          </p>
          <section aria-labelledby="days-title" class="card-section">
            <h2 id="days-title">Time per day</h2>
            <BarChart
              id="days-chart"
              label={`Time at the computer on each of the last ${CHART_DAYS} days`}
              bars={perDay}
              selected={date}
              onSelect={(d) => setChosen(d)}
            />
            <p class="hint">The last {CHART_DAYS} days, ending today; choose a day by its bar or above.</p>
          </section>
          <section aria-labelledby="hours-title" class="card-section">
            <h2 id="hours-title">By hour, {date === today ? "today" : label === "Yesterday" ? "yesterday" : label}</h2>
            <BarChart id="hours-chart" label={`Time at the computer in each hour ${on}`} bars={perHour} />
          </section>
          <Times key={"a" + date} id="apps-title" title="Applications" column={column} rows={apps} noun="applications" empty={`No application time counted ${on}.`} />
          <Times key={"w" + date} id="windows-title" title="Windows" column={column} rows={windows} noun="windows" empty={`No window time counted ${on}.`} />
          <Times
            key={"s" + date}
            id="sites-title"
            title="Websites"
            column={column}
            rows={sites}
            noun="websites"
            empty={`No website time counted ${on} (it is counted in browsers with the Vantrel add-on).`}
          />
          <section aria-labelledby="day-blocks-title" class="card-section">
            <h2 id="day-blocks-title">Blocks {on}</h2>
            {blocksOfDay.length === 0 ? (
              <p class="hint">Nothing was blocked {on}.</p>
            ) : (
              <UsageTable
                id="day-blocks"
                columns={["Blocked", "Kind", "Times"]}
                rows={blocksOfDay.map((b) => ({ key: b.kind + "|" + b.target, cells: [b.target, kindText(b.kind), b.count] }))}
              />
            )}
          </section>
          {(profileDay.length > 0 || (usage.profileTotals ?? []).length > 0) && (
            <section aria-labelledby="profile-time-title" class="card-section">
              <h2 id="profile-time-title">Profiles {on}</h2>
              {profileDay.length === 0 ? (
                <p class="hint">No profile was on {on}.</p>
              ) : (
                <UsageTable
                  id="profile-day"
                  columns={["Profile", "On", "Blocking", "Blocks"]}
                  rows={profileDay.map((p) => ({
                    key: p.profileId,
                    cells: [p.profileName, formatDuration(p.armedSeconds), formatDuration(p.blockingSeconds), p.blockCount],
                  }))}
                />
              )}
              {(usage.profileTotals ?? []).length > 0 && (
                <UsageTable
                  id="profile-totals"
                  caption="Every kept day together"
                  columns={["Profile", "Now", "On", "Blocking", "Blocks"]}
                  rows={usage.profileTotals!.map((p) => ({
                    key: p.profileId,
                    cells: [
                      p.profileName,
                      STATE_TEXT[p.currentState] ?? p.currentState,
                      formatDuration(p.armedSecondsTotal),
                      formatDuration(p.blockingSecondsTotal),
                      p.blockCountTotal,
                    ],
                  }))}
                />
              )}
            </section>
          )}
          <section aria-labelledby="blocks-title" class="card-section">
            <h2 id="blocks-title">Recent blocks</h2>
            {usage.recentBlocks.length === 0 ? (
              <p class="hint">Nothing was blocked lately.</p>
            ) : (
              <ul id="recent-blocks">
                {usage.recentBlocks.slice(0, 20).map((b, i) => (
                  <li key={`${b.unixMs}-${b.target}-${i}`}>
                    {b.target}{" "}
                    <span class="hint">
                      ({kindText(b.kind)}, <time dateTime={new Date(b.unixMs).toISOString()}>{blockMoment(b.unixMs)}</time>)
                    </span>
                  </li>
                ))}
              </ul>
            )}
          </section>
        </>
      )}
    </section>
  );
}

// The engine's first drawing of this screen costs it a tenth of a second more than any later one:
// the fonts of sizes only this screen uses are looked up (the charts' labels most: SVG text is set
// at its size times the chart's scale, a size nothing else on the page has), its tables, day picker
// and charts are styled and laid out for the first time, and its code runs for the first time,
// uncompiled. Drawn once ahead from a sample of the same kinds, out of sight and out of reach, after
// the window's first screen is shown, the user's first opening costs what a later one does. No
// calls: the sample is the page's own. Once a page.
let warmed = false;
export function warmActivityScreen(): Promise<void> {
  if (warmed) return Promise.resolve();
  warmed = true;
  const today = todayOf(undefined);
  const dates = datesEndingOn(today, CHART_DAYS).reverse();
  // Today with enough windows for its table's "show more", and for the engine to compile the code
  // that ranks them as a day of many windows has it compiled.
  const day = (date: string, i: number): UsageDay => ({
    date,
    windowTimes: [
      ...Array.from({ length: i === 0 ? 10000 : 2 }, (_, w) => ({ bucketKey: `reader|Chapter ${w}|x11:${w}`, secondsTotal: 60 + (w % 97) })),
      { bucketKey: "editor|Draft — notes · 2|x11:2", secondsTotal: 480 },
      { bucketKey: "x11:3", secondsTotal: 30 },
    ],
    executableTimes: [
      { executablePath: "/usr/bin/reader", secondsTotal: 1200 + i },
      { executablePath: "/usr/bin/editor", secondsTotal: 480 },
    ],
    websiteTimes: [{ siteKey: "news.example", secondsTotal: 300 }],
    blockTotals: [{ target: "video.example", kind: "website", count: 2 + i }],
  });
  const usage: UsagePayload = {
    windowTimes: [],
    executableTimes: [],
    websiteTimes: [],
    probeStatus: { capability: "unavailable", missingPermission: "no_gui_session" },
    recentBlocks: [{ unixMs: Date.now(), kind: "dns", target: "video.example", profileIds: ["p"] }],
    days: dates.map(day),
    profileDays: [{ date: today, profiles: [{ profileId: "p", profileName: "Focus", armedSeconds: 3600, blockingSeconds: 1800, blockCount: 3 }] }],
    profileTotals: [
      {
        profileId: "p",
        profileName: "Focus",
        currentState: "blocking",
        armedSecondsToday: 3600,
        blockingSecondsToday: 1800,
        armedSecondsTotal: 7200,
        blockingSecondsTotal: 3600,
        blockCountToday: 3,
        blockCountTotal: 9,
      },
    ],
  };
  const details: Record<string, DayDetail> = {};
  for (const [i, date] of dates.entries())
    details[date] = { date, screenHours: hoursOf(undefined).map((_, h) => (h > 8 && h < 18 ? 600 + 60 * i : 0)), appHours: [], siteHours: [] };
  // Drawn apart first and attached without its ids, which belong to the real screen alone.
  const host = document.createElement("div");
  host.setAttribute("aria-hidden", "true");
  host.inert = true;
  // As wide as the screen's own place, so that the charts' labels come out at the sizes they will.
  const main = document.querySelector("main");
  const pad = main ? getComputedStyle(main) : undefined;
  const width = main && pad ? main.clientWidth - parseFloat(pad.paddingLeft) - parseFloat(pad.paddingRight) : 960;
  host.style.cssText = `position:fixed;top:0;left:-100000px;width:${width}px;pointer-events:none`;
  render(<ActivityView usage={usage} details={details} date={today} today={today} onChoose={() => undefined} feed="watch" reads={0} />, host);
  for (const e of host.querySelectorAll("[id]")) e.removeAttribute("id");
  document.body.appendChild(host);
  void host.offsetHeight;
  // Kept for one frame of the window's own, which styles and lays out what was added.
  return new Promise((resolve) =>
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        render(null, host);
        host.remove();
        resolve();
      }),
    ),
  );
}
