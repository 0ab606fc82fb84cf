import { test } from "node:test";
import assert from "node:assert/strict";
import { commandIn, enforcementGaps, enforcementNotes, partsOf, sensingNotes, type Health } from "../../src/model/enforcement";
import { entriesFromFile, hostsToOffer } from "../../src/model/entries";
import { reasonOf } from "../../src/model/errors";
import { emptyRules, type ProfileData, type RulesData } from "../../src/model/types";

const caps = (helper: boolean, apps = true) => ({
  platform: "linux",
  appBlockingAvailable: apps,
  internetDnsBlockingAvailable: helper,
  tamperResistant: true,
  reason: helper ? null : "DNS names … are not enforced: the root helper (vantrel-privileged-server) is not answering (refused). Start it as root with `su -c 'env VANTREL_INSTALL_USER=al /b/vantrel-privileged-server'`.",
  browserEnforcementBlind: false,
  browserEnforcementBlindReason: null,
});
const addons = (connected: boolean) => ({ browsers: connected ? [{ family: "chrome", installId: "/usr/lib/chromium", addonConnected: true, stale: false }] : [] });
const profile = (rules: Partial<RulesData>): ProfileData => ({
  id: "p",
  name: "P",
  enabled: true,
  priority: 0,
  rules: { ...emptyRules(), ...rules },
  sync_device_ids: [],
  require_partner_approval: false,
  accountability_partner_user_ids: [],
});
const NO_DAEMON =
  "Failed to connect to vantrel-daemon over local IPC (/run/user/1/vantrel/daemon.sock): No such file or directory. Is the daemon running? Start it with `/b/vantrel-daemon-server` (or `make run` in the source tree). Override the socket with VANTREL_DAEMON_SOCK, or set GRPC_SERVER_ADDRESS to use legacy TCP.";

test("each part of the blocker says whether it works and how to start it", () => {
  // A daemon started by hand (no service manager runs it): how to start it, and nothing said of the
  // helper the page never heard of.
  const down: Health = { daemon: "down", daemonReason: reasonOf(NO_DAEMON) };
  assert.deepEqual(partsOf(down), [
    { key: "daemon", label: "Background service", ok: false, text: "Not running.", start: "/b/vantrel-daemon-server" },
    { key: "apps", label: "Applications", ok: false, text: "Not ended until the background service is back." },
  ]);
  assert.deepEqual(partsOf({ daemon: "unknown" }), []);
  const parts = partsOf({ daemon: "up", capabilities: caps(false), protection: addons(false) });
  assert.deepEqual(
    parts.map((p) => [p.key, p.ok]),
    [["daemon", true], ["helper", false], ["apps", true], ["addon", false]],
  );
  assert.equal(parts[1]!.start, "su -c 'env VANTREL_INSTALL_USER=al /b/vantrel-privileged-server'");
  // Without the capability commands in this build, only the service itself is known.
  assert.deepEqual(partsOf({ daemon: "up" }).map((p) => p.key), ["daemon"]);
  assert.equal(commandIn("no command here"), undefined);
});

test("with the daemon down, the parts say what the root helper still holds and that systemd restarts the service", () => {
  const cases: [Health, boolean | undefined, string | undefined][] = [
    // [health, the helper part's ok (undefined: no helper part), its text's start]
    [{ daemon: "down", managed: true, helper: "running", lockHeld: true }, true, "Still held by the root helper: a profile is locked"],
    [{ daemon: "down", managed: true, helper: "running", lockHeld: false }, false, "The root helper still runs, but with no profile locked"],
    [{ daemon: "down", managed: true, helper: "stopped", lockHeld: true }, false, "Not enforced: the root helper is not running either."],
    // No service manager to ask: what the daemon last said of the helper.
    [{ daemon: "down", helper: "unknown", lockHeld: true, capabilities: caps(true) }, true, "Still held"],
    [{ daemon: "down", helper: "unknown", lockHeld: true, capabilities: caps(false) }, false, "Not enforced"],
    [{ daemon: "down", helper: "unknown", lockHeld: true }, undefined, undefined],
  ];
  for (const [health, ok, text] of cases) {
    const parts = partsOf(health);
    const helper = parts.find((p) => p.key === "helper");
    assert.equal(helper?.ok, ok, JSON.stringify(health));
    if (text) assert.ok(helper!.text.startsWith(text), helper!.text);
    const daemon = parts[0]!;
    assert.equal(daemon.ok, false);
    if (health.managed) {
      assert.equal(daemon.text, "Not running. systemd starts it again by itself.");
      assert.equal(daemon.look, "systemctl --user status vantrel-daemon");
      assert.equal(daemon.start, undefined, "no path to start by hand");
    }
    assert.ok(!parts.some((p) => p.text.includes("nothing is blocked")), "the helper's part is not denied");
  }
});

