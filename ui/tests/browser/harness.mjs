// Shared pieces of the browser tests: the built page served on loopback,
// Debian's Chromium through playwright-core, and a fake native side.
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, sep } from "node:path";
import { chromium } from "playwright-core";

export function distDir() {
  const dir = process.env.QV_DIST_DIR;
  if (!dir) throw new Error("QV_DIST_DIR is not set: run the browser tests with `npm run test:browser`");
  if (!statSync(join(dir, "index.html"), { throwIfNoEntry: false })?.isFile()) {
    throw new Error(`QV_DIST_DIR (${dir}) holds no index.html`);
  }
  return dir;
}

// The product addresses the page under test was built with (the native
// build's QV_API_URL and QV_WEB_URL), and what the page derives from them.
export function productUrls() {
  const api = process.env.QV_API_URL;
  const web = process.env.QV_WEB_URL;
  if (!api || !web) throw new Error("QV_API_URL and QV_WEB_URL are not set: run the browser tests with `npm run test:browser`");
  return { api, web, domain: new URL(web).host, signIn: `${web.replace(/\/+$/, "")}/auth/desktop-callback` };
}

// The content security policy the native side serves the pages with: the
// application definition's. Every test runs the pages under it, so a view
// that needs more than it allows (an inline script, a picture from
// elsewhere, a request it forbids) fails here. The native side also adds the
// bundle's hash to its script sources, which allows nothing more.
export function pagePolicy() {
  const definition = JSON.parse(readFileSync(new URL("../../../app/definition.json", import.meta.url), "utf8"));
  const csp = definition.app?.security?.csp;
  return typeof csp === "string" && csp !== "" ? csp : null;
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
};

// Like the native asset protocol: the path is the key, the query is not.
export async function serve(root) {
  const policy = pagePolicy();
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://127.0.0.1").pathname);
    const file = normalize(join(root, path === "/" ? "/index.html" : path));
    if (!file.startsWith(normalize(root) + sep)) {
      res.writeHead(403).end();
      return;
    }
    let body;
    try {
      body = readFileSync(file);
    } catch {
      res.writeHead(404).end();
      return;
    }
    const headers = { "content-type": TYPES[extname(file)] ?? "application/octet-stream", "cache-control": "no-store" };
    if (policy && extname(file) === ".html") headers["content-security-policy"] = policy;
    res.writeHead(200, headers);
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
];

export async function launch(options = {}) {
  const profile = mkdtempSync(join(tmpdir(), "qv-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 380, height: 600 },
    ...options,
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Runs in the page before any of its scripts, standing in for the host.
// It answers exactly the scripted commands; every other command is answered
// with an error and recorded, and the test fails on it (`unexpected`).
// With `eventBus` the three event commands behave like the native bus:
// emits come back to every listener of the page.
function installFakeNative({ label, commands, eventBus }) {
  const calls = [];
  const unexpected = [];
  // What the page's content security policy refused.
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => violations.push(`${e.effectiveDirective} ${e.blockedURI}`));
  const listeners = new Map(); // event name -> Map(listener id -> page handler)
  let nextListenerId = 1;
  const deliver = (message) =>
    setTimeout(() => {
      const receive = window.__QUORVELIN_RECEIVE__;
      if (receive) receive(JSON.stringify(message));
    }, 0);
  const fire = (event, payload) => {
    for (const [id, handler] of listeners.get(event) ?? []) deliver({ kind: "event", handler, event, id, payload });
  };
  const bus = {
    "plugin:event|listen": ({ event, handler }) => {
      const id = nextListenerId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return { ok: true, value: id };
    },
    "plugin:event|unlisten": ({ event, eventId }) => {
      listeners.get(event)?.delete(eventId);
      return { ok: true, value: null };
    },
    "plugin:event|emit": ({ event, payload }) => {
      fire(event, payload);
      return { ok: true, value: null };
    },
  };
  window.__QUORVELIN_IPC__ = {
    label,
    postMessage(text) {
      const { id, cmd, args } = JSON.parse(text);
      calls.push({ cmd, args });
      let result;
      if (Object.prototype.hasOwnProperty.call(commands, cmd)) result = commands[cmd];
      else if (eventBus && bus[cmd]) result = bus[cmd](args);
      else {
        unexpected.push(cmd);
        result = { ok: false, error: `fake native side: unexpected command ${cmd}` };
      }
      deliver({ kind: "response", id, ...result });
    },
  };
  window.__fakeNative = {
    calls,
    unexpected,
    violations,
    fire,
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
  };
}

// What every window asks at start when it is signed out and up to date.
export const STARTUP = {
  has_auth_token_marker: { ok: true, value: false },
  "plugin:updater|check": { ok: true, value: null },
  get_settings_cmd: { ok: true, value: { language: "en", app_mode: "stt", tts_enabled: true, tts_voice: "Samantha" } },
};

// Opens the page with a fake native side; `commands` maps a command name to
// {ok: true, value} or {ok: false, error}. Page errors and console errors
// are collected.
export async function openPage(context, url, { label = "main", commands = {}, eventBus = false, waitUntil = "load" } = {}) {
  const page = await context.newPage();
  const errors = [];
  const consoleErrors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  page.on("console", (msg) => msg.type() === "error" && consoleErrors.push(msg.text()));
  await page.addInitScript(installFakeNative, { label, commands, eventBus });
  if (url) await page.goto(url, { waitUntil });
  return { page, errors, consoleErrors };
}

// The signed-out panel names the site the page was built for, and its
// button opens that site's sign-in page. Needs "plugin:shell|open" scripted.
export async function assertSignInAddresses(assert, page, urls) {
  await page.getByText("Welcome to Quorvelin").waitFor();
  assert.ok(await page.getByText(`You will be redirected to ${urls.domain} to sign in.`, { exact: true }).isVisible(), urls.domain);
  await page.getByText("Login with Browser").click();
  await page.getByText("Signing in...").waitFor();
  const opened = await page.evaluate(() => window.__fakeNative.calls.filter((c) => c.cmd === "plugin:shell|open").map((c) => c.args));
  assert.deepEqual(opened, [{ path: urls.signIn }]);
}

// What every test ends with: the page asked for nothing it was not told
// about, did nothing its content security policy refuses, and threw nothing.
export async function assertCleanEnd(assert, { page, errors }) {
  const unexpected = await page.evaluate(() => window.__fakeNative.unexpected);
  assert.deepEqual(unexpected, [], "the page called commands the test did not script");
  const refused = await page.evaluate(() => window.__fakeNative.violations);
  assert.deepEqual(refused, [], "the page's content security policy refused what it did");
  assert.deepEqual(errors, [], "the page threw");
  await page.close();
}

