// Lists every text of the installer, the helpers and the page that holds a word of another platform
// ("Mac", "LaunchAgent", "plist", "Contents/", ".app", "Some(") and fails on any that a Linux user
// can meet. A text is a string literal of the C++ sources or of the page's sources, or the page's
// markup text; comments are not texts. The few that stay say why a Linux user never meets them.
//
//   node test/linux_words.mjs SOURCE_ROOT
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";

const root = process.argv[2];
if (!root) {
  console.error("usage: node test/linux_words.mjs SOURCE_ROOT");
  process.exit(2);
}
const FOLDERS = ["ui/commands", "ui/shell", "ui/web/src", "nm_host", "location_agent", "privileged"];
const WORDS = /Mac|LaunchAgent|plist|Contents\/|\.app\b|Some\(/;

// Texts a Linux user never meets, by file and a part of the text, with the reason.
const NOT_MET = [
  ["ui/commands/profiles/youtube_channel.h", "Macintosh", "a browser's identification sent to a web server, never shown"],
  ["ui/commands/installer/daemon_outcomes.cc", "plistPath", "a member name of a record the page reads, never shown"],
  ["ui/commands/updates/update_check.cc", "vantrel.app", "the product's own domain name"],
  ["ui/shell/app_context.cc", "vantrel.app", "the product's own domain name"],
  ["ui/shell/app_start.h", "vantrel.app", "the product's own domain name"],
  ["nm_host/register.h", "vantrel.app", "the product's own domain name (the add-on's id)"],
  ["nm_host/register.cc", "vantrel.app", "the product's own domain name (the add-on's id)"],
];

function* files(dir) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) {
      if (name === "tests" || name === "testing" || name === "node_modules") continue;
      yield* files(p);
    } else if (/\.(cc|h|ts|tsx)$/.test(name)) yield p;
  }
}

// The texts of a source: its string literals, and for the page its markup text, with comments and
// preprocessor lines left out.
function texts(source, markup) {
  const out = [];
  const stripped = source
    .replace(/\/\*[\s\S]*?\*\//g, (m) => m.replace(/[^\n]/g, " "))
    .split("\n")
    .map((line) => (/^\s*#\s*include/.test(line) ? "" : line));
  stripped.forEach((line, i) => {
    const code = line.replace(/(^|[^:"'`\\])\/\/.*$/, "$1");
    for (const m of code.matchAll(/"((?:[^"\\]|\\.)*)"|'((?:[^'\\]|\\.)*)'|`((?:[^`\\]|\\.)*)`/g))
      out.push({ line: i + 1, text: m[1] ?? m[2] ?? m[3] });
    if (markup) for (const m of code.matchAll(/>([^<>{}]+)</g)) out.push({ line: i + 1, text: m[1] });
  });
  return out;
}

const met = [];
let listed = 0;
for (const folder of FOLDERS) {
  let dir;
  try {
    dir = statSync(join(root, folder)).isDirectory() ? join(root, folder) : null;
  } catch {
    dir = null;
  }
  if (!dir) continue;
  for (const file of files(dir)) {
    const rel = relative(root, file);
    for (const t of texts(readFileSync(file, "utf8"), file.endsWith(".tsx"))) {
      if (!WORDS.test(t.text)) continue;
      listed++;
      const why = NOT_MET.find(([f, part]) => f === rel && t.text.includes(part));
      console.log(`${why ? "not met" : "MET    "} ${rel}:${t.line}: ${JSON.stringify(t.text)}${why ? ` (${why[2]})` : ""}`);
      if (!why) met.push(`${rel}:${t.line}`);
    }
  }
}
console.log(`${listed} texts hold a word of another platform; ${met.length} of them a Linux user can meet`);
if (met.length) {
  console.log(`say what happens on Linux instead: ${met.join(", ")}`);
  process.exit(1);
}
