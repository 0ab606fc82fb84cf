// Starts Debian's Chromium, headless, with the test extension loaded into a given user folder, and
// prints what the extension's service worker reports once it is done, as one JSON line. Exits 77
// with the reason when Chromium cannot start here. playwright-core comes from the page's packages.
//
//   node run_extension.mjs --page-dir ui/web --chromium /usr/bin/chromium --extension DIR --profile DIR
import { existsSync } from "node:fs";
import { createRequire } from "node:module";
import { join, resolve } from "node:path";

const args = process.argv.slice(2);
const opt = (name) => {
  const i = args.indexOf(name);
  if (i < 0 || i + 1 >= args.length) throw new Error(`missing ${name}`);
  return resolve(args[i + 1]);
};
const pageDir = opt("--page-dir");
const chromium = opt("--chromium");
const extension = opt("--extension");
const profile = opt("--profile");

if (!existsSync(chromium)) {
  console.log(`SKIP: ${chromium} is not installed (scripts/setup-deps installs chromium)`);
  process.exit(77);
}
let playwright;
try {
  playwright = createRequire(join(pageDir, "package.json"))("playwright-core");
} catch (e) {
  console.log(`SKIP: playwright-core is not installed in ${pageDir} (the build runs npm ci there): ${e.message}`);
  process.exit(77);
}

let context;
try {
  context = await playwright.chromium.launchPersistentContext(profile, {
    executablePath: chromium,
    headless: false,
    args: [
      "--headless=new",
      "--no-sandbox",
      "--no-first-run",
      `--disable-extensions-except=${extension}`,
      `--load-extension=${extension}`,
    ],
    timeout: 60000,
  });
} catch (e) {
  console.log(`SKIP: Chromium did not start here: ${String(e.message).split("\n")[0]}`);
  process.exit(77);
}

try {
  const worker = context.serviceWorkers()[0] ?? (await context.waitForEvent("serviceworker", { timeout: 30000 }));
  const deadline = Date.now() + 30000;
  let outcome;
  for (;;) {
    outcome = await worker.evaluate(() => self.outcome);
    if (outcome?.done || Date.now() > deadline) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  console.log(JSON.stringify({ extensionUrl: worker.url(), outcome }));
} finally {
  await context.close();
}
