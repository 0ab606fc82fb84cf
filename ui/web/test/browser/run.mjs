// Browser tests: Debian's Chromium, driven by playwright-core, shows the built page against a
// fake bridge that answers like the real commands. Exits 77 (skipped) without Chromium or the
// built page.
//
//   node test/browser/run.mjs [--dist DIR] [--shots DIR]

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { dirname, extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
import { build } from "esbuild";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "../..");
const args = process.argv.slice(2);
const opt = (name, fallback) => (args.includes(name) ? resolve(args[args.indexOf(name) + 1]) : fallback);
const dist = opt("--dist", join(root, "dist"));
const shots = opt("--shots", join(root, "screenshots"));
const executable = process.env.VANTREL_CHROMIUM ?? "/usr/bin/chromium";

if (!existsSync(executable)) {
  console.log(`SKIP: ${executable} is not installed (scripts/setup-deps installs chromium and chromium-driver)`);
  process.exit(77);
}
if (!existsSync(join(dist, "index.html"))) {
  console.log(`SKIP: the page is not built in ${dist} (node build.mjs)`);
  process.exit(77);
}

const { chromium } = await import("playwright-core");
const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
const fake = (
  await build({ entryPoints: [join(here, "fake-bridge.ts")], bundle: true, write: false, format: "iife", target: "chrome100" })
).outputFiles[0].text;

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
let server;
let origin;
let browser;

