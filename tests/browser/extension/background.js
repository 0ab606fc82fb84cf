// Test code: the first steps of a browser add-on over native messaging. It connects to the host
// that `vantrel-nm-host --register` registered, waits for the host to say it reached the daemon,
// sends the add-on's first frame (sync), keeps the rules the daemon answers with, then asks for the
// decision on a URL of a blocked site and on one of a site nobody blocks. What happened is kept in
// `self.outcome`, which the test reads.

const BLOCKED_URL = "https://www.blocked.example/page";
const ALLOWED_URL = "https://allowed.example/";

const outcome = { connected: false, rules: null, decisions: {}, frames: 0, error: null, done: false };
self.outcome = outcome;

function start() {
  let port;
  try {
    port = chrome.runtime.connectNative("com.vantrel.bridge");
  } catch (e) {
    outcome.error = `connectNative threw: ${e}`;
    outcome.done = true;
    return;
  }
  let epoch = 0;
  let instanceId = 0;
  port.onDisconnect.addListener(() => {
    outcome.error = outcome.error ?? `disconnected: ${chrome.runtime.lastError?.message ?? "no reason"}`;
    outcome.done = true;
  });
  port.onMessage.addListener((frame) => {
    outcome.frames++;
    if (frame.type === "bridgeStatus") {
      if (frame.connected && !outcome.connected) {
        outcome.connected = true;
        port.postMessage({ msgType: "sync", browserKey: "chromium", knownEpoch: 0, knownInstanceId: 0 });
      }
      return;
    }
    if (frame.msgType === "syncAck" || frame.msgType === "rules") {
      epoch = frame.epoch;
      instanceId = frame.instanceId;
      if (frame.rules) outcome.rules = frame.rules;
      if (outcome.rules && Object.keys(outcome.decisions).length === 0) {
        outcome.decisions.pending = true;
        for (const [id, url] of [["blocked", BLOCKED_URL], ["allowed", ALLOWED_URL]])
          port.postMessage({ requestId: id, url, knownEpoch: epoch, knownInstanceId: instanceId });
      }
      return;
    }
    if (typeof frame.requestId === "string" && typeof frame.decision === "string") {
      outcome.decisions[frame.requestId] = frame.decision;
      if ("blocked" in outcome.decisions && "allowed" in outcome.decisions) {
        delete outcome.decisions.pending;
        outcome.done = true;
        port.disconnect();
      }
    }
  });
  // Ask the host at once whether it reached the daemon; it also says so by itself.
  port.postMessage({ type: "status" });
}

start();
