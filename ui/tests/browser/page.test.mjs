import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { PNG } from "pngjs";
import { createServer } from "node:http";
import { assertCleanEnd, distDir, launch, openPage, pagePolicy, serve, STARTUP } from "./harness.mjs";

const resultsDir = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "test-results");

let server;
let browser;

before(async () => {
  server = await serve(distDir());
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

describe("view choice", () => {
  for (const [query, label, view, wrapperClass] of [
    ["", "main", "main", "h-full select-none"],
    ["?view=float", "float", "float", "h-full select-none"],
    ["?view=island", "island", "island", "h-full select-none bg-transparent"],
    ["?view=settings", "main", "main", "h-full select-none"],
  ]) {
    it(`index.html${query} shows the ${view} view`, async () => {
      const opened = await openPage(browser.context, `${server.url}/index.html${query}`, { label, commands: STARTUP, eventBus: true });
      const { page } = opened;
      await page.waitForSelector("[data-view]", { state: "attached" });
      const seen = await page.evaluate(() => {
        const wrapper = document.getElementById("root").firstElementChild;
        return {
          views: [...document.querySelectorAll("[data-view]")].map((e) => e.getAttribute("data-view")),
          wrapperClass: wrapper.className,
          wrapperBackground: getComputedStyle(wrapper).backgroundColor,
          wrapperUserSelect: getComputedStyle(wrapper).userSelect,
        };
      });
      assert.deepEqual(seen.views, [view]);
      assert.equal(seen.wrapperClass, wrapperClass);
      assert.equal(seen.wrapperBackground, "rgba(0, 0, 0, 0)");
      assert.equal(seen.wrapperUserSelect, "none");
      await assertCleanEnd(assert, opened);
    });
  }
});

describe("page background", () => {
  it("is transparent before the style sheet arrives and after it applies", async () => {
    let release;
    const gate = new Promise((resolve) => (release = resolve));
    const opened = await openPage(browser.context, null, { label: "island", commands: STARTUP, eventBus: true });
    const { page } = opened;
    await page.route("**/assets/*.css", async (route) => {
      await gate;
      await route.continue();
    });
    await page.goto(`${server.url}/index.html?view=island`, { waitUntil: "commit" });
    await page.waitForFunction(() => document.getElementById("root") !== null);

    const before = await page.evaluate(() => {
      const inline = [...document.styleSheets].find((s) => s.ownerNode?.nodeName === "STYLE");
      const rule = inline && [...inline.cssRules].find((r) => r.selectorText === "html");
      return {
        inlineRuleBackground: rule ? rule.style.backgroundColor : null,
        html: getComputedStyle(document.documentElement).backgroundColor,
        // The UA's default margin shows the style sheet has not applied yet.
        bodyMargin: getComputedStyle(document.body).marginTop,
      };
    });
    assert.equal(before.bodyMargin, "8px");
    assert.ok(["transparent", "rgba(0, 0, 0, 0)"].includes(before.inlineRuleBackground), `inline rule: ${before.inlineRuleBackground}`);
    assert.equal(before.html, "rgba(0, 0, 0, 0)");

    release();
    await page.waitForLoadState("load");
    await page.waitForSelector("[data-view=island]", { state: "attached" });
    const afterLoad = await page.evaluate(() => {
      const html = getComputedStyle(document.documentElement);
      const body = getComputedStyle(document.body);
      return {
        html: html.backgroundColor,
        body: body.backgroundColor,
        bodyMargin: body.marginTop,
        overflow: body.overflow,
        rootHeight: document.getElementById("root").getBoundingClientRect().height,
        viewport: window.innerHeight,
      };
    });
    assert.deepEqual(afterLoad, {
      html: "rgba(0, 0, 0, 0)",
      body: "rgba(0, 0, 0, 0)",
      bodyMargin: "0px",
      overflow: "hidden",
      rootHeight: afterLoad.viewport,
      viewport: afterLoad.viewport,
    });

    // What a transparent window would show: nothing is painted outside the pill.
    const pill = await page.evaluate(() => {
      const r = document.querySelector("[data-pill]").getBoundingClientRect();
      return { left: Math.floor(r.left) - 16, top: Math.floor(r.top) - 16, right: Math.ceil(r.right) + 16, bottom: Math.ceil(r.bottom) + 28 };
    });
    const shot = PNG.sync.read(await page.screenshot({ omitBackground: true }));
    let painted = 0;
    for (let y = 0; y < shot.height; y++)
      for (let x = 0; x < shot.width; x++) {
        const inside = x >= pill.left && x < pill.right && y >= pill.top && y < pill.bottom;
        if (!inside && shot.data[(y * shot.width + x) * 4 + 3] !== 0) painted++;
      }
    assert.equal(painted, 0);
    await assertCleanEnd(assert, opened);
  });
});

describe("bridge through the real page", () => {
  it("invoke resolves with the value, rejects with the error text, and never hangs on an unknown command", async () => {
    const opened = await openPage(browser.context, `${server.url}/index.html?view=float`, {
      label: "float",
      eventBus: true,
      commands: {
        ...STARTUP,
        get_settings_cmd: { ok: true, value: { language: "de", app_mode: "stt" } },
        paste_text: { ok: false, error: "Accessibility permission not granted" },
      },
    });
    const { page } = opened;
    const results = await page.evaluate(async () => {
      const { core, window: win } = window.__QUORVELIN__;
      const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
      return {
        label: win.getCurrentWindow().label,
        settings: await settle(core.invoke("get_settings_cmd")),
        paste: await settle(core.invoke("paste_text", { text: "hi" })),
        unknown: await settle(core.invoke("logout")),
        calls: window.__fakeNative.calls.filter((c) => ["get_settings_cmd", "paste_text", "logout"].includes(c.cmd)).slice(-3),
      };
    });
    assert.deepEqual(results, {
      label: "float",
      settings: { value: { language: "de", app_mode: "stt" } },
      paste: { error: "Accessibility permission not granted" },
      unknown: { error: "fake native side: unexpected command logout" },
      calls: [
        { cmd: "get_settings_cmd", args: {} },
        { cmd: "paste_text", args: { text: "hi" } },
        { cmd: "logout", args: {} },
      ],
    });
    // The unknown command was this test's own probe, not a fault of the page.
    await page.evaluate(() => window.__fakeNative.unexpected.splice(0));
    await assertCleanEnd(assert, opened);
  });

  it("listen receives its own emits and native events until unlistened", async () => {
    const opened = await openPage(browser.context, `${server.url}/index.html?view=island`, { label: "island", eventBus: true, commands: STARTUP });
    await opened.page.waitForFunction(() => window.__fakeNative.listenerCount("agent-clarification") === 1);
    const { page } = opened;
    const seen = await page.evaluate(async () => {
      const { event } = window.__QUORVELIN__;
      const got = [];
      // The fake answers in order, so once an emit is answered every event
      // queued before it has been delivered.
      const drained = () => event.emit("barrier");
      const unlisten = await event.listen("float-icon-clicked", (e) => got.push([e.event, e.payload]));
      await event.emit("float-icon-clicked", { from: "page" });
      window.__fakeNative.fire("float-icon-clicked", "from native");
      window.__fakeNative.fire("some-other-event", "not listened to");
      await drained();
      const whileListening = window.__fakeNative.listenerCount("float-icon-clicked");
      await unlisten();
      window.__fakeNative.fire("float-icon-clicked", "after unlisten");
      await event.emit("float-icon-clicked", "after unlisten");
      await drained();
      return { got, whileListening, afterUnlisten: window.__fakeNative.listenerCount("float-icon-clicked") };
    });
    assert.deepEqual(seen, {
      got: [
        ["float-icon-clicked", { from: "page" }],
        ["float-icon-clicked", "from native"],
      ],
      whileListening: 1,
      afterUnlisten: 0,
    });
    await assertCleanEnd(assert, opened);
  });

  it("the panel's header starts a window drag on press and toggles maximize on double click; its close button hides", async () => {
    const opened = await openPage(browser.context, `${server.url}/index.html`, {
      eventBus: true,
      commands: {
        ...STARTUP,
        "plugin:window|start_dragging": { ok: true, value: null },
        "plugin:window|internal_toggle_maximize": { ok: false, error: "window.internal_toggle_maximize not allowed" },
        "plugin:window|hide": { ok: true, value: null },
        get_active_app: { ok: true, value: "barrier" },
      },
    });
    const { page } = opened;
    await page.waitForSelector("header[data-drag-region]");
    const box = await page.locator("header[data-drag-region]").boundingBox();
    const name = await page.getByText("Quorvelin", { exact: true }).boundingBox();
    const close = await page.getByTitle("Close").boundingBox();
    const windowCmds = () => page.evaluate(() => window.__fakeNative.calls.map((c) => c.cmd).filter((c) => c.startsWith("plugin:window|")));
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { button: "right" });
    await page.mouse.click(close.x + close.width / 2, close.y + close.height / 2); // a button, not the region
    await page.mouse.click(name.x + 4, name.y + name.height / 2); // the name lets the press through to the region
    await page.mouse.dblclick(box.x + box.width / 2, box.y + box.height / 2);
    await page.waitForFunction(() => window.__fakeNative.calls.filter((c) => c.cmd.startsWith("plugin:window|")).length >= 4);
    // Answers come in order: once this one is back, the refusal has been handled.
    await page.evaluate(() => window.__QUORVELIN__.core.invoke("get_active_app"));
    assert.deepEqual(await windowCmds(), [
      "plugin:window|hide",
      "plugin:window|start_dragging",
      "plugin:window|start_dragging",
      "plugin:window|internal_toggle_maximize",
    ]);
    // A refused drag is a console note, not an unhandled rejection.
    assert.ok(opened.consoleErrors.some((m) => m.includes("window.internal_toggle_maximize not allowed")), String(opened.consoleErrors));
    await assertCleanEnd(assert, opened);
  });
});

describe("content security policy", () => {
  // The pages under the policy the native side serves them with: what they
  // ship runs and shows, and a request reaches any http(s) service (the
  // product service's address is the user's to set); a script written into
  // the page or from elsewhere, a frame and an object are refused.
  it("lets the page run its own script, style sheet and pictures and reach a service; refuses scripts, frames and objects", async () => {
    const policy = pagePolicy();
    assert.ok(policy, "app/definition.json gives the pages no content security policy");
    const hits = [];
    const service = createServer((req, res) => {
      hits.push(req.url);
      res.writeHead(200, { "access-control-allow-origin": "*", "content-type": "text/plain" }).end("ok");
    });
    await new Promise((resolve) => service.listen(0, "127.0.0.1", resolve));
    const elsewhere = `http://127.0.0.1:${service.address().port}`;
    try {
      const opened = await openPage(browser.context, null, { commands: STARTUP, eventBus: true });
      const { page } = opened;
      const served = page.waitForResponse((r) => new URL(r.url()).pathname === "/index.html");
      await page.goto(`${server.url}/index.html`);
      assert.equal((await served).headers()["content-security-policy"], policy);
      await page.getByText("Welcome to Quorvelin").waitFor();
      // Its own picture shows and its own style sheet applies.
      await page.waitForFunction(() => [...document.images].some((i) => i.src.endsWith("/logo.png") && i.naturalWidth === 512));
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).marginTop), "0px");
      assert.deepEqual(await page.evaluate(() => window.__fakeNative.violations), []);

      const answer = await page.evaluate(async (site) => {
        const add = (tag, set) => {
          const e = document.createElement(tag);
          set(e);
          document.body.appendChild(e);
        };
        add("script", (e) => (e.textContent = "window.__qvInline = true"));
        add("script", (e) => (e.src = `${site}/elsewhere.js`));
        add("iframe", (e) => (e.src = `${site}/frame.html`));
        add("iframe", (e) => (e.src = "data:text/html,<p>elsewhere"));
        add("object", (e) => (e.data = `${site}/elsewhere.swf`));
        return fetch(`${site}/api/agents/route`, { method: "POST", body: "{}" }).then((r) => r.text());
      }, elsewhere);
      assert.equal(answer, "ok");
      // Chromium names a refused address by its origin alone, a data: one not at all.
      const want = ["frame-src ", `frame-src ${elsewhere}`, `object-src ${elsewhere}`, `script-src-elem ${elsewhere}/elsewhere.js`, "script-src-elem inline"];
      await page.waitForFunction((n) => window.__fakeNative.violations.length >= n, want.length);
      assert.deepEqual((await page.evaluate(() => window.__fakeNative.violations)).sort(), want);
      assert.equal(await page.evaluate(() => window.__qvInline ?? false), false);
      assert.deepEqual(hits, ["/api/agents/route"]);
      await page.evaluate(() => window.__fakeNative.violations.splice(0));
      await assertCleanEnd(assert, opened);
    } finally {
      // The browser keeps its connection open: without this, close waits for it.
      service.closeAllConnections();
      await new Promise((resolve) => service.close(resolve));
    }
  });
});

describe("screenshot", () => {
  it("of the main view can be taken", async () => {
    const opened = await openPage(browser.context, `${server.url}/index.html`, { commands: STARTUP, eventBus: true });
    const { page } = opened;
    await page.waitForSelector("[data-view=main]", { state: "attached" });
    mkdirSync(resultsDir, { recursive: true });
    const path = join(resultsDir, "main-view.png");
    await page.screenshot({ path });
    const png = PNG.sync.read(readFileSync(path));
    assert.deepEqual([png.width, png.height], [380, 600]);
    await assertCleanEnd(assert, opened);
  });
});