before(async () => {
  mkdirSync(shots, { recursive: true });
  server = createServer((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    let file = join(dist, path);
    if (!file.startsWith(dist) || !existsSync(file) || path === "/") file = join(dist, "index.html");
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({ executablePath: executable, args: ["--no-sandbox", "--headless=new"] });
});

after(async () => {
  await browser?.close();
  server?.close();
});

const T0 = Date.UTC(2026, 2, 2, 9, 30); // Monday 09:30 UTC

const passwordProfile = {
  id: "p-work",
  name: "Deep work",
  enabled: true,
  priority: 0,
  rules: { ...emptyRulesJs(), blocked_websites: ["news.example", "video.example"] },
  sync_device_ids: [],
  require_partner_approval: false,
  accountability_partner_user_ids: [],
  activation_condition:
    '{"and":{"expressions":[{"condition":{"config":{"days":[1,2,3,4,5],"type":"day_of_week"},"type":"day_of_week"}},{"condition":{"config":{"endTime":"17:00","startTime":"09:00","type":"time_window"},"type":"in_time_window"}}]}}',
  lock: { type: "password", password: "correct horse" },
};

function emptyRulesJs() {
  return {
    dns_remapping: {}, blocked_apps: [], blocked_websites: [], locked_files: [], internet_blocked: false,
    website_block_list_ids: [], app_block_list_ids: [], dns_blocked_domains: [], dns_block_list_ids: [],
    search_engine_url_safe: false, block_adult_content: false, productive_websites: [],
    productive_website_block_list_ids: [], blocked_services: [], service_block_list_ids: [],
    blocked_websites_exceptions: [], app_whitelist_mode: false, blocked_app_origins: [], blocked_app_icons: [],
    productive_apps: [], website_icons: [],
  };
}

function codeProfile() {
  return {
    ...passwordProfile,
    id: "p-code",
    name: "Evenings",
    activation_condition: undefined,
    lock: {
      type: "code",
      code: {
        unlock_code: { length: 8, group_size: 4, group_delay_seconds: 30 },
        breaks: { enabled: true, break_code: { length: 4, group_size: 4, group_delay_seconds: 0 }, break_seconds: 600, cooldown_seconds: 0 },
        emergency: { count: 2, emergency_seconds: 300, restock_generation: 0, spent_ids: ["x"] },
      },
    },
  };
}

function holdProfile() {
  return { ...passwordProfile, id: "p-hold", name: "Hold on", activation_condition: undefined, lock: { type: "hold", hold: { hold_seconds: 10, relock_seconds: 60, off_hold_seconds: 45 } } };
}

async function open(setup = {}, { path = "/", viewport = { width: 1200, height: 800 }, clock = true } = {}) {
  const context = await browser.newContext({ viewport, timezoneId: "UTC", locale: "en-GB" });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  if (clock) await page.clock.install({ time: T0 });
  await page.addInitScript(`window.__fakeSetup = ${JSON.stringify(setup)};
    window.__csp = []; document.addEventListener("securitypolicyviolation", (e) => window.__csp.push(e.violatedDirective));`);
  await page.addInitScript(fake);
  await page.goto(origin + path);
  await ready(page);
  return { page, context, errors };
}

// Waits until a field shows `want`. The page's policy forbids evaluating strings, which
// the browser driver's own polling falls back to, so this polls from here instead.
async function untilValue(locator, want, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  let value;
  while ((value = await locator.inputValue()) !== want) {
    if (Date.now() > end) throw new Error(`the field shows "${value}", not "${want}"`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

function ready(page) {
  return page.locator('body[data-ready="true"]').waitFor({ state: "attached" });
}

async function axe(page, name) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(() =>
    window.axe.run(document, { resultTypes: ["violations"] }).then((r) =>
      r.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`),
    ),
  );
  assert.deepEqual(result, [], `${name}: serious accessibility violations`);
}

async function shot(page, name) {
  await page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
}

test("every screen renders with no serious accessibility violation and nothing the policy refuses", async () => {
  const list = { id: "l1", name: "Distractions", kind: 1, entries: ["a.example", "b.example"] };
  const { page, context, errors } = await open({ profiles: [passwordProfile, codeProfile(), holdProfile()], lists: [list] });
  await page.getByRole("heading", { name: "Profiles" }).waitFor();
  await page.getByText("Deep work").waitFor();
  await page.getByText("Active now").first().waitFor();
  await axe(page, "profiles");
  await shot(page, "profiles");

  await page.getByRole("switch", { name: /Deep work/ }).click();
  await page.getByRole("dialog").waitFor();
  await page.getByLabel("Password", { exact: true }).waitFor();
  await axe(page, "switch-off");
  await shot(page, "switch-off-password");
  await page.keyboard.press("Escape");

  await page.goto(origin + "/#/profiles/new");
  await page.getByRole("heading", { name: "New profile" }).waitFor();
  await axe(page, "editor");
  await shot(page, "editor-new");

  await page.goto(origin + "/#/profiles/p-work");
  await page.getByLabel("Name", { exact: true }).waitFor();
  assert.equal(await page.getByLabel("Name", { exact: true }).inputValue(), "Deep work");
  assert.equal(await page.getByRole("checkbox", { name: "Saturday" }).isChecked(), false);
  assert.equal(await page.getByLabel("From").inputValue(), "09:00");
  await shot(page, "editor-existing");

  await page.goto(origin + "/#/lists/l1");
  await page.getByRole("listbox", { name: /Entries of Distractions/ }).waitFor();
  await axe(page, "block lists");
  await shot(page, "block-lists");

  await page.goto(origin + "/#/settings");
  await page.getByRole("switch", { name: "Tell me when an application is blocked" }).waitFor();
  await axe(page, "settings");
  await shot(page, "settings");

  await page.goto(origin + "/#/activity");
  await page.getByRole("heading", { name: "Applications" }).waitFor();
  await page.getByText("News <b>today</b>").waitFor(); // a title is text, never markup
  assert.equal(await page.getByRole("cell", { name: "25 min" }).count(), 2);
  await axe(page, "activity");
  await shot(page, "activity");

  await page.goto(origin + "/#/protection");
  await page.getByRole("heading", { name: "Browsers" }).waitFor();
  await page.getByText("No browser add-on has connected yet.").waitFor();
  await page.getByText("Blocking applications:").waitFor();
  await axe(page, "protection");
  await shot(page, "protection");

  assert.deepEqual(await page.evaluate(() => window.__csp), []);
  assert.deepEqual(errors, []);
  await context.close();
});

test("the application menu's Uninstall Vantrel… asks on the Protection screen, and removes only when told yes", async () => {
  const { page, context, errors } = await open();
  const asked = [];
  let answer = false;
  page.on("dialog", (d) => (asked.push(d.message()), answer ? d.accept() : d.dismiss()));
  const removals = () => page.evaluate(() => window.__fake.calls.filter((c) => c.name === "uninstall_vantrel_from_this_mac_command").length);
  await page.evaluate(() => window.__fake.emit("mac-uninstall-requested", null));
  await page.getByRole("heading", { name: "Installation" }).waitFor();
  assert.equal(new URL(page.url()).hash, "#/protection");
  while (asked.length < 1) await new Promise((r) => setTimeout(r, 20));
  assert.equal(await removals(), 0, "declined: nothing is removed");
  answer = true;
  await page.evaluate(() => window.__fake.emit("mac-uninstall-requested", null));
  await page.getByText("Vantrel was removed from this computer.", { exact: false }).waitFor();
  assert.deepEqual(asked, ["Remove Vantrel and everything it keeps from this computer?", "Remove Vantrel and everything it keeps from this computer?"]);
  assert.equal(await removals(), 1);
  // Nothing is left to install or remove: the screen offers neither.
  for (const id of ["#install-guarded", "#remove-guarded", "#uninstall-vantrel"]) assert.equal(await page.locator(id).count(), 0, id);
  await page.getByText("Not installed: nothing blocks until the blocker is installed.").waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test("the guarded protection is removed back to the standard one from the Protection screen, and refused while locked", async () => {
  const { page, context, errors } = await open({ profiles: [passwordProfile], guarded: true });
  page.on("dialog", (d) => d.accept());
  await page.goto(origin + "/#/protection");
  await page.getByText(/^Guarded:/).waitFor();
  await page.getByRole("button", { name: "Remove the guarded protection" }).click();
  await page.getByRole("alert").filter({ hasText: "while a profile is locked" }).waitFor();
  await page.evaluate(() => window.__fake.profiles.splice(0, 1));
  await page.getByRole("button", { name: "Remove the guarded protection" }).click();
  await page.getByText("The guarded protection is removed: the blocker runs as your own service again.").waitFor();
  await page.getByText(/^Standard:/).waitFor();
  await page.getByRole("button", { name: "Install the guarded protection" }).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test("the Protection screen follows the daemon: guarded once installed, an outage as it begins, nothing stale once removed", async () => {
  const { page, context, errors } = await open({}, { path: "/#/protection" });
  const row = (label) => page.locator("li", { hasText: label });
  await row("Hard to switch off: no").waitFor();
  await row("Watching browsers: works").waitFor();
  await page.locator("#install-guarded").click();
  // The health check reads the daemon every second: the row follows within 2 s.
  await page.clock.runFor(2000);
  await row("Hard to switch off: yes: the blocker is guarded").waitFor({ timeout: 1000 });
  await page.locator("#tier", { hasText: "Guarded" }).waitFor({ timeout: 1000 });
  await page.evaluate(() => window.__fake.setBlind("Website blocking is active but the desktop focus feed has been unavailable for 95s"));
  await page.clock.runFor(2000);
  await row("Watching browsers: Website blocking is active but").waitFor({ timeout: 1000 });
  await page.evaluate(() => window.__fake.setBlind(null));
  await page.clock.runFor(2000);
  await row("Watching browsers: works").waitFor({ timeout: 1000 });
  page.once("dialog", (d) => d.accept());
  await page.locator("#uninstall-vantrel").click();
  await page.locator("#tier", { hasText: "Not installed" }).waitFor();
  await page.clock.runFor(2000);
  assert.equal(await row("Hard to switch off").count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test("the Account screen says a sync went through within 2 s of it, without being opened again", async () => {
  const { page, context, errors } = await open({ account: true }, { path: "/#/account" });
  await page.locator("#last-synced", { hasText: "Not synced since Vantrel started." }).waitFor();
  await page.evaluate(() => window.__fake.syncedAt(Date.now()));
  await page.clock.runFor(2000);
  await page.locator("#last-synced", { hasText: "Last synced" }).waitFor({ timeout: 1000 });
  assert.deepEqual(errors, []);
  await context.close();
});

test("the Protection screen tells which conditions cannot be sensed, marks a lasting one and opens the location settings where the location service refuses", async () => {
  const { page, context, errors } = await open({
    sensing: [
      { kind: "GEOFENCE", status: "CONDITION_SENSING_STATUS_UNREADABLE", reason: "The location service isn't letting Vantrel look.", durable: false, cause: "CONDITION_SENSING_CAUSE_LOCATION_OS_REFUSED" },
      { kind: "ON_NETWORK", status: "CONDITION_SENSING_STATUS_SENSED", reason: "", durable: false, cause: "CONDITION_SENSING_CAUSE_UNSPECIFIED" },
      { kind: "LIMIT_REACHED", status: "CONDITION_SENSING_STATUS_UNREADABLE", reason: "No window can be seen.", durable: true, cause: "CONDITION_SENSING_CAUSE_UNSPECIFIED" },
    ],
  });
  await page.goto(origin + "/#/protection");
  const notes = page.locator("#sensing li");
  await notes.first().waitFor();
  assert.deepEqual(await notes.evaluateAll((items) => items.map((li) => li.getAttribute("data-kind"))), ["GEOFENCE", "LIMIT_REACHED"]);
  await page.locator('#sensing li[data-kind="LIMIT_REACHED"]').getByText("This will not change on this computer.").waitFor();
  assert.equal(await page.locator('#sensing li[data-kind="LIMIT_REACHED"] button').count(), 0);
  await page.getByRole("button", { name: "Open location settings" }).click();
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === "open_location_settings_command"));
  await axe(page, "protection-sensing");
  assert.deepEqual(errors, []);
  await context.close();
});

test("a password lock: a wrong password is refused and shown, the right one switches the profile off", async () => {
  const { page, context } = await open();
  await page.getByRole("link", { name: "New profile" }).click();
  await page.getByLabel("Name", { exact: true }).fill("Focus");
  await page.getByLabel("Websites", { exact: true }).fill("news.example\nvideo.example");
  await page.getByRole("radio", { name: /Password/ }).check();
  await page.getByLabel("Password", { exact: true }).fill("s3cret");
  await page.getByLabel("Password again").fill("s3cret");
  await page.getByRole("button", { name: "Create profile" }).click();
  await page.getByRole("heading", { name: "Profiles" }).waitFor();
  const created = await page.evaluate(() => window.__fake.calls.find((c) => c.name === "create_profile_command").args.data);
  assert.equal(created.name, "Focus");
  assert.deepEqual(created.rules.blocked_websites, ["news.example", "video.example"]);
  assert.deepEqual(created.lock, { type: "password", password: "s3cret" });
  assert.equal(created.activation_condition, undefined);

  const sw = page.getByRole("switch", { name: /Focus/ });
  await sw.click();
  await page.getByText("Active now").waitFor();
  assert.equal(await sw.getAttribute("aria-checked"), "true");

  await sw.click();
  await page.getByLabel("Password", { exact: true }).fill("wrong");
  await page.getByRole("button", { name: "Switch off" }).click();
  await page.getByRole("alert").filter({ hasText: "Password does not match" }).waitFor();
  assert.equal(await page.getByLabel("Password", { exact: true }).inputValue(), "");
  await shot(page, "switch-off-refused");

  await page.getByLabel("Password", { exact: true }).fill("s3cret");
  await page.getByRole("button", { name: "Switch off" }).click();
  await page.getByRole("dialog").waitFor({ state: "detached" });
  await page.getByText("Focus is switched off").waitFor();
  assert.equal(await sw.getAttribute("aria-checked"), "false");
  assert.equal(await page.locator("body").innerText().then((t) => t.includes("s3cret")), false);
  await context.close();
});

test("the code is typed group by group with its wait, and a wrong group is refused", async () => {
  const { page, context } = await open({ profiles: [codeProfile()] });
  await page.getByRole("switch", { name: /Evenings/ }).click();
  const group = page.locator(".challenge.code");
  await group.waitFor();
  const first = await group.innerText();
  assert.equal(first.length, 4);
  await page.getByLabel("Group 1").fill("zzzz");
  await page.getByRole("button", { name: "Submit group" }).click();
  await page.getByText("That group does not match").waitFor();
  await page.getByLabel("Group 1").fill(first.split("").join(" "));
  await page.getByRole("button", { name: "Submit group" }).click();
  await page.getByText(/The next group appears in 0:(29|30)/).waitFor();
  await shot(page, "code-waiting");
  await page.clock.runFor(31000);
  await page.getByLabel("Group 2").waitFor();
  await page.getByLabel("Group 2").fill(await group.innerText());
  await page.getByRole("button", { name: "Submit group" }).click();
  await page.getByText("Evenings is switched off").waitFor();
  await context.close();
});

test("holding: letting go early starts over, the full hold switches the profile off", async () => {
  const { page, context } = await open({ profiles: [holdProfile()] });
  await page.getByRole("switch", { name: /Hold on/ }).click();
  const button = page.getByRole("button", { name: "Hold to switch off" });
  await button.waitFor();
  // The page's clock stands still from here: a hold is measured by it alone, however slowly this
  // machine delivers the key and pointer events between the steps.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await button.focus();
  await page.keyboard.down(" ");
  await page.clock.runFor(20000);
  await page.keyboard.up(" ");
  await page.getByText("Let go after 20 s. Hold for the full 45 s.").waitFor();
  const box = await button.boundingBox();
  await page.mouse.move(box.x + 5, box.y + 5);
  await page.mouse.down();
  await page.clock.runFor(30000);
  const progress = Number(await page.getByRole("progressbar").getAttribute("aria-valuenow"));
  assert.ok(progress >= 60 && progress < 75, `progress ${progress}`);
  await page.clock.runFor(16000);
  await page.clock.resume();
  await page.getByText("Hold on is switched off").waitFor();
  await page.mouse.up();
  const unlock = await page.evaluate(() => window.__fake.calls.find((c) => c.name === "unlock_profile_command").args);
  assert.equal(unlock.unlockData.variant, "hold");
  assert.ok(Number(unlock.unlockData.value) >= 45);
  await context.close();
});

test("an emergency break is taken once per request and shows what remains", async () => {
  const { page, context } = await open({ profiles: [codeProfile()] });
  await page.getByRole("switch", { name: /Evenings/ }).click();
  await page.getByRole("tab", { name: "Emergency break" }).click();
  await page.getByText("1 of 2 emergency breaks left").waitFor();
  await page.getByRole("button", { name: "Take an emergency break" }).click();
  await page.getByText(/Emergency break until 09:35; no emergency breaks left/).waitFor();
  await context.close();
});

test("the Activity screen: 30 kept days charted, a past day chosen, blocks with their dates, and the live watch in place of polling", async () => {
  const { page, context, errors } = await open({ usage: { days: 30 } }, { path: "/#/activity" });
  await page.getByRole("heading", { name: "Time per day" }).waitFor();
  assert.equal(await page.locator("#days-chart g.bar").count(), 30);
  assert.equal(await page.locator("#hours-chart g.bar").count(), 24);
  // Today counts the screen's hours: 8 hours of 225 s.
  await page.locator("#computer-time", { hasText: "Time at the computer today: 30 min" }).waitFor();
  // Every kept day can be chosen.
  assert.equal(await page.locator("#activity-day option").count(), 30);
  await axe(page, "activity with kept days");
  await shot(page, "activity-days");

  // Four days back: its windows, its hours and its blocks, counted.
  const fourBack = new Date(Date.UTC(2026, 2, 2) - 4 * 86400000).toISOString().slice(0, 10);
  await page.locator("#activity-day").selectOption(fourBack);
  await page.getByRole("cell", { name: "Reading on day 4" }).waitFor();
  assert.equal(await page.getByRole("cell", { name: "Reading on day 0" }).count(), 0);
  await page.locator("#computer-time", { hasText: /Time at the computer on Thu, 26 Feb 2026: 2 h 58 min/ }).waitFor();
  assert.equal(await page.locator("#hours-chart g.bar[data-value='1335']").count(), 8);
  assert.equal(await page.locator("#day-blocks tbody tr").count(), 1);
  assert.equal(await page.locator("#day-blocks tbody td").last().textContent(), "4");
  assert.equal(await page.locator("#profile-day tbody td").last().textContent(), "4");
  // A bar of the chart picks its day too.
  await page.locator(`#days-chart g.bar[data-key="${new Date(Date.UTC(2026, 2, 1)).toISOString().slice(0, 10)}"]`).click();
  await page.getByRole("cell", { name: "Reading on day 1" }).waitFor();
  // A recent block shows its date beside its time.
  assert.match(await page.locator("#recent-blocks li").first().textContent(), /1 Mar 2026/);
  await shot(page, "activity-past-day");

  // Two minutes on: the statistics are never read; the watch's pushes move the screen.
  await page.clock.runFor(120000);
  const reads = () => page.evaluate(() => window.__fake.calls.filter((c) => c.name === "get_desktop_usage_statistics_command").length);
  assert.equal(await reads(), 0);
  assert.equal(await page.locator("#activity").getAttribute("data-feed"), "watch");
  await page.evaluate(() => {
    const u = structuredClone(window.__fake.usage);
    u.recentBlocks.unshift({ unixMs: Date.now(), kind: "app", target: "steam", profileIds: [], bundleId: null });
    window.__fake.emit("desktop-usage-statistics-updated", u);
  });
  await page.locator("#recent-blocks li", { hasText: "steam" }).waitFor();
  assert.equal(await reads(), 0);
  // Leaving the screen stops the watch.
  await page.goto(origin + "/#/profiles");
  await page.getByRole("heading", { name: "Profiles" }).first().waitFor();
  assert.ok(await page.evaluate(() => window.__fake.calls.some((c) => c.name === "stop_watch_desktop_usage_statistics_command")));
  assert.deepEqual(errors, []);
  await context.close();
});

test("the Activity screen of a build without the watch reads every 30 s, and shows today from the applications", async () => {
  const { page, context, errors } = await open({}, { path: "/#/activity" });
  await page.getByRole("heading", { name: "Applications" }).waitFor();
  assert.equal(await page.locator("#activity").getAttribute("data-feed"), "poll");
  await page.locator("#computer-time", { hasText: "Time at the computer today: 40 min" }).waitFor();
  const reads = () => page.evaluate(() => window.__fake.calls.filter((c) => c.name === "get_desktop_usage_statistics_command").length);
  const before = await reads();
  await page.clock.runFor(31000);
  assert.equal(await reads(), before + 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test("a block list of 10,000 entries renders only what is in view and walks with the keyboard", async () => {
  const entries = Array.from({ length: 10000 }, (_, i) => `site-${i}.example`);
  const held = { ...passwordProfile, rules: { ...passwordProfile.rules, website_block_list_ids: ["big"] } };
  const { page, context } = await open({ profiles: [held], lists: [{ id: "big", name: "Big", kind: 1, entries }] }, { path: "/#/lists/big" });
  const list = page.getByRole("listbox", { name: /Entries of Big/ });
  await list.waitFor();
  assert.ok((await page.locator(".vrow").count()) < 40);
  await list.focus();
  await page.keyboard.press("End");
  await page.getByText("site-9999.example", { exact: true }).waitFor();
  assert.equal(await list.getAttribute("aria-activedescendant"), "entries-row-9999");
  await page.keyboard.press("Delete");
  await page.getByText("9999 entries").waitFor();
  await page.getByRole("button", { name: "Remove site-9998.example" }).waitFor();
  await page.getByRole("button", { name: "Save the list" }).click();
  await page.getByRole("alert").filter({ hasText: "entries can be added to it but not removed" }).waitFor();
  await page.getByRole("button", { name: "Undo changes" }).click();
  await page.getByLabel("Add entries").fill("new-1.example\nsite-1.example\nnew-2.example");
  await page.getByRole("button", { name: "Add to the list" }).click();
  await page.getByText("10002 entries").waitFor();
  await page.getByRole("button", { name: "Save the list" }).click();
  await page.getByText("Big saved with 10002 entries").waitFor();
  await context.close();
});

test("an unsaved entry of a list another computer deletes is named, not dropped without a word", async () => {
  const { page, context } = await open({ lists: [{ id: "gone", name: "Shopping", kind: 1, entries: ["shop.example"] }] }, { path: "/#/lists/gone" });
  await page.getByRole("listbox", { name: /Entries of Shopping/ }).waitFor();
  await page.getByLabel("Add entries").fill("unsaved.example");
  await page.getByRole("button", { name: "Add to the list" }).click();
  await page.getByText("2 entries").waitFor();
  await page.evaluate(() => {
    window.__fake.lists.splice(0, 1);
    window.__fake.emit("profile-catalog-changed", { reason: "cloud_sync" });
  });
  const alert = page.getByRole("alert").filter({ hasText: "Shopping was deleted on another computer" });
  await alert.waitFor();
  await alert.getByText("unsaved.example").waitFor();
  await shot(page, "list-deleted-elsewhere");
  await context.close();
});

test("user text is shown as text, never as markup", async () => {
  const evil = { ...passwordProfile, name: '<img src=x onerror="window.__owned=1">' };
  const { page, context } = await open({ profiles: [evil] });
  await page.getByText('<img src=x onerror="window.__owned=1">').waitFor();
  assert.equal(await page.locator("main img").count(), 0);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  await context.close();
});

test("calls carry a trace id; the page's span export carries none", async () => {
  const { page, context } = await open({ profiles: [passwordProfile] });
  await page.getByText("Deep work").waitFor();
  const calls = await page.evaluate(() => window.__fake.calls);
  const listing = calls.find((c) => c.name === "list_profiles_command");
  assert.match(listing.args.vnTraceId, /^[0-9a-f]{16}$/);
  assert.equal(listing.args.vnTraceQuiet, undefined);
  const watch = calls.find((c) => c.name === "start_watch_activation_command");
  assert.equal(watch.args.vnTraceQuiet, true);
  const span = calls.find((c) => c.name === "export_ui_span_command" && c.args.command === "list_profiles_command");
  assert.equal(span.args.traceId, listing.args.vnTraceId);
  assert.equal(span.args.vnTraceId, undefined);
  assert.equal(span.args.ok, true);
  await context.close();
});

test("at 200% zoom the page reflows without sideways scrolling", async () => {
  const { page, context } = await open({ profiles: [passwordProfile] }, { viewport: { width: 600, height: 400 } });
  for (const path of ["/#/profiles", "/#/profiles/p-work", "/#/lists", "/#/settings"]) {
    await page.goto(origin + path);
    await ready(page);
    const wide = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(wide <= 1, `${path} scrolls sideways by ${wide}px`);
  }
  await shot(page, "settings-zoomed");
  await context.close();
});

test("a command without a body in this build says so instead of failing", async () => {
  const { page, context } = await open({ missing: ["get_notification_preferences_command", "list_profiles_command"] });
  await page.getByText("This part of Vantrel is not available in this version.").first().waitFor();
  await page.goto(origin + "/#/settings");
  await page.getByRole("heading", { name: "Notifications" }).waitFor();
  await page.getByText("This part of Vantrel is not available in this version.").first().waitFor();
  await context.close();
});

test("edits of a locked profile that the daemon refuses show its reason, and nothing is lost", async () => {
  const { page, context } = await open({ profiles: [passwordProfile] }, { path: "/#/profiles/p-work" });
  await page.getByLabel("Name", { exact: true }).waitFor();
  await page.getByRole("radio", { name: /No lock/ }).check();
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByRole("alert").filter({ hasText: "Locked profile: edits must refine" }).waitFor();
  assert.equal(await page.getByLabel("Name", { exact: true }).inputValue(), "Deep work");
  await page.getByRole("button", { name: "Delete profile" }).click();
  await page.getByRole("group", { name: "Confirm deleting the profile" }).getByRole("button", { name: "Delete" }).click();
  await page.getByRole("alert").filter({ hasText: "Profile is locked" }).waitFor();
  await shot(page, "editor-refused");
  const update = await page.evaluate(() => window.__fake.calls.find((c) => c.name === "update_profile_command").args.data);
  assert.equal(update.lock.type, "none");
  await context.close();
});

test("settings: stricter is taken at once, looser is refused while a profile is locked", async () => {
  const { page, context } = await open({ profiles: [passwordProfile] }, { path: "/#/settings" });
  const strict = page.getByRole("switch", { name: "Close browsers that cannot be protected" });
  await strict.click();
  await page.locator('[aria-label="Close browsers that cannot be protected"][aria-checked="true"]').waitFor();
  await strict.click();
  await page.getByRole("alert").filter({ hasText: "at least as strict" }).waitFor();
  assert.equal(await strict.getAttribute("aria-checked"), "true");
  const seconds = page.getByLabel("Time to turn a disabled add-on back on");
  await seconds.fill("120");
  await seconds.press("Enter");
  await seconds.blur();
  // Saved: the refusal of the earlier change goes away.
  await page.getByRole("alert").filter({ hasText: "at least as strict" }).waitFor({ state: "detached" });
  const sets = await page.evaluate(() => window.__fake.calls.filter((c) => c.name === "set_block_strictness_preferences_command").map((c) => c.args.extensionReenableSeconds));
  assert.deepEqual(sets, [60, 60, 120], "the number is sent once, when it is finished");
  await context.close();
});

const dnsProfile = { ...passwordProfile, id: "p-dns", name: "Names", activation_condition: undefined, rules: { ...emptyRulesJs(), dns_blocked_domains: ["video.example"] } };

test("the profiles screen tells what of the blocker works, and a warning goes once the part is back", async () => {
  const { page, context } = await open({ profiles: [dnsProfile], helper: false });
  const protection = page.locator("#protection");
  await protection.getByText("Not enforced: the root helper is not running.").waitFor();
  assert.equal(
    await protection.locator("code.command").innerText(),
    "su -c 'env VANTREL_INSTALL_USER=user /opt/vantrel/bin/vantrel-privileged-server'",
  );
  await page.getByText("Its DNS block is not enforced: the root helper is not running.").waitFor();
  await page.getByText("Active now, but not fully enforced").waitFor();
  await axe(page, "profiles with a missing part");
  await shot(page, "profiles-helper-missing");
  await page.evaluate(() => window.__fake.setHelper(true));
  await page.clock.runFor(5500);
  await page.getByText("Its DNS block is not enforced").waitFor({ state: "detached" });
  await protection.getByText("Held by the root helper.").waitFor();
  const polls = await page.evaluate(() => window.__fake.calls.filter((c) => c.name === "get_daemon_capabilities_command"));
  assert.ok(polls.every((c) => c.args.vnTraceQuiet === true), "polls are traced quietly");
  await context.close();
});

test("with the daemon away the page says so once, and its errors go when it answers again", async () => {
  const { page, context } = await open({ profiles: [dnsProfile] });
  await page.getByText("Active now").waitFor();
  await page.evaluate(() => window.__fake.setDaemon(false));
  await page.evaluate(() => window.__fake.breakWatch("p-dns", "status: 'The service is currently unavailable', self: \"Socket closed\""));
  await page.getByRole("switch", { name: /Names/ }).click();
  await page.getByRole("dialog").waitFor();
  await page.keyboard.press("Escape");
  await page.clock.runFor(5500);
  const protection = page.locator("#protection");
  await protection.getByText("Not running.").waitFor();
  assert.equal(await protection.locator("code.command").innerText(), "/opt/vantrel/bin/vantrel-daemon-server");
  // The profile is locked: the helper the daemon last heard from still holds its names, which is
  // told as information, not as a fault of the profile.
  await page.locator(".held-notes").getByText("Its DNS names and internet switch are still held by the root helper.").waitFor();
  assert.equal(await page.locator(".gaps").count(), 0);
  assert.ok(!(await page.locator("main").innerText()).includes("but not fully enforced"));
  await shot(page, "profiles-daemon-away");
  const text = await page.locator("main").innerText();
  for (const foreign of ["LaunchAgent", "macOS", "Windows", "gRPC error"]) assert.ok(!text.includes(foreign), foreign);

  await page.evaluate(() => window.__fake.setDaemon(true));
  await page.clock.runFor(5500);
  await protection.getByText("Running.").waitFor();
  await page.getByText("still held by the root helper").waitFor({ state: "detached" });
  assert.ok(!(await page.locator("main").innerText()).includes("not coming through"));
  // The watch is asked for again.
  const watches = await page.evaluate(() => window.__fake.calls.filter((c) => c.name === "start_watch_activation_command").length);
  assert.ok(watches >= 2, `${watches} watch requests`);
  await context.close();
});

test("with the daemon down under systemd, the page says what the root helper still holds and how to look at the service", async () => {
  const unlocked = { ...dnsProfile, id: "p-free", name: "Free", lock: { type: "none" }, rules: { ...emptyRulesJs(), internet_blocked: true } };
  for (const [profiles, helperText, gap] of [
    [[dnsProfile], "Still held by the root helper: a profile is locked", "Its DNS names and internet switch are still held by the root helper."],
    [[unlocked], "The root helper still runs, but with no profile locked", "Its DNS names and internet switch are let go 35 seconds after the background service stopped."],
  ]) {
    const { page, context } = await open({ profiles, managed: true });
    await page.getByText("Active now").waitFor();
    await page.evaluate(() => window.__fake.setDaemon(false));
    await page.clock.runFor(2500);
    const protection = page.locator("#protection");
    await protection.getByText("Not running. systemd starts it again by itself.").waitFor();
    assert.equal(await protection.locator("code.command").innerText(), "systemctl --user status vantrel-daemon");
    await protection.getByText(helperText).waitFor();
    await page.getByText(gap).waitFor();
    const text = await page.locator("main").innerText();
    for (const wrong of ["nothing is blocked", "Nothing of it is enforced", "vantrel-daemon-server"]) assert.ok(!text.includes(wrong), wrong);
    await axe(page, "profiles with the daemon down");
    if (profiles[0] === dnsProfile) await shot(page, "profiles-daemon-down-helper-holds");
    await context.close();
  }
});

test("a root helper restart shows while it lasts, and that it is back", async () => {
  const { page, context } = await open({ profiles: [dnsProfile], managed: true });
  const protection = page.locator("#protection");
  await protection.getByText("Held by the root helper.").waitFor();
  const polls = () => page.evaluate(() => window.__fake.calls.filter((c) => c.name === "get_daemon_capabilities_command").length);
  // A restart of 1.2 s is seen while it lasts, whenever in the poll's period it begins.
  await page.clock.runFor(300);
  await page.evaluate(() => window.__fake.setHelper(false));
  await page.clock.runFor(1200);
  await protection.getByText("The root helper stopped just now: DNS names go unanswered until it is back.").waitFor();
  // While it is away the page asks twice as often, so its end shows at once.
  const before = await polls();
  await page.clock.runFor(1100);
  await protection.getByText("The root helper stopped").waitFor();
  assert.ok((await polls()) - before >= 2, "polled faster while the helper is away");
  await page.evaluate(() => window.__fake.setHelper(true));
  await page.clock.runFor(600);
  await protection.getByText("Held by the root helper.").waitFor();
  const back = page.locator("#helper-back");
  await back.waitFor();
  assert.match(await back.innerText(), /^The root helper is back after \d+\.\d s: DNS names and the internet switch are held again\.$/);
  await page.clock.runFor(16000);
  await back.waitFor({ state: "detached" });
  await context.close();
});

test("the editor says what is wrong with an entry before saving, and offers a plain site to the DNS names", async () => {
  const { page, context } = await open({}, { path: "/#/profiles/new" });
  await page.getByLabel("Name", { exact: true }).fill("Checked");
  await page.getByLabel("Websites", { exact: true }).fill("http://exa mple.com/ path\nnews.example\nnews.example/sports");
  await page.getByLabel("DNS names", { exact: true }).fill("not a name!!");
  await page.getByText("“http://exa mple.com/ path” has a space in it").waitFor();
  await page.getByText("“not a name!!” has a space in it").waitFor();
  await page.getByText("no add-on is connected, so these entries block nothing now").waitFor();
  await shot(page, "editor-entry-checks");
  await page.getByRole("button", { name: "Create profile" }).click();
  await page.getByRole("alert").filter({ hasText: "Some entries would block nothing" }).waitFor();
  assert.equal(await page.evaluate(() => window.__fake.calls.some((c) => c.name === "create_profile_command")), false);

  await page.getByLabel("Websites", { exact: true }).fill("news.example\nnews.example/sports");
  await page.getByLabel("DNS names", { exact: true }).fill("");
  await page.getByRole("button", { name: "Also block news.example by DNS name" }).click();
  // The field shows the added name once the page has rendered it.
  await untilValue(page.locator("#dns-names"), "news.example");
  await page.getByRole("button", { name: /by DNS name/ }).waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Create profile" }).click();
  await page.getByRole("heading", { name: "Profiles" }).waitFor();
  const created = await page.evaluate(() => window.__fake.calls.find((c) => c.name === "create_profile_command").args.data);
  assert.deepEqual(created.rules.blocked_websites, ["news.example", "news.example/sports"]);
  assert.deepEqual(created.rules.dns_blocked_domains, ["news.example"]);
  await context.close();
});

test("the editor's network condition: the current network is captured, a known one can be picked instead", async () => {
  const { page, context } = await open({}, { path: "/#/profiles/new" });
  await page.getByLabel("Name", { exact: true }).fill("At the office");
  await page.getByLabel("Websites", { exact: true }).fill("news.example");
  await page.getByRole("button", { name: "Use the current network" }).click();
  await page.getByLabel("Network name").fill("Office");
  await page.getByText("while on Office").waitFor();
  await shot(page, "editor-network");
  await page.getByRole("button", { name: "Pick a known network" }).click();
  await page.getByLabel("Known networks").selectOption({ label: "Library" });
  await page.getByText("while on Library").waitFor();
  await page.getByRole("button", { name: "Create profile" }).click();
  await page.getByRole("heading", { name: "Profiles" }).waitFor();
  const created = await page.evaluate(() => window.__fake.calls.find((c) => c.name === "create_profile_command").args.data);
  const tree = JSON.parse(created.activation_condition);
  assert.deepEqual(tree, {
    condition: { type: "on_network", config: { type: "on_network", nickname: "Library", bssidHashes: ["b1".repeat(32)] } },
  });
  await context.close();
});

test("the editor's place condition: a circle on where this computer is, checked, sealed and shown again", async () => {
  const { page, context } = await open({}, { path: "/#/profiles/new" });
  await page.getByLabel("Name", { exact: true }).fill("At home");
  await page.getByLabel("Websites", { exact: true }).fill("news.example");
  // Typed coordinates out of range are refused before anything is sealed.
  await page.getByLabel("Latitude").fill("90.5");
  await page.getByLabel("Longitude").fill("13.4");
  await page.getByRole("button", { name: "Set the place" }).click();
  await page.getByText("The latitude must be between -90 and 90.").waitFor();
  await page.getByRole("button", { name: "Use where this computer is" }).click();
  await untilValue(page.locator("#place-latitude"), "52.520008");
  await page.getByLabel("Place name").fill("Home");
  await page.getByLabel("Radius (m)").fill("150");
  await page.getByRole("button", { name: "Set the place" }).click();
  await page.getByText("while at the chosen place").waitFor();
  await page.getByText("Blocks only while this computer is at Home (within 150 m of 52.520008, 13.404954).").waitFor();
  await shot(page, "editor-place");
  await page.getByRole("button", { name: "Create profile" }).click();
  await page.getByRole("heading", { name: "Profiles" }).waitFor();
  const calls = await page.evaluate(() => window.__fake.calls);
  const sealed = calls.find((c) => c.name === "seal_geofence_command").args;
  assert.deepEqual(JSON.parse(sealed.plaintext), { n: "Home", lat: 52.520008, lng: 13.404954, r: 150 });
  const tree = JSON.parse(calls.find((c) => c.name === "create_profile_command").args.data.activation_condition);
  assert.equal(tree.condition.type, "geofence");
  assert.equal(tree.condition.config.geofenceId, sealed.geofenceId);
  assert.equal(tree.condition.config.whereUnsensable, "keep_blocking");
  assert.ok(!JSON.stringify(tree).includes("52.52"), "the profile keeps the place only sealed");
  await context.close();
});

test("a sample list says so, and a hosts file is imported into a list and saved", async () => {
  const sample = { id: "builtin-dns-gambling", name: "Gambling sites", kind: 3, entries: ["bet.example"] };
  const { page, context } = await open({ lists: [sample] }, { path: "/#/lists/builtin-dns-gambling" });
  await page.locator("#sample-note").getByText("A sample list").waitFor();
  await page.getByLabel("Import a file").setInputFiles({
    name: "hosts",
    mimeType: "text/plain",
    buffer: Buffer.from("# blocked\n127.0.0.1 localhost\n0.0.0.0 ads.example tracker.example\n0.0.0.0 bet.example\nnot a hosts line\n"),
  });
  await page.getByText("2 names added from hosts, 1 already in the list, 1 line skipped. Save the list to keep them.").waitFor();
  await axe(page, "block list import");
  await shot(page, "block-list-imported");
  await page.getByRole("button", { name: "Save the list" }).click();
  await page.getByText("Gambling sites saved with 3 entries").waitFor();
  const update = await page.evaluate(() => window.__fake.calls.find((c) => c.name === "update_block_list_command").args.data);
  assert.deepEqual(update.entries, ["bet.example", "ads.example", "tracker.example"]);
  await context.close();
});

test("a number field emptied with the keyboard takes the new number typed, not its smallest value first", async () => {
  const { page, context } = await open({}, { path: "/#/profiles/new" });
  await page.getByLabel("Name", { exact: true }).fill("Typed");
  await page.getByRole("radio", { name: /Random text/ }).check();
  const length = page.getByLabel("Length of the text");
  await length.click();
  await page.keyboard.press("End");
  for (let i = 0; i < 4; i++) await page.keyboard.press("Backspace");
  assert.equal(await length.inputValue(), "");
  await page.keyboard.type("12");
  await untilValue(page.locator("#random-length"), "12");
  await page.getByRole("button", { name: "Create profile" }).click();
  // It blocks nothing: the editor says so and asks before saving.
  await page.locator("#blocks-nothing").getByText("This profile blocks nothing yet", { exact: false }).waitFor();
  assert.equal(await page.evaluate(() => window.__fake.calls.some((c) => c.name === "create_profile_command")), false);
  await page.getByRole("button", { name: "Save it anyway" }).click();
  await page.getByRole("heading", { name: "Profiles" }).waitFor();
  const created = await page.evaluate(() => window.__fake.calls.find((c) => c.name === "create_profile_command").args.data);
  assert.equal(created.lock.random_text_length, 12);
  assert.match(created.lock.random_text_challenge, /^[a-km-zA-HJ-NP-Z2-9]{12}$/, "the lock is made with a random text of its length");
  await context.close();
});

test("partners and groups: names and messages others wrote are text, and the screen has no serious violation", async () => {
  const evil = "<img src=x onerror=alert(1)>";
  const { page, context, errors } = await open({
    social: {
      groups: [{ id: "g1", name: evil, members: [{ userId: "u2", displayName: '<b onmouseover="window.__owned=1">Bob</b>' }] }],
      messages: { g1: [{ senderDisplayName: evil, body: '<script>window.__owned=1</script>' }] },
      partnerships: [{ id: "p1", ownerUserId: "u3", ownerDisplayName: evil, partnerUserId: "me", partnerDisplayName: "Me" }],
      pending: [{ id: "r1", ownerDisplayName: evil, profileName: "<i>Deep work</i>", message: "<u>please</u>" }],
    },
  }, { path: "/#/partners" });
  await page.getByRole("heading", { name: "Partners and groups" }).waitFor();
  await page.locator("#groups .group-name", { hasText: evil }).waitFor();
  await axe(page, "partners and groups");
  await page.getByRole("button", { name: evil, exact: true }).click();
  await page.locator("#group-messages .body", { hasText: "<script>window.__owned=1</script>" }).waitFor();
  await page.getByText('<b onmouseover="window.__owned=1">Bob</b>').waitFor();
  await axe(page, "group chat");
  await shot(page, "partners");
  assert.equal(await page.locator("main img, main script, main b, main i, main u").count(), 0);
  assert.equal(await page.evaluate(() => window.__owned), undefined);

  // A message is trimmed before it is sent, and nothing goes for a blank one.
  await page.getByLabel(/Message to/).fill("   ");
  await page.getByRole("button", { name: "Send", exact: true }).click();
  await page.getByLabel(/Message to/).fill("  on my way  ");
  await page.getByRole("button", { name: "Send", exact: true }).click();
  await page.locator("#group-messages .body", { hasText: "on my way" }).waitFor();
  const sent = await page.evaluate(() => window.__fake.calls.filter((c) => c.name === "send_group_message_command").map((c) => c.args.body));
  assert.deepEqual(sent, ["on my way"]);
  // One's own message offers neither a report nor a block; another's offers both.
  assert.equal(await page.getByRole("button", { name: "Report message 2" }).count(), 0, "no reporting oneself");
  assert.equal(await page.getByRole("button", { name: "Report message 1" }).count(), 1);

  // The owner deletes a message, blocks its sender and lifts the block again, and renames the group.
  assert.equal(await page.getByRole("button", { name: "Block Me" }).count(), 0, "no blocking oneself");
  await page.getByRole("button", { name: `Block ${evil}` }).click();
  await page.locator("#blocked-users").getByText(evil, { exact: true }).waitFor();
  await page.getByRole("button", { name: "Delete message 1" }).click();
  await page.locator("#group-messages em", { hasText: "deleted" }).waitFor();
  await axe(page, "moderation");
  await page.getByRole("button", { name: `Unblock ${evil}` }).click();
  await page.locator("#blocked-users").waitFor({ state: "detached" });
  await page.getByLabel("Group name").fill("Renamed crew");
  await page.getByRole("button", { name: "Rename" }).click();
  await page.locator("#groups .group-name", { hasText: "Renamed crew" }).waitFor();
  const block = await page.evaluate(() => window.__fake.calls.find((c) => c.name === "block_user_command").args);
  assert.equal(block.groupId, "g1");

  // Answering a partner's request.
  await page.getByRole("button", { name: `Approve ${evil}'s request` }).click();
  await page.getByText("No requests wait for you.").waitFor();
  // The server's words of a refusal are shown, not the whole error text.
  await page.getByLabel("A group's invite code").fill("nope");
  await page.getByRole("button", { name: "Join the group" }).click();
  await page.getByRole("alert").getByText("No group has that invite code", { exact: true }).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test("a profile that needs a partner's approval asks the partners from its switch-off dialog", async () => {
  const guarded = { ...passwordProfile, id: "p-guard", name: "Guarded", activation_condition: undefined, require_partner_approval: true, accountability_partner_user_ids: ["bob"] };
  const { page, context } = await open({ profiles: [guarded] });
  await page.getByRole("switch", { name: /Guarded/ }).click();
  await page.getByRole("heading", { name: "Ask your partners" }).waitFor();
  await axe(page, "ask partners");
  await page.getByLabel("Message to your partners").fill("  deadline done  ");
  await page.getByLabel("Minutes of pause").fill("20");
  await page.getByRole("button", { name: "Ask for a pause" }).click();
  await page.getByText("Asked. Vantrel switches the profile as soon as a partner approves.").waitFor();
  const asked = await page.evaluate(() => window.__fake.calls.find((c) => c.name === "create_unlock_request_command").args);
  const { profileId, message, kind, requestedDurationSeconds } = asked;
  assert.deepEqual(
    { profileId, message, kind, requestedDurationSeconds },
    { profileId: "p-guard", message: "  deadline done  ", kind: "TemporaryDisable", requestedDurationSeconds: 1200 },
  );
  await context.close();
});
