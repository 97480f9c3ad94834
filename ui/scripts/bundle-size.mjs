// Prints each built file's size, raw and brotli-compressed at quality 11
// (how the native build stores the asset table). Usage: node scripts/bundle-size.mjs [distDir]
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const dist = process.argv[2] ?? process.env.QV_DIST_DIR ?? "dist";
const files = (dir) => readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? files(join(dir, e.name)) : [join(dir, e.name)]));

let raw = 0;
let packed = 0;
for (const file of files(dist).sort()) {
  const bytes = readFileSync(file);
  const compressed = brotliCompressSync(bytes, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
  }).length;
  raw += bytes.length;
  packed += compressed;
  console.log(`${("/" + relative(dist, file)).padEnd(32)} ${String(bytes.length).padStart(8)} ${String(compressed).padStart(8)}`);
}
console.log(`${"total".padEnd(32)} ${String(raw).padStart(8)} ${String(packed).padStart(8)}`);
