// Bundles the page into dist/ (index.html, app.js, app.css: fixed names, embedded by the shell),
// or, with --tests, the unit tests into build-tests/. Prints the compressed sizes.
import { build } from "esbuild";
import { brotliCompressSync, constants } from "node:zlib";
import { copyFileSync, mkdirSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const outArg = args.indexOf("--out");
const out = outArg >= 0 ? resolve(args[outArg + 1]) : join(here, "dist");

if (args.includes("--tests")) {
  const dir = join(here, "build-tests");
  rmSync(dir, { recursive: true, force: true });
  const tests = readdirSync(join(here, "test/unit")).filter((f) => f.endsWith(".test.ts"));
  await build({
    entryPoints: tests.map((f) => join(here, "test/unit", f)),
    outdir: dir,
    outExtension: { ".js": ".mjs" },
    bundle: true,
    format: "esm",
    platform: "node",
    target: "node18",
    packages: "external",
    logLevel: "warning",
  });
  process.exit(0);
}

mkdirSync(out, { recursive: true });
await build({
  entryPoints: { app: join(here, "src/main.tsx") },
  outdir: out,
  bundle: true,
  minify: true,
  format: "iife",
  target: ["chrome100", "safari15"],
  jsx: "automatic",
  jsxImportSource: "preact",
  legalComments: "none",
  logLevel: "warning",
});
await build({
  entryPoints: { app: join(here, "src/styles.css") },
  outdir: out,
  bundle: true,
  minify: true,
  logLevel: "warning",
});
copyFileSync(join(here, "src/index.html"), join(out, "index.html"));

let total = 0;
for (const f of ["index.html", "app.js", "app.css"]) {
  const bytes = readFileSync(join(out, f));
  const compressed = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  total += compressed;
  if (args.includes("--sizes")) console.log(`${f}: ${bytes.length} bytes, ${compressed} compressed`);
}
if (args.includes("--sizes")) console.log(`page: ${total} bytes compressed`);
