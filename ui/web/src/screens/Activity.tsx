// Activity: today's time per application, window and site as the daemon counts it for usage
// limits, and the latest blocks.

import { useEffect, useState } from "preact/hooks";
import { Refusal } from "../components/common";
import { appRow, top, totalSeconds, usageUnavailable, windowRow, type Row, type UsagePayload } from "../model/activity";
import { NO_DAEMON_SENTENCE, pageReason, reasonOf, type Reason } from "../model/errors";
import { formatDuration } from "../model/format";
import { useStore, type AppState } from "../store";

function Times(props: { id: string; title: string; rows: Row[]; empty: string }) {
  return (
    <section aria-labelledby={props.id} class="card-section">
      <h2 id={props.id}>{props.title}</h2>
      {props.rows.length === 0 ? (
        <p class="hint">{props.empty}</p>
      ) : (
        <table class="usage">
          <thead>
            <tr>
              <th scope="col">Name</th>
              <th scope="col">Today</th>
            </tr>
          </thead>
          <tbody>
            {props.rows.map((r) => (
              <tr key={r.label + (r.detail ?? "")}>
                <td>
                  {r.label}
                  {r.detail && <span class="hint"> ({r.detail})</span>}
                </td>
                <td>{formatDuration(r.seconds)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

export function ActivityScreen(props: { state: AppState }) {
  const [usage, setUsage] = useState<UsagePayload>();
  const [failure, setFailure] = useState<Reason>();
  const health = useStore(props.state.health);
  useEffect(() => {
    const load = () =>
      props.state.client
        .call<UsagePayload>("get_desktop_usage_statistics_command", {}, { trigger: "poll" })
        .then(
          (u) => (setFailure(undefined), setUsage(u)),
          (e) => {
            setFailure(reasonOf(e));
            // A failed read may be the daemon gone: the health check says which, at once.
            void props.state.checkHealth();
          },
        );
    load();
    const timer = setInterval(load, 30000);
    return () => clearInterval(timer);
  }, []);
  // Back from an absence: read again at once rather than at the next round.
  const [wasDown, setWasDown] = useState(false);
  useEffect(() => {
    if (health.daemon === "down") setWasDown(true);
    else if (wasDown && health.daemon === "up") {
      setWasDown(false);
      props.state.client
        .call<UsagePayload>("get_desktop_usage_statistics_command", {}, { trigger: "poll" })
        .then((u) => (setFailure(undefined), setUsage(u)), (e) => setFailure(reasonOf(e)));
    }
  }, [health.daemon]);
  // While the daemon is away the screen says so in a sentence, not with the call's text.
  const shown = health.daemon === "down" ? (health.daemonReason ?? pageReason(NO_DAEMON_SENTENCE)) : failure;
  const unavailable = usage ? usageUnavailable(usage.probeStatus) : undefined;
  return (
    <section class="screen" aria-labelledby="activity-title">
      <h1 id="activity-title">Activity</h1>
      <Refusal reason={shown} id="activity-refusal" />
      {unavailable && <p role="note">{unavailable}</p>}
      {usage && (
        <>
          <p>
            Time at the computer today: <strong>{formatDuration(totalSeconds(usage.executableTimes))}</strong>
          </p>
          <Times
            id="apps-title"
            title="Applications"
            rows={top(usage.executableTimes.map((r) => appRow(r.executablePath, r.secondsTotal)), 10)}
            empty="No application time counted today."
          />
          <Times
            id="windows-title"
            title="Windows"
            rows={top(usage.windowTimes.map((r) => windowRow(r.bucketKey, r.secondsTotal)), 10)}
            empty="No window time counted today."
          />
          <Times
            id="sites-title"
            title="Websites"
            rows={top(usage.websiteTimes.map((r) => ({ label: r.siteKey, seconds: r.secondsTotal })), 10)}
            empty="No website time counted today (it is counted in browsers with the Vantrel add-on)."
          />
          <section aria-labelledby="blocks-title" class="card-section">
            <h2 id="blocks-title">Recent blocks</h2>
            {usage.recentBlocks.length === 0 ? (
              <p class="hint">Nothing was blocked lately.</p>
            ) : (
              <ul>
                {usage.recentBlocks.slice(0, 20).map((b) => (
                  <li key={`${b.unixMs}-${b.target}`}>
                    {b.target} <span class="hint">({b.kind}, {new Date(b.unixMs).toLocaleTimeString()})</span>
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
