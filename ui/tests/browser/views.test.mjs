// Each view at its window's size in the built page, with a fake native side:
// screenshots kept under test-results/ (or QV_ARTIFACTS_DIR), the visible
// facts checked on the pixels, real mouse drags, and the agent requests
// against a loopback service that answers with CORS headers.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { PNG } from "pngjs";
import { assertCleanEnd, assertSignInAddresses, distDir, launch, openPage, productUrls, serve, STARTUP } from "./harness.mjs";

const artifacts = process.env.QV_ARTIFACTS_DIR ?? join(dirname(fileURLToPath(import.meta.url)), "..", "..", "test-results");

let server;
let browser;

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  server = await serve(distDir());
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const ok = (value) => ({ ok: true, value });
const SIGNED_IN = {
  ...STARTUP,
  has_auth_token_marker: ok(true),
  get_auth_token: ok("a.b.c"),
  get_user_info: ok({ email: "ada@example.com", subscriptionPlan: "pro" }),
};
const settings = (extra) => ok({ language: "en", app_mode: "stt", tts_enabled: false, tts_voice: "Samantha", ...extra });

async function open(view, size, commands) {
  const query = view === "main" ? "" : `?view=${view}`;
  const opened = await openPage(browser.context, null, { label: view, commands, eventBus: true });
  opened.requests = [];
  opened.page.on("request", (r) => opened.requests.push(r.url()));
  await opened.page.setViewportSize(size);
  await opened.page.goto(`${server.url}/index.html${query}`);
  await opened.page.waitForSelector(`[data-view=${view}]`);
  // Start-up is over once the last listener of App is registered.
  await opened.page.waitForFunction(() => window.__fakeNative.listenerCount("open-chat-view") === 1);
  return opened;
}

async function shot(page, name) {
  const buffer = await page.screenshot({ path: join(artifacts, `${name}.png`), omitBackground: true });
  const png = PNG.sync.read(buffer);
  return {
    width: png.width,
    height: png.height,
    at(x, y) {
      const i = (y * png.width + x) * 4;
      return [png.data[i], png.data[i + 1], png.data[i + 2], png.data[i + 3]];
    },
  };
}

// The pages load nothing but their own assets.
function assertOwnAssets(opened) {
  const foreign = opened.requests.filter((u) => !u.startsWith(server.url + "/"));
  assert.deepEqual(foreign, []);
  assert.ok(opened.requests.some((u) => /\/assets\/index-[^/]+\.js$/.test(u)));
}

