// Runs the browser tests against QV_DIST_DIR, or against a fresh build of
// the page when none is given (through the same script the native build uses).
import { spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = join(here, "..", "..");

let distDir = process.env.QV_DIST_DIR;
let built = null;
// A page built here gets addresses of the tests' own (the CMake build hands
// over its QV_API_URL and QV_WEB_URL with the page it built).
const env = { ...process.env };
if (!distDir) {
  env.QV_API_URL ||= "https://api.browser.test";
  env.QV_WEB_URL ||= "https://www.browser.test";
  built = mkdtempSync(join(tmpdir(), "qv-dist-"));
  distDir = built;
  const npm = process.platform === "win32" ? "npm.cmd" : "npm";
  const build = spawnSync(npm, ["run", "--silent", "build", "--", "--outDir", distDir, "--emptyOutDir", "--logLevel", "warn"], {
    cwd: uiDir,
    stdio: "inherit",
    env,
  });
  if (build.status !== 0) {
    console.error("test:browser: building the page failed");
    rmSync(built, { recursive: true, force: true });
    process.exit(build.status ?? 1);
  }
}

const files = readdirSync(here)
  .filter((f) => f.endsWith(".test.mjs"))
  .sort()
  .map((f) => join(here, f));
const run = spawnSync(process.execPath, ["--test", "--test-concurrency=1", "--test-reporter=spec", ...files], {
  cwd: uiDir,
  stdio: "inherit",
  env: { ...env, QV_DIST_DIR: distDir, NO_COLOR: "1" },
});
if (built) rmSync(built, { recursive: true, force: true });
process.exit(run.status ?? 1);
