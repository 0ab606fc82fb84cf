// The page's files, Brotli-compressed as the shell embeds them, stay within 200 KB together.
import { brotliCompressSync, constants } from "node:zlib";
import { readFileSync } from "node:fs";
import { join } from "node:path";

const BUDGET = 200 * 1024;
const dir = process.argv[2] ?? "dist";
let total = 0;
for (const f of ["index.html", "app.js", "app.css"]) {
  const bytes = readFileSync(join(dir, f));
  const size = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  console.log(`${f}: ${bytes.length} bytes, ${size} compressed`);
  total += size;
}
console.log(`page: ${total} of ${BUDGET} bytes compressed`);
if (total > BUDGET) {
  console.log("over budget");
  process.exit(1);
}