const calls = (page, cmd) => page.evaluate((c) => window.__fakeNative.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const fire = (page, event, payload = null) => page.evaluate(([e, p]) => window.__fakeNative.fire(e, p), [event, payload]);
const near = (actual, expected, tolerance = 6) => actual.slice(0, 3).every((v, i) => Math.abs(v - expected[i]) <= tolerance);

describe("main panel at 320 x 480", () => {
  it("signed in: status, mode, record button, languages, account and bottom bar, on a rounded white card", async () => {
    const opened = await open("main", { width: 320, height: 480 }, { ...SIGNED_IN, get_settings_cmd: settings({ language: "de" }) });
    const { page } = opened;
    await page.getByText("ada@example.com").waitFor();
    const img = await shot(page, "main-signed-in");
    assert.deepEqual([img.width, img.height], [320, 480]);
    for (const text of ["Ready", "Mode", "STT", "Agent Mode", "Start Recording", "Language", "Settings", "Quit"]) {
      assert.ok(await page.getByText(text, { exact: true }).isVisible(), text);
    }
    // White card with 16 px rounded corners: the very corner stays clear.
    assert.equal(img.at(0, 0)[3], 0);
    assert.ok(near(img.at(300, 400), [255, 255, 255]), `white card ${img.at(300, 400)}`);
    const record = await page.locator("[data-record]").boundingBox();
    assert.ok(near(img.at(Math.round(record.x + 8), Math.round(record.y + record.height / 2)), [201, 74, 21]), "record button in the primary colour");
    const de = await page.getByRole("button", { name: "DE", exact: true }).boundingBox();
    assert.ok(near(img.at(Math.round(de.x + 3), Math.round(de.y + 3)), [201, 74, 21]), "the language in use is highlighted");
    // Everything fits: the bottom bar is inside the window.
    const quit = await page.getByText("Quit", { exact: true }).boundingBox();
    assert.ok(quit.y + quit.height <= 480, `Quit at ${quit.y}`);
    assertOwnAssets(opened);
    await assertCleanEnd(assert, opened);
  });

  it("signed out: the welcome screen names the build's web site and opens its sign-in page", async () => {
    const opened = await open("main", { width: 320, height: 480 }, { ...STARTUP, "plugin:shell|open": ok(null) });
    const { page } = opened;
    await page.getByText("Welcome to Quorvelin").waitFor();
    await shot(page, "main-signed-out");
    for (const text of ["Login with Browser", "Quit Quorvelin"]) {
      assert.ok(await page.getByText(text, { exact: true }).isVisible(), text);
    }
    const logo = await page.locator("img[src='/logo.png']").nth(1).boundingBox();
    assert.deepEqual([logo.width, logo.height], [64, 64]);
    await assertSignInAddresses(assert, page, productUrls());
    await assertCleanEnd(assert, opened);
  });

  // What overflows the 320 x 480 window: content that needs scrolling, and
  // the bottom bar's buttons where they leave the window.
  const overflow = (page) =>
    page.evaluate(() => {
      const panel = document.querySelector("[data-view=main]");
      const scrolled = [panel, ...panel.querySelectorAll("*")]
        .filter((e) => e.scrollHeight > e.clientHeight + 1 && getComputedStyle(e).overflowY !== "visible")
        .map((e) => `${e.className}: ${e.scrollHeight - e.clientHeight}px`);
      const outside = [...panel.querySelectorAll("[data-bottom-bar] button")]
        .map((b) => [b.textContent, b.getBoundingClientRect()])
        .filter(([, r]) => r.top < 0 || r.bottom > window.innerHeight || r.left < 0 || r.right > window.innerWidth)
        .map(([t, r]) => `${t} at ${r.top}..${r.bottom}`);
      return [...scrolled, ...outside];
    });

  it("every main view fits: each mode, with and without a banner, recording or not, signed in and out", async () => {
    const LONGEST = "Upload failed: 500"; // shown as "Transcription failed, please try again"
    const cases = [];
    for (const mode of ["stt", "ai_paste", "ai_chat"]) {
      for (const error of [null, LONGEST, "rate limit"]) for (const recording of [false, true]) cases.push({ mode, error, recording });
    }
    for (const c of cases) {
      const opened = await open("main", { width: 320, height: 480 }, {
        ...SIGNED_IN,
        get_user_info: ok({ email: "a.very.long.address.of.someone@an-example-company.example.com" }),
        get_settings_cmd: settings({ app_mode: c.mode }),
      });
      const { page } = opened;
      await page.locator("[data-email]").getByText(/example/).waitFor();
      if (c.recording) await fire(page, "recording-started");
      if (c.error) {
        await fire(page, "transcription-error", c.error);
        await page.getByRole("alert").waitFor();
      }
      if (c.recording) await page.getByText("Cmd+M to stop").waitFor();
      const name = `main-${c.mode}${c.error ? (c.error === LONGEST ? "-banner" : "-amber-banner") : ""}${c.recording ? "-recording" : ""}`;
      await shot(page, name);
      assert.deepEqual(await overflow(page), [], name);
      assert.equal(await page.locator("[data-bottom-bar] button").count(), 2, name);
      await assertCleanEnd(assert, opened);
    }
    for (const signingIn of [false, true]) {
      const opened = await open("main", { width: 320, height: 480 }, { ...STARTUP, "plugin:shell|open": ok(null) });
      const { page } = opened;
      await page.getByText("Login with Browser").waitFor();
      if (signingIn) {
        await page.getByText("Login with Browser").click();
        await page.getByText("Signing in...").waitFor();
      }
      const name = `main-signed-out${signingIn ? "-signing-in" : ""}`;
      await shot(page, name);
      assert.deepEqual(await overflow(page), [], name);
      assert.equal(await page.locator("[data-bottom-bar] button").count(), 1, name);
      await assertCleanEnd(assert, opened);
    }
  });

  it("settings and chat sub-views fit the window", async () => {
    const opened = await open("main", { width: 320, height: 480 }, { ...SIGNED_IN, get_settings_cmd: settings({ app_mode: "ai_chat" }) });
    const { page } = opened;
    await page.getByText("Settings", { exact: true }).click();
    await page.getByText("Save Settings").waitFor();
    await shot(page, "main-settings");
    const save = await page.getByText("Save Settings").boundingBox();
    assert.ok(save.y + save.height <= 480);
    await page.getByTitle("Back").click();
    await page.getByText(/View Chat/).click();
    await page.getByPlaceholder("Type a message...").waitFor();
    await shot(page, "main-chat");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("placeholder")), "Type a message...");
    // The chat input's text is selectable, the rest of the page is not.
    assert.equal(await page.getByPlaceholder("Type a message...").evaluate((e) => getComputedStyle(e).userSelect), "text");
    assert.equal(await page.getByText("AI Chat").evaluate((e) => getComputedStyle(e).userSelect), "none");
    await assertCleanEnd(assert, opened);
  });
});

