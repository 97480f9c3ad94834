import { render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import App from "../../src/App";
import { viewFromSearch } from "../../src/views/view";
import { deferred, failWith, fakeNative, flush, STARTUP_SIGNED_OUT, type Answer, type FakeNative, viewTestFrame } from "./native";

function jwt(payload: unknown): string {
  const b64 = btoa(JSON.stringify(payload)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  return `eyJhbGciOiJIUzI1NiJ9.${b64}.sig`;
}

const NOW = new Date("2026-12-16T12:00:00Z").getTime();
const SIGNED_IN: Record<string, Answer> = {
  ...STARTUP_SIGNED_OUT,
  has_auth_token_marker: true,
  get_auth_token: "a.b.c",
  get_user_info: { email: "ada@example.com", subscriptionPlan: "pro" },
};

let native: FakeNative;

async function start(url: string, commands: Record<string, Answer>, label = "main") {
  window.history.replaceState(null, "", url);
  native = fakeNative(label, commands);
  const result = render(<App />);
  await flush();
  return result;
}

viewTestFrame();

beforeEach(() => {
  vi.setSystemTime(NOW);
});


describe("view choice", () => {
  it.each([
    ["?view=float", "float"],
    ["?view=island", "island"],
    ["", "main"],
    ["?view=main", "main"],
    ["?view=FLOAT", "main"],
    ["?view=", "main"],
    ["?other=1&view=island", "island"],
  ])("%j selects %s", (search, view) => {
    expect(viewFromSearch(search)).toBe(view);
  });

  it.each([
    ["/index.html?view=float", "float", "float", "h-full select-none"],
    ["/index.html?view=island", "island", "island", "h-full select-none bg-transparent"],
    ["/index.html?view=settings", "main", "main", "h-full select-none"],
  ])("at %s renders the %s view in its wrapper", async (url, label, view, wrapperClass) => {
    const { container } = await start(url, STARTUP_SIGNED_OUT, label);
    const wrapper = container.firstElementChild!;
    expect(wrapper.className).toBe(wrapperClass);
    expect(wrapper.querySelector(`[data-view="${view}"]`)).not.toBeNull();
  });
});

describe("start-up", () => {
  it("issues the sign-in check, update check, settings load and listeners in that order", async () => {
    await start("/index.html", SIGNED_IN);
    const first = (cmd: string) => native.calls.findIndex((c) => c.cmd === cmd);
    expect(first("has_auth_token_marker")).toBeLessThan(first("plugin:updater|check"));
    expect(first("plugin:updater|check")).toBeLessThan(first("get_settings_cmd"));
    expect(first("get_settings_cmd")).toBeLessThan(first("plugin:event|listen"));
    expect(native.listenedEvents()).toEqual([
      "recording-started",
      "recording-stopped",
      "transcribing-started",
      "transcription-result",
      "transcription-error",
      "auth-token-received",
      "mode-changed",
      "open-chat-view",
    ]);
    expect(native.of("get_auth_token")).toHaveLength(1);
    expect(screen.getByText("ada@example.com")).toBeTruthy();
  });

  it("the island also listens for grammar requests, after the transcription result", async () => {
    await start("/index.html?view=island", STARTUP_SIGNED_OUT, "island");
    // The view's own registrations interleave with App's; App's keep their order.
    const order = [
      "recording-started",
      "recording-stopped",
      "transcribing-started",
      "transcription-result",
      "grammar-check-request",
      "transcription-error",
      "auth-token-received",
      "mode-changed",
      "open-chat-view",
    ];
    const seen = native.listenedEvents();
    let at = 0;
    for (const e of seen) if (e === order[at]) at++;
    expect(at).toBe(order.length);
    expect(seen.filter((e) => e === "grammar-check-request")).toHaveLength(1);
  });

  it.each([
    ["no marker", { has_auth_token_marker: false }, false],
    ["marker but no token", { has_auth_token_marker: true, get_auth_token: null }, false],
    ["an opaque token", { has_auth_token_marker: true, get_auth_token: "opaque" }, true],
    ["a token whose middle is not base64 JSON", { has_auth_token_marker: true, get_auth_token: "a.%%%.c" }, true],
    ["a token expiring later", { has_auth_token_marker: true, get_auth_token: jwt({ exp: NOW / 1000 + 60 }) }, true],
    ["a token expiring this second", { has_auth_token_marker: true, get_auth_token: jwt({ exp: NOW / 1000 }) }, false],
    // "~~~" encodes to "fn5-" in the URL-safe alphabet, "?>?" to "Pz4_".
    ["a URL-safe token that expired", { has_auth_token_marker: true, get_auth_token: jwt({ n: "~~~?>?", exp: NOW / 1000 - 1 }) }, false],
    ["a token with exp 0", { has_auth_token_marker: true, get_auth_token: jwt({ exp: 0 }) }, true],
    ["a failing marker check", { has_auth_token_marker: failWith("keychain locked") }, false],
  ])("%s: signed in = %s", async (_name, commands, signedIn) => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    await start("/index.html", { ...SIGNED_IN, ...commands });
    expect(screen.queryByText("Login with Browser") === null).toBe(signedIn);
    expect(native.of("get_user_info")).toHaveLength(signedIn ? 1 : 0);
    if (_name === "a failing marker check") expect(log).toHaveBeenCalledWith("Auth check failed:", "keychain locked");
  });

  it("a failed account request leaves the window signed in without an e-mail", async () => {
    await start("/index.html", { ...SIGNED_IN, get_user_info: failWith("offline") });
    expect(screen.getByText("Start Recording")).toBeTruthy();
    expect(document.querySelector("[data-email]")!.textContent).toBe("");
  });

  it("an available update is downloaded, installed and the app restarted", async () => {
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    await start("/index.html", {
      ...STARTUP_SIGNED_OUT,
      "plugin:updater|check": { rid: 7, version: "1.0.6", currentVersion: "1.0.5" },
      "plugin:updater|download_and_install": null,
      "plugin:process|restart": null,
    });
    expect(log).toHaveBeenCalledWith("Update available: 1.0.6");
    const cmds = native.cmds();
    expect(cmds.indexOf("plugin:updater|download_and_install")).toBeLessThan(cmds.indexOf("plugin:process|restart"));
    expect(native.of("plugin:updater|download_and_install")).toEqual([{ rid: 7 }]);
  });

  it("a refused update check is logged and the window works on", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    await start("/index.html", { ...SIGNED_IN, "plugin:updater|check": failWith("updater.check not allowed") });
    expect(log).toHaveBeenCalledWith("Update check failed:", "updater.check not allowed");
    expect(screen.getByText("Start Recording")).toBeTruthy();
  });

  it("settings set language, mode and read-aloud, with defaults for empty values", async () => {
    await start("/index.html", { ...SIGNED_IN, get_settings_cmd: { language: "de", app_mode: "", tts_enabled: false, tts_voice: "" } });
    expect(screen.getByRole("button", { name: "DE" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByText("Ready")).toBeTruthy(); // "" reads as stt
    await start("/index.html", { ...SIGNED_IN, get_settings_cmd: { language: "en", app_mode: "ai_chat" } });
    expect(screen.getAllByRole("switch", { name: "Read aloud (TTS)" }).at(-1)!.getAttribute("aria-checked")).toBe("true");
  });

  it("removes every listener when App goes, also one still being registered", async () => {
    const { unmount } = await start("/index.html", SIGNED_IN);
    expect(native.listening("recording-started")).toBe(1);
    unmount();
    await flush();
    for (const e of native.listenedEvents()) expect(native.listening(e)).toBe(0);

    const slow = deferred<number>();
    window.history.replaceState(null, "", "/index.html");
    native = fakeNative("main", SIGNED_IN);
    const ipc = window.__QUORVELIN_IPC__!;
    let held: { id: number } | null = null;
    const post = ipc.postMessage.bind(ipc);
    ipc.postMessage = (text: string) => {
      const m = JSON.parse(text);
      if (m.cmd === "plugin:event|listen" && m.args.event === "recording-stopped" && !held) {
        held = m;
        native.calls.push({ cmd: m.cmd, args: m.args });
        return;
      }
      post(text);
    };
    const second = render(<App />);
    await flush();
    second.unmount();
    slow.resolve(1);
    // The registration answered after the unmount is taken back at once.
    window.__QUORVELIN_RECEIVE__!({ kind: "response", id: held!.id, ok: true, value: 99 });
    await flush();
    expect(native.calls.filter((c) => c.cmd === "plugin:event|unlisten").map((c) => c.args.event)).toContain("recording-stopped");
  });
});

describe("listeners", () => {
  it("follow the recording events", async () => {
    await start("/index.html", SIGNED_IN);
    await native.fire("recording-started");
    expect(screen.getByText("Recording")).toBeTruthy();
    expect(screen.getByText("Cmd+M to stop")).toBeTruthy();
    await native.fire("recording-stopped");
    await native.fire("transcribing-started");
    expect(screen.getAllByText("Transcribing...")).toHaveLength(2);
    await native.fire("transcription-result", "hello");
    expect(screen.getByText("Ready")).toBeTruthy();
  });

  it("mode-changed sets the mode and open-chat-view opens the chat once", async () => {
    await start("/index.html", SIGNED_IN);
    await native.fire("mode-changed", "ai_paste");
    expect(screen.getByText("Agent Ready")).toBeTruthy();
    await native.fire("open-chat-view");
    expect(screen.getByText("AI Chat")).toBeTruthy();
    screen.getByTitle("Back").click();
    await flush();
    expect(screen.getByText("Agent Ready")).toBeTruthy();
  });
});

describe("the mode the handlers read", () => {
  // "mode-changed" and the request come in one task: the handler must see
  // the new mode before React renders again.
  const ISLAND: Record<string, Answer> = {
    ...STARTUP_SIGNED_OUT,
    resize_island: null,
    get_selected_text_cmd: null,
    get_active_app: "Editor",
    get_auth_token: null,
    ai_chat_cmd: "reply",
  };
  it.each([
    ["stt", "ai_paste", "grammar-check-request", true],
    ["ai_paste", "stt", "grammar-check-request", false],
    ["stt", "ai_paste", "transcription-result", true],
    ["ai_chat", "stt", "transcription-result", false],
  ])("from %s, mode-changed to %s with a %s in the same task: handled %s", async (from, to, event, handled) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))));
    await start("/index.html?view=island", { ...ISLAND, get_settings_cmd: { app_mode: from, tts_enabled: false } }, "island");
    await native.fireTogether(["mode-changed", to], [event, "Their going home today."]);
    const ran = event === "grammar-check-request" ? native.of("ai_chat_cmd").length > 0 : native.of("get_selected_text_cmd").length > 0;
    expect(ran).toBe(handled);
  });
});

