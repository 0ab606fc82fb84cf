import { test } from "node:test";
import assert from "node:assert/strict";
import { appRow, browserState, minutesLeft, top, usageUnavailable, windowRow } from "../../src/model/activity";

test("windows are named by their title, applications by their program", () => {
  assert.deepEqual(windowRow("firefox|News | Example|0x1e00003", 60), { label: "News | Example", detail: "firefox", seconds: 60 });
  assert.deepEqual(windowRow("xterm||0x2", 5), { label: "xterm", seconds: 5 });
  // The display server's window names never show.
  assert.deepEqual(windowRow("||x11:80000e", 5), { label: "A window without a title", seconds: 5 });
  assert.deepEqual(windowRow("x11:80000e", 5), { label: "A window without a title", seconds: 5 });
  assert.deepEqual(windowRow("|Notes|x11:80000e", 5), { label: "Notes", seconds: 5 });
  assert.deepEqual(appRow("/usr/lib/firefox/firefox", 9), { label: "firefox", seconds: 9 });
});

test("the largest first, ties by name, nothing of zero seconds", () => {
  const rows = [
    { label: "b", seconds: 10 },
    { label: "a", seconds: 10 },
    { label: "c", seconds: 30 },
    { label: "z", seconds: 0 },
  ];
  assert.deepEqual(top(rows, 2).map((r) => r.label), ["c", "a"]);
  assert.deepEqual(top(rows, 10).map((r) => r.label), ["c", "a", "b"]);
});

test("what is said when usage cannot be seen, and of each browser", () => {
  assert.equal(usageUnavailable({ capability: "full", missingPermission: null }), undefined);
  assert.match(usageUnavailable({ capability: "unavailable", missingPermission: null })!, /no graphical session/);
  assert.equal(usageUnavailable(null), undefined);
  const base = { family: "chrome", installId: "", addonConnected: true, incognitoAccessKnown: false, incognitoAccessAllowed: false, stale: false, focused: false };
  assert.equal(browserState(base), "Protected");
  assert.equal(browserState({ ...base, addonConnected: false }), "Add-on not connected");
  assert.equal(browserState({ ...base, stale: true }), "Add-on connected, not heard from lately");
  assert.equal(browserState({ ...base, incognitoAccessKnown: true }), "Protected, except in private windows");
  assert.equal(minutesLeft(61000), "2 min");
  assert.equal(minutesLeft(1), "1 min");
});