describe("floating button", () => {
  const FLOAT = { ...STARTUP, resize_float_window: ok(null), drag_float_window: ok(null), drag_end: ok(null) };

  it("at 64 x 64: a primary circle with clear corners", async () => {
    const opened = await open("float", { width: 64, height: 64 }, FLOAT);
    const { page } = opened;
    await page.locator("img[src='/logo-icon.png']").evaluate((img) => img.complete || new Promise((r) => (img.onload = r)));
    const img = await shot(page, "float");
    assert.ok(near(img.at(32 + 18, 32), [201, 74, 21]), `circle colour ${img.at(50, 32)}`);
    assert.equal(img.at(32 + 18, 32)[3], 255);
    for (const [x, y] of [[0, 0], [63, 0], [2, 2], [61, 2]]) assert.equal(img.at(x, y)[3], 0, `corner ${x},${y}`);
    const b = await page.locator("[data-main-button]").boundingBox();
    assert.deepEqual([b.x, b.y, b.width, b.height], [10, 10, 44, 44]);
    assertOwnAssets(opened);
    await assertCleanEnd(assert, opened);
  });

  it("in mode ai_chat a click expands to 64 x 160 with the two blue buttons", async () => {
    const opened = await open("float", { width: 64, height: 64 }, { ...FLOAT, get_settings_cmd: settings({ app_mode: "ai_chat" }) });
    const { page } = opened;
    await page.mouse.click(32, 32);
    await page.waitForFunction(() => window.__fakeNative.calls.some((c) => c.cmd === "resize_float_window"));
    assert.deepEqual(await calls(page, "resize_float_window"), [{ width: 64, height: 160 }]);
    await page.setViewportSize({ width: 64, height: 160 });
    const img = await shot(page, "float-expanded");
    assert.ok(near(img.at(32 + 12, 32), [59, 130, 246]), `top button ${img.at(44, 32)}`);
    assert.ok(near(img.at(32 + 12, 128), [59, 130, 246]), `bottom button ${img.at(44, 128)}`);
    assert.ok(near(img.at(32 + 18, 80), [201, 74, 21]), `main button ${img.at(50, 80)}`);
    await assertCleanEnd(assert, opened);
  });

  it("a real mouse drag moves the window and does not click; a small wobble clicks", async () => {
    const opened = await open("float", { width: 64, height: 64 }, FLOAT);
    const { page } = opened;
    await page.mouse.move(32, 32);
    await page.mouse.down();
    await page.mouse.move(34, 33);
    await page.mouse.move(40, 36);
    await page.mouse.move(45, 30);
    await page.mouse.up();
    await page.waitForFunction(() => window.__fakeNative.calls.some((c) => c.cmd === "drag_end"));
    const drags = await calls(page, "drag_float_window");
    assert.deepEqual(drags, [{ dx: 8, dy: 4 }, { dx: 5, dy: -6 }]);
    await page.mouse.move(32, 32);
    await page.mouse.down();
    await page.mouse.move(34, 34);
    await page.mouse.up();
    await page.waitForFunction(() => window.__fakeNative.calls.some((c) => c.cmd === "plugin:event|emit"));
    assert.deepEqual(await calls(page, "plugin:event|emit"), [{ event: "float-icon-clicked", payload: null }]);
    await assertCleanEnd(assert, opened);
  });
});