describe("a main panel made for a chat click", () => {
  // Its page cannot have heard the "open-chat-view" sent with its creation:
  // the request is in its address.
  it.each([
    ["/index.html?open=chat", "chat"],
    ["/index.html?view=main&open=chat", "chat"],
    ["/index.html?open=settings", "main"],
    ["/index.html", "main"],
  ])("%s opens the %s sub-view", async (url, sub) => {
    await start(url, SIGNED_IN);
    expect(document.querySelector("[data-view=main]")!.getAttribute("data-subview")).toBe(sub);
    if (sub === "chat") {
      // Handled once: back to the main view, it stays there.
      screen.getByTitle("Back").click();
      await flush();
      expect(document.querySelector("[data-view=main]")!.getAttribute("data-subview")).toBe("main");
    }
  });
});

describe("transcription errors", () => {
  it.each([
    ["Not logged in", null],
    ["Upload failed: 401 Unauthorized", null],
    ["Rate Limit exceeded", "Too many requests, please wait"],
    ["HTTP 429", "Too many requests, please wait"],
    ["Transcription returned empty text", "No speech detected"],
    ["Recording too short", "Recording too short"],
    ["", "Transcription failed, please try again"],
    [null, "Transcription failed, please try again"],
    ["Mic not detecting audio. Check your microphone and try again.", "Transcription failed, please try again"],
  ])("%j shows %j", async (payload, shown) => {
    await start("/index.html", SIGNED_IN);
    await native.fire("transcription-error", payload);
    const banner = screen.queryByRole("alert");
    if (shown === null) {
      expect(banner).toBeNull();
      expect(screen.getByText("Login with Browser")).toBeTruthy();
    } else {
      expect(banner!.textContent).toBe(shown);
      expect(banner!.className).toContain(/too many|too short/i.test(shown) ? "bg-amber-50 text-amber-700" : "bg-gray-100 text-gray-600");
    }
  });

  it("each error's 8000 ms timer runs to its end, clearing a later message early", async () => {
    await start("/index.html", SIGNED_IN);
    await native.fire("transcription-error", "Recording too short");
    await vi.advanceTimersByTimeAsync(5000);
    await native.fire("transcription-error", "Rate limit");
    expect(screen.getByRole("alert").textContent).toBe("Too many requests, please wait");
    await vi.advanceTimersByTimeAsync(2999);
    expect(screen.queryByRole("alert")).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("a recording start clears the message", async () => {
    await start("/index.html", SIGNED_IN);
    await native.fire("transcription-error", "boom");
    await native.fire("recording-started");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("turns the float red for 1500 ms from each error", async () => {
    await start("/index.html?view=float", { ...STARTUP_SIGNED_OUT, resize_float_window: null }, "float");
    const button = () => document.querySelector("[data-main-button]")!.className;
    await native.fire("transcription-error", "x");
    expect(button()).toContain("bg-red-500");
    await vi.advanceTimersByTimeAsync(1000);
    await native.fire("transcription-error", "y");
    await vi.advanceTimersByTimeAsync(500);
    // The first error's timer already clears the flag.
    expect(button()).not.toContain("bg-red-500");
  });
});

describe("sign-in and logout", () => {
  it("Login with Browser opens the sign-in page, then a token signs the window in and hides it", async () => {
    await start("/index.html", { ...STARTUP_SIGNED_OUT, "plugin:shell|open": null });
    screen.getByText("Login with Browser").click();
    await flush();
    expect(native.of("plugin:shell|open")).toEqual([{ path: "https://www.unit.test/auth/desktop-callback" }]);
    expect(screen.getByText("Signing in...")).toBeTruthy();

    Object.assign(native.commands, { save_auth_token: null, get_user_info: { email: "ada@example.com" }, "plugin:window|hide": null });
    await native.fire("auth-token-received", "tok-1");
    expect(native.of("save_auth_token")).toEqual([{ token: "tok-1" }]);
    expect(native.of("plugin:window|hide")).toHaveLength(1);
    expect(screen.getByText("ada@example.com")).toBeTruthy();
  });

  it.each([null, 42, { token: "tok" }, ""])("an auth-token-received carrying %j is ignored: nothing saved, still signed out", async (payload) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await start("/index.html", { ...STARTUP_SIGNED_OUT, save_auth_token: null, get_user_info: null, "plugin:window|hide": null });
    await native.fire("auth-token-received", payload);
    expect(native.of("save_auth_token")).toEqual([]);
    expect(native.of("plugin:window|hide")).toEqual([]);
    expect(screen.getByText("Login with Browser")).toBeTruthy();
  });

  it("a failed browser open changes nothing", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    await start("/index.html", { ...STARTUP_SIGNED_OUT, "plugin:shell|open": failWith("no browser") });
    screen.getByText("Login with Browser").click();
    await flush();
    expect(log).toHaveBeenCalledWith("Failed to open login URL:", "no browser");
    expect(screen.queryByText("Signing in...")).toBeNull();
  });

  it("a token that cannot be saved ends the signing-in state and stays signed out", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    await start("/index.html", { ...STARTUP_SIGNED_OUT, "plugin:shell|open": null, save_auth_token: failWith("keychain refused") });
    screen.getByText("Login with Browser").click();
    await flush();
    await native.fire("auth-token-received", "tok");
    expect(log).toHaveBeenCalledWith("Failed to save auth token:", "keychain refused");
    expect(screen.getByText("Login with Browser")).toBeTruthy();
  });

  it("the float saves the token too but does not hide itself", async () => {
    await start("/index.html?view=float", { ...STARTUP_SIGNED_OUT, save_auth_token: null, get_user_info: null }, "float");
    await native.fire("auth-token-received", "tok");
    expect(native.cmds().slice(-2)).toEqual(["save_auth_token", "get_user_info"]);
  });

  it("logout signs out; a failed logout keeps the window signed in", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    await start("/index.html", { ...SIGNED_IN, logout: failWith("nope") });
    screen.getByTitle("Logout").click();
    await flush();
    expect(log).toHaveBeenCalledWith("Logout failed:", "nope");
    expect(screen.getByText("ada@example.com")).toBeTruthy();
    native.commands.logout = null;
    screen.getByTitle("Logout").click();
    await flush();
    expect(screen.getByText("Welcome to Quorvelin")).toBeTruthy();
  });
});