test("an active profile says which of its rules are not enforced, and only those", () => {
  const cases: [Partial<RulesData>, Health, string[]][] = [
    [{ dns_blocked_domains: ["a.example"] }, { daemon: "up", capabilities: caps(false) }, ["Its DNS block is not enforced: the root helper is not running."]],
    [{ dns_blocked_domains: ["a.example"] }, { daemon: "up", capabilities: caps(true) }, []],
    [{ dns_block_list_ids: ["l"], internet_blocked: true }, { daemon: "up", capabilities: caps(false) }, ["Its DNS block is not enforced: the root helper is not running.", "Its internet block is not enforced: the root helper is not running."]],
    [{ blocked_services: ["video"] }, { daemon: "up", capabilities: caps(false) }, ["Its DNS block is not enforced: the root helper is not running."]],
    [{ blocked_apps: ["org.example.Chat.desktop"] }, { daemon: "up", capabilities: caps(false, false) }, ["Its applications are not ended: the app blocker is not running."]],
    [{ blocked_websites: ["news.example"] }, { daemon: "up", protection: addons(false) }, ["Its websites are not blocked: no browser add-on is connected."]],
    [{ blocked_websites: ["news.example"] }, { daemon: "up", protection: addons(true) }, []],
    // Unknown parts are not reported missing.
    [{ blocked_websites: ["news.example"], dns_blocked_domains: ["a.example"] }, { daemon: "unknown" }, []],
    [{ blocked_apps: ["x"] }, { daemon: "down" }, ["Its applications are not ended until the background service is back."]],
    // What the helper still holds is a note of its own (below), not a gap.
    [{ dns_blocked_domains: ["a.example"], blocked_websites: ["n.example"] }, { daemon: "down", helper: "running", lockHeld: true }, ["Its website rules are not brought up to date in browsers until the background service is back."]],
    [{ internet_blocked: true }, { daemon: "down", helper: "running", lockHeld: false }, ["Its DNS names and internet switch are let go 35 seconds after the background service stopped."]],
    [{ internet_blocked: true }, { daemon: "down", helper: "stopped", lockHeld: true }, ["Its DNS names and internet switch are not enforced: the root helper is not running."]],
  ];
  for (const [rules, health, want] of cases) assert.deepEqual(enforcementGaps(profile(rules), health), want, JSON.stringify(rules));
  const held: Health = { daemon: "down", helper: "running", lockHeld: true };
  assert.deepEqual(enforcementNotes(profile({ dns_blocked_domains: ["a.example"] }), held), ["Its DNS names and internet switch are still held by the root helper."]);
  assert.deepEqual(enforcementNotes(profile({ blocked_apps: ["x"] }), held), [], "nothing held for apps");
  assert.deepEqual(enforcementNotes(profile({ internet_blocked: true }), { ...held, lockHeld: false }), [], "let go: a gap");
  assert.deepEqual(enforcementNotes(profile({ internet_blocked: true }), { daemon: "up", capabilities: caps(true) }), []);
});

test("a root helper kept off its DNS port says so, and which program holds it, instead of holding the names", () => {
  const fault = "the DNS proxy cannot listen on 127.0.0.1:53: port 53 is held by pid 812 (dnsmasq)";
  const health: Health = { daemon: "up", capabilities: { ...caps(true), dnsProxyFault: fault } };
  const helper = partsOf(health).find((p) => p.key === "helper")!;
  assert.equal(helper.ok, false);
  assert.equal(
    helper.text,
    "Blocked names are not answered as not found: the DNS proxy cannot listen on 127.0.0.1:53: port 53 is held by pid 812 (dnsmasq). The root helper keeps trying and takes the port as soon as it is free.",
  );
  assert.equal(helper.start, undefined, "the helper runs: nothing to start");
  assert.deepEqual(enforcementGaps(profile({ dns_blocked_domains: ["a.example"], internet_blocked: true }), health), [`Its DNS block is not enforced: ${fault}.`]);
  // Once the helper holds its port again, the part is back to held.
  const back = partsOf({ daemon: "up", capabilities: { ...caps(true), dnsProxyFault: null } }).find((p) => p.key === "helper")!;
  assert.deepEqual([back.ok, back.text], [true, "Held by the root helper."]);
});