describe("island", () => {
  const ISLAND = { ...STARTUP, get_settings_cmd: settings({}), resize_island: ok(null), drag_island_window: ok(null), drag_end: ok(null) };

  // Follows the window through its states as the host would: each asked size becomes the viewport.
  async function enter(page, event, payload, size, name) {
    const before = (await calls(page, "resize_island")).length;
    await fire(page, event, payload);
    await page.waitForFunction((n) => window.__fakeNative.calls.filter((c) => c.cmd === "resize_island").length > n, before);
    const asked = (await calls(page, "resize_island")).at(-1);
    assert.deepEqual(asked, { width: size[0], height: size[1] }, event);
    await page.setViewportSize({ width: size[0], height: size[1] });
    await page.waitForTimeout(400); // let the opening animation end before the picture (not a check of speed)
    const img = await shot(page, `island-${name}`);
    const box = await page.locator("[data-pill], [data-card]").first().boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= size[0] && box.y + box.height <= size[1], `${name} fits: ${JSON.stringify(box)}`);
    return { img, box };
  }

  it("compact, recording, transcribing, chat, suggestion and clarification at their sizes", async () => {
    const opened = await open("island", { width: 200, height: 44 }, ISLAND);
    const { page } = opened;
    let img = await shot(page, "island-compact");
    const pill = await page.locator("[data-pill]").boundingBox();
    assert.equal(pill.height, 40);
    assert.ok(near(img.at(Math.round(pill.x + pill.width / 2), 5), [17, 24, 39], 12), `dark pill ${img.at(100, 5)}`);
    assert.equal(img.at(0, 0)[3], 0);
    assert.ok(await page.getByText("Agent Mode").isVisible());

    ({ img } = await enter(page, "recording-started", null, [340, 44], "recording"));
    assert.equal(await page.locator("[data-timer]").textContent(), "00:00");
    assert.equal(await page.locator("[data-meter] span").count(), 24);
    await fire(page, "audio-level", 0.8);
    await page.waitForFunction(() => [...document.querySelectorAll("[data-meter] span")].some((s) => parseFloat(s.style.height) > 4));

    ({ img } = await enter(page, "recording-stopped", null, [200, 44], "after-recording"));
    ({ img } = await enter(page, "transcribing-started", null, [300, 44], "transcribing"));
    assert.ok(await page.getByText("Processing...").isVisible());

    ({ img } = await enter(page, "agent-selection-context", { voiceCommand: "make it formal", selectedText: "hey there" }, [400, 260], "chat"));
    await fire(page, "agent-brix-response", "Good afternoon, everyone.");
    await page.getByText("Good afternoon, everyone.").waitFor();
    await shot(page, "island-chat-reply");
    const card = await page.locator("[data-card=chat]").boundingBox();
    assert.equal(card.width, 400 - 8);

    ({ img } = await enter(page, "grammar-suggestion", { original: "teh cat sat", corrected: "the cat sat" }, [380, 300], "suggestion"));
    assert.ok(await page.getByText("Grammar Suggestion").isVisible());
    assert.ok((await page.locator("[data-card=suggestion]").boundingBox()).height <= 290);

    ({ img } = await enter(page, "agent-clarification", "Which document do you mean?", [380, 120], "clarification"));
    assert.ok(await page.getByText("Which document do you mean?").isVisible());
    assertOwnAssets(opened);
    await assertCleanEnd(assert, opened);
  });

  it("a real mouse drag on the pill moves the window; a press without moving clicks", async () => {
    const opened = await open("island", { width: 200, height: 44 }, ISLAND);
    const { page } = opened;
    await page.mouse.move(100, 22);
    await page.mouse.down();
    await page.mouse.move(103, 22);
    await page.mouse.move(110, 25);
    await page.mouse.up();
    await page.waitForFunction(() => window.__fakeNative.calls.some((c) => c.cmd === "drag_end"));
    assert.deepEqual(await calls(page, "drag_island_window"), [{ dx: 3, dy: 0 }, { dx: 7, dy: 3 }]);
    await page.mouse.click(100, 22);
    await page.waitForFunction(() => window.__fakeNative.calls.some((c) => c.cmd === "plugin:event|emit"));
    assert.deepEqual(await calls(page, "plugin:event|emit"), [{ event: "float-icon-clicked", payload: null }]);
    await assertCleanEnd(assert, opened);
  });
});

