// A page built for another product service and web site carries those
// addresses and none of the ones this run's page was built with, nor the
// build's defaults: the interface has no addresses of its own.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { assertCleanEnd, assertSignInAddresses, launch, openPage, productUrls, serve, STARTUP } from "./harness.mjs";

const uiDir = new URL("../../", import.meta.url).pathname;
const OTHER = {
  api: "https://api.elsewhere.test:8443/v1",
  web: "https://accounts.elsewhere.test/",
  domain: "accounts.elsewhere.test",
  signIn: "https://accounts.elsewhere.test/auth/desktop-callback",
};

// The defaults the native build gives its two settings.
function cmakeDefault(name) {
  const cmake = readFileSync(join(uiDir, "..", "CMakeLists.txt"), "utf8");
  const found = new RegExp(`set\\(${name}\\s+"([^"]*)"\\s+CACHE`).exec(cmake);
  assert.ok(found, `CMakeLists.txt gives no default for ${name}`);
  return found[1];
}

let out;
let server;
let browser;

before(async () => {
  out = mkdtempSync(join(tmpdir(), "qv-dist-other-"));
  const npm = process.platform === "win32" ? "npm.cmd" : "npm";
  const build = spawnSync(npm, ["run", "--silent", "build", "--", "--outDir", out, "--emptyOutDir", "--logLevel", "warn"], {
    cwd: uiDir,
    stdio: ["ignore", "inherit", "inherit"],
    env: { ...process.env, QV_API_URL: OTHER.api, QV_WEB_URL: OTHER.web },
  });
  assert.equal(build.status, 0, "building the page with other addresses failed");
  server = await serve(out);
  browser = await launch({ viewport: { width: 320, height: 480 } });
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (out) rmSync(out, { recursive: true, force: true });
});

describe("a page built with other product addresses", () => {
  it("carries them in its bundle, and no other product address", () => {
    const assets = readdirSync(join(out, "assets")).filter((f) => f.endsWith(".js"));
    const code = assets.map((f) => readFileSync(join(out, "assets", f), "utf8")).join("\n");
    for (const url of [OTHER.api, OTHER.web]) assert.ok(code.includes(url), `${url} is missing`);
    const given = productUrls();
    for (const url of new Set([given.api, given.web, cmakeDefault("QV_API_URL"), cmakeDefault("QV_WEB_URL")])) {
      assert.ok(!code.includes(url.replace(/\/+$/, "")), `${url} is still in the bundle`);
    }
  });

  it("names that site, opens its sign-in page and offers that service as the default API URL", async () => {
    const opened = await openPage(browser.context, `${server.url}/index.html`, {
      commands: { ...STARTUP, "plugin:shell|open": { ok: true, value: null } },
      eventBus: true,
    });
    const { page } = opened;
    await assertSignInAddresses(assert, page, OTHER);
    await assertCleanEnd(assert, opened);

    const signedIn = await openPage(browser.context, `${server.url}/index.html`, {
      commands: {
        ...STARTUP,
        has_auth_token_marker: { ok: true, value: true },
        get_auth_token: { ok: true, value: "a.b.c" },
        get_user_info: { ok: true, value: null },
      },
      eventBus: true,
    });
    await signedIn.page.getByText("Settings", { exact: true }).click();
    assert.equal(await signedIn.page.getByPlaceholder(OTHER.api, { exact: true }).count(), 1);
    await assertCleanEnd(assert, signedIn);
  });
});