test("errors that only say the daemon is away are told apart from its refusals", () => {
  assert.equal(reasonOf(NO_DAEMON).noDaemon, true);
  assert.equal(reasonOf("Failed to connect to gRPC server at https://h:1: refused.").noDaemon, true);
  assert.equal(reasonOf("Service was not ready: x").noDaemon, true);
  const refusal = reasonOf(`gRPC error: status: 'The system is not in a state required for the operation's execution', self: "Profile is locked"`);
  assert.equal(refusal.noDaemon, false);
  assert.equal(refusal.message, "Profile is locked");
});

test("a file of names: one per line, or a hosts file, with comments and the machine's own names left out", () => {
  const hosts = "\uFEFF# a hosts file\r\n127.0.0.1 localhost\r\n::1 ip6-localhost ip6-loopback\r\n0.0.0.0 ads.example tracker.example # two\r\n\r\n0.0.0.0 0.0.0.0\r\nfe80::1%eth0 lan.example\r\n";
  assert.deepEqual(entriesFromFile(hosts), { entries: ["ads.example", "tracker.example", "lan.example"], skipped: 0 });
  assert.deepEqual(entriesFromFile("news.example\n  video.example  \n# x\nnot two words\n10.0.0.1\n"), {
    entries: ["news.example", "video.example"],
    skipped: 2,
  });
});

test("plain hosts are offered for DNS once, unless already there", () => {
  const verdicts = [
    { entry: "News.example", problem: null, host: "news.example" },
    { entry: "news.example/sports", problem: null, host: null },
    { entry: "https://news.example/", problem: null, host: "news.example" },
    { entry: "video.example", problem: null, host: "video.example" },
    { entry: "bad name", problem: "has a space in it", host: null },
  ];
  assert.deepEqual(hostsToOffer(verdicts, []), ["news.example", "video.example"]);
  assert.deepEqual(hostsToOffer(verdicts, ["Video.Example."]), ["news.example"]);
  assert.deepEqual(hostsToOffer(null, []), []);
});

test("sensing notes: the rows not sensed now, lasting ones marked, the location settings where the service refuses", () => {
  const row = (kind: string, status: string, durable = false, cause = "CONDITION_SENSING_CAUSE_UNSPECIFIED") => ({
    kind,
    status,
    reason: status.endsWith("_SENSED") ? "" : `${kind} cannot be told`,
    durable,
    cause,
  });
  assert.deepEqual(sensingNotes(undefined), []);
  assert.deepEqual(
    sensingNotes([
      row("GEOFENCE", "CONDITION_SENSING_STATUS_SENSED"),
      row("ON_NETWORK", "CONDITION_SENSING_STATUS_SENSED_WHILE_OPEN"),
      row("LIMIT_REACHED", "CONDITION_SENSING_STATUS_SENSED"),
      row("IN_TIME_WINDOW", "CONDITION_SENSING_STATUS_UNREADABLE"),
    ]),
    [],
  );
  const notes = sensingNotes([
    row("GEOFENCE", "CONDITION_SENSING_STATUS_UNREADABLE", false, "CONDITION_SENSING_CAUSE_LOCATION_OS_REFUSED"),
    row("ON_NETWORK", "CONDITION_SENSING_STATUS_UNSENSABLE"),
    row("PRODUCTIVE_TIME_REACHED", "CONDITION_SENSING_STATUS_UNREADABLE"),
  ]);
  assert.deepEqual(
    notes.map((n) => [n.kind, n.lasting, n.openLocationSettings]),
    [
      ["GEOFENCE", false, true],
      ["ON_NETWORK", false, false],
      ["PRODUCTIVE_TIME_REACHED", false, false],
    ],
  );
  assert.equal(notes[0].text, "GEOFENCE cannot be told");
  // No Wi-Fi hardware: lasting, and no settings can mend it; other causes offer no settings either.
  const lasting = sensingNotes([row("GEOFENCE", "CONDITION_SENSING_STATUS_UNREADABLE", true)]);
  assert.deepEqual(lasting.map((n) => [n.label, n.lasting, n.openLocationSettings]), [["Places", true, false]]);
  for (const cause of ["CONDITION_SENSING_CAUSE_LOCATION_AGENT_UNREACHABLE", "CONDITION_SENSING_CAUSE_LOCATION_AWAITING_FIRST_FIX"])
    assert.equal(sensingNotes([row("GEOFENCE", "CONDITION_SENSING_STATUS_UNREADABLE", false, cause)])[0].openLocationSettings, false);
});