// The product service's stand-in on loopback: it answers the agent requests
// and, unless told otherwise, the page's cross-origin preflight.
async function agentService({ cors = true } = {}) {
  const seen = [];
  const srv = createServer((req, res) => {
    const headers = cors
      ? { "access-control-allow-origin": "*", "access-control-allow-headers": "content-type, authorization", "access-control-allow-methods": "POST" }
      : {};
    if (req.method === "OPTIONS") {
      seen.push({ method: "OPTIONS", path: req.url });
      res.writeHead(204, headers).end();
      return;
    }
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      seen.push({ method: req.method, path: req.url, authorization: req.headers.authorization, type: req.headers["content-type"], body: JSON.parse(body) });
      const data = req.url === "/api/agents/route" ? { action: "run", agent_slug: "writer" } : { text: "Dear team, ...", output_type: "paste" };
      res.writeHead(200, { ...headers, "content-type": "application/json" }).end(JSON.stringify({ success: true, data }));
    });
  });
  await new Promise((r) => srv.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${srv.address().port}`, seen, close: () => new Promise((r) => srv.close(r)) };
}

describe("agent requests from the island page", () => {
  for (const cors of [true, false]) {
    it(cors ? "reach a loopback service that allows the page's origin, and the reply is pasted" : "fall back to the chat when the service sends no CORS headers", async () => {
      const svc = await agentService({ cors });
      try {
        const opened = await open("island", { width: 400, height: 260 }, {
          ...ISLAND_AGENT,
          get_settings_cmd: settings({ app_mode: "ai_paste", api_url: svc.url }),
        });
        const { page } = opened;
        await fire(page, "transcription-result", "write to the team");
        await page.waitForFunction(() =>
          window.__fakeNative.calls.some((c) => c.cmd === "plugin:event|emit" && c.args.event === "agent-brix-response"),
        );
        const reply = (await calls(page, "plugin:event|emit")).find((e) => e.event === "agent-brix-response").payload;
        if (cors) {
          assert.equal(reply, "Dear team, ...");
          await page.waitForFunction(() => window.__fakeNative.calls.some((c) => c.cmd === "paste_text"));
          assert.deepEqual(await calls(page, "paste_text"), [{ text: "Dear team, ..." }]);
          const posts = svc.seen.filter((r) => r.method === "POST");
          assert.deepEqual(
            posts.map((r) => [r.path, r.authorization, r.type]),
            [
              ["/api/agents/route", "Bearer tok-1", "application/json"],
              ["/api/agents/run", "Bearer tok-1", "application/json"],
            ],
          );
          assert.deepEqual(posts[1].body, {
            agent_slug: "writer",
            message: "write to the team",
            context: { selected_text: null, active_app: "Editor" },
            history: [],
          });
          assert.ok(svc.seen.some((r) => r.method === "OPTIONS"), "the page asked the preflight");
        } else {
          assert.equal(reply, "From chat");
          assert.deepEqual(await calls(page, "paste_text"), []);
          await page.getByText("From chat").waitFor();
        }
        await shot(page, cors ? "island-agent-reply" : "island-agent-fallback");
        // The console notes of the refused request are expected here.
        await assertCleanEnd(assert, opened);
      } finally {
        await svc.close();
      }
    });
  }
});

const ISLAND_AGENT = {
  ...STARTUP,
  resize_island: ok(null),
  get_auth_token: ok("tok-1"),
  get_selected_text_cmd: ok(null),
  get_active_app: ok("Editor"),
  paste_text: ok(null),
  ai_chat_cmd: ok("From chat"),
};
