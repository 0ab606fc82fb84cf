// How long the Activity screen takes to draw a day of 10,000 windows, in Debian's Chromium against
// the page's fake bridge (ui/web/test/browser): the screen opened on such a day, and a snapshot of
// the statistics watch arriving with one. Prints the median and the slowest of each; exits 1 when a
// median passes 150 ms, 77 without Chromium or the built page.
//
//   node bench/ui/activity_render.mjs [--dist DIR] [--runs N]

import { existsSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer } from "node:http";
import { dirname, extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, "../../ui/web");
const require = createRequire(join(web, "package.json"));
const args = process.argv.slice(2);
const opt = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const dist = resolve(opt("--dist", join(web, "dist")));
const runs = Number(opt("--runs", "15"));
const executable = process.env.VANTREL_CHROMIUM ?? "/usr/bin/chromium";
const GOAL_MS = 150;
const WINDOWS = 10000;

if (!existsSync(executable) || !existsSync(join(dist, "index.html"))) {
  console.log(`SKIP: needs ${executable} and the built page in ${dist}`);
  process.exit(77);
}

const { chromium } = require("playwright-core");
const { build } = require("esbuild");
const fake = (
  await build({ entryPoints: [join(web, "test/browser/fake-bridge.ts")], bundle: true, write: false, format: "iife", target: "chrome100" })
).outputFiles[0].text;

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
const server = createServer((req, res) => {
  const path = new URL(req.url, "http://x").pathname;
  let file = join(dist, path);
  if (!file.startsWith(dist) || !existsSync(file) || path === "/") file = join(dist, "index.html");
  res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
  res.end(readFileSync(file));
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const origin = `http://127.0.0.1:${server.address().port}`;
const browser = await chromium.launch({ executablePath: executable, args: ["--no-sandbox", "--headless=new"] });

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const opened = [];
const pushed = [];
try {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, timezoneId: "UTC", locale: "en-GB" });
  const page = await context.newPage();
  await page.addInitScript(`window.__fakeSetup = ${JSON.stringify({ usage: { days: 30, windows: WINDOWS } })};`);
  await page.addInitScript(fake);
  await page.goto(origin + "/#/profiles");
  await page.locator('body[data-ready="true"]').waitFor({ state: "attached" });

  // Drawn: the windows table shows its first rows and says how many there are, two frames on.
  const drawn = (mark) =>
    page.evaluate(
      ([mark, windows]) =>
        new Promise((done) => {
          const look = () => {
            const more = document.querySelector("#windows-title-more + .hint");
            const rows = document.querySelectorAll("#windows-title-table tbody tr").length;
            if (more && more.textContent.startsWith(`${windows + 1} windows`) && rows > 0 && document.body.innerText.includes(mark))
              requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now())));
            else requestAnimationFrame(look);
          };
          look();
        }),
      [mark, WINDOWS],
    );

  for (let i = 0; i < runs; i++) {
    await page.evaluate(() => (location.hash = "#/profiles"));
    await page.getByRole("heading", { name: "Profiles" }).first().waitFor();
    const start = await page.evaluate(() => {
      const t = performance.now();
      location.hash = "#/activity";
      return t;
    });
    opened.push((await drawn("Time at the computer today")) - start);

    const start2 = await page.evaluate((i) => {
      const u = structuredClone(window.__fake.usage);
      u.windowTimes[0] = { bucketKey: `editor|Pushed ${i}|0x1`, secondsTotal: 99999 };
      const t = performance.now();
      window.__fake.emit("desktop-usage-statistics-updated", u);
      return t;
    }, i);
    pushed.push((await drawn(`Pushed ${i}`)) - start2);
  }
  await context.close();
} finally {
  await browser.close();
  server.close();
}

const line = (name, xs) => `${name}: median ${median(xs).toFixed(1)} ms, slowest ${Math.max(...xs).toFixed(1)} ms over ${xs.length} runs`;
console.log(`a day of ${WINDOWS + 1} windows (goal ${GOAL_MS} ms)`);
console.log(line("  the screen opened on it", opened));
console.log(line("  a watch snapshot drawn", pushed));
process.exit(median(opened) > GOAL_MS || median(pushed) > GOAL_MS ? 1 : 0);
