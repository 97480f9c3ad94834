import { cleanup, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import App from "../../src/App";
import { apiPost } from "../../src/lib/api";
import { countWords, GRAMMAR_PROMPT, MIC_CHECK_MESSAGE } from "../../src/lib/agent";
import { deferred, failWith, fakeNative, flush, STARTUP_SIGNED_OUT, type Answer, type FakeNative, viewTestFrame } from "./native";

let native: FakeNative;
let requests: Array<{ url: string; headers: Record<string, string>; body: unknown }>;

function json(status: number, body: unknown, statusText = "") {
  return new Response(typeof body === "string" ? body : JSON.stringify(body), { status, statusText, headers: { "content-type": "application/json" } });
}

// The product service as fetch sees it: one answer per path.
function service(answers: Record<string, Response | (() => Response)>) {
  requests = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      requests.push({ url, headers: init.headers as Record<string, string>, body: JSON.parse(init.body as string) });
      const path = new URL(url).pathname;
      const a = answers[path];
      if (!a) throw new TypeError("Failed to fetch");
      return typeof a === "function" ? a() : a.clone();
    }),
  );
}

const SETTINGS = { language: "en", app_mode: "ai_paste", api_url: "http://svc.test", tts_enabled: false, tts_voice: "Alex" };
const CONTEXT_OK: Record<string, Answer> = {
  get_selected_text_cmd: "the selection",
  get_active_app: "Editor",
  take_screenshot_cmd: "iVBORw0KGgo=",
};

async function start(url: string, label: string, commands: Record<string, Answer>) {
  window.history.replaceState(null, "", url);
  native = fakeNative(label, { ...STARTUP_SIGNED_OUT, get_settings_cmd: SETTINGS, get_auth_token: "tok", ...commands });
  render(<App />);
  await flush();
}

viewTestFrame();


describe("apiPost", () => {
  beforeEach(() => {
    native = fakeNative("island", { get_auth_token: "tok", get_settings_cmd: { api_url: "http://svc.test/" } });
  });

  it("posts JSON with the bearer token to the stored base, unchanged, and yields data", async () => {
    service({ "//x": json(200, { success: true, data: { a: 1 } }) });
    await expect(apiPost("/x", { m: "hi" })).resolves.toEqual({ a: 1 });
    expect(requests).toEqual([
      { url: "http://svc.test//x", headers: { "Content-Type": "application/json", Authorization: "Bearer tok" }, body: { m: "hi" } },
    ]);
  });

  it("sends no Authorization without a token and falls back to the default base when the stored one is empty", async () => {
    native = fakeNative("island", { get_auth_token: null, get_settings_cmd: { api_url: "" } });
    service({ "/x": json(200, { data: null }) });
    await expect(apiPost("/x", {})).resolves.toBeNull();
    expect(requests[0].url).toBe("https://api.unit.test/x");
    expect(requests[0].headers).toEqual({ "Content-Type": "application/json" });
  });

  it.each([
    ["the error's message", json(400, { error: { message: "Bad agent" }, detail: "d" }), "Bad agent"],
    ["detail when the error has no message", json(422, { error: { code: "X" }, detail: "Missing field" }), "Missing field"],
    ["the status when neither is there", json(500, { success: false }), "API error 500"],
    ["the status text when the body is not JSON", json(502, "<html>oops</html>", "Bad Gateway"), "Bad Gateway"],
    ["the status when the body is not JSON and has no status text", json(503, "oops"), "API error 503"],
    ["a missing data member", json(200, { success: true }), "API response has no data"],
  ])("fails with %s", async (_name, response, message) => {
    service({ "/x": response });
    native = fakeNative("island", { get_auth_token: "tok", get_settings_cmd: { api_url: "http://svc.test" } });
    await expect(apiPost("/x", {})).rejects.toThrow(message);
  });

  it("fails when the token cannot be read, before any request", async () => {
    native = fakeNative("island", { get_auth_token: failWith("keychain") });
    service({});
    await expect(apiPost("/x", {})).rejects.toBe("keychain");
    expect(requests).toEqual([]);
  });
});

describe("agent flow in the island", () => {
  const route = (data: unknown) => json(200, { success: true, data });

  it.each([
    [
      "clarify: asks the question and sends no run request",
      { "/api/agents/route": route({ action: "clarify", question: "Which file?" }) },
      [["agent-selection-context", { voiceCommand: "fix this", selectedText: "the selection" }], ["agent-clarification", "Which file?"]],
      [],
    ],
    [
      "show: a reply that is not to be pasted",
      { "/api/agents/route": route({ agent_slug: "writer" }), "/api/agents/run": route({ text: "Done.", output_type: "text" }) },
      [["agent-selection-context", { voiceCommand: "fix this", selectedText: "the selection" }], ["agent-brix-response", "Done."]],
      [],
    ],
    [
      "paste: the reply is shown and pasted",
      { "/api/agents/route": route({ agent_slug: "writer" }), "/api/agents/run": route({ text: "Fixed", output_type: "paste" }) },
      [["agent-selection-context", { voiceCommand: "fix this", selectedText: "the selection" }], ["agent-brix-response", "Fixed"]],
      ["Fixed"],
    ],
    [
      "a run without text shows and pastes nothing",
      { "/api/agents/route": route({ agent_slug: "writer" }), "/api/agents/run": route({ output_type: "paste" }) },
      [["agent-selection-context", { voiceCommand: "fix this", selectedText: "the selection" }]],
      [],
    ],
  ])("%s", async (_name, answers, events, pasted) => {
    service(answers);
    await start("/index.html?view=island", "island", { ...CONTEXT_OK, paste_text: null, resize_island: null });
    await native.fire("transcription-result", "fix this");
    expect(native.emitted()).toEqual(events);
    expect(native.of("paste_text").map((a) => a.text)).toEqual(pasted);
    expect(native.of("take_screenshot_cmd")).toEqual([]);
    expect(requests[0]).toMatchObject({
      url: "http://svc.test/api/agents/route",
      body: { message: "fix this", context: { selected_text: "the selection", active_app: "Editor" } },
    });
    if (requests[1]) {
      expect(requests[1].body).toEqual({
        agent_slug: "writer",
        message: "fix this",
        context: { selected_text: "the selection", active_app: "Editor" },
        history: [],
      });
    }
  });

  it("adds the screenshot for the agent that studies the screen, for the run request only", async () => {
    service({ "/api/agents/route": route({ agent_slug: "study" }), "/api/agents/run": route({ text: "It is a chart." }) });
    await start("/index.html?view=island", "island", { ...CONTEXT_OK, get_selected_text_cmd: null, resize_island: null });
    await native.fire("transcription-result", "what is this");
    expect(Object.keys((requests[0].body as { context: object }).context)).toEqual(["selected_text", "active_app"]);
    expect((requests[1].body as { context: object }).context).toEqual({ selected_text: null, active_app: "Editor", screen_image: "iVBORw0KGgo=" });
    expect(native.emitted()[0]).toEqual(["agent-user-message", "what is this"]);
  });

  it.each([
    ["a route failure", { "/api/agents/route": json(500, { detail: "router down" }) }],
    ["a run failure", { "/api/agents/route": json(200, { data: { agent_slug: "w" } }), "/api/agents/run": json(401, {}) }],
    ["a route answer without data", { "/api/agents/route": json(200, { success: true }) }],
  ])("%s falls back to the chat, whose reply is shown but never pasted", async (_name, answers) => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    service(answers);
    await start("/index.html?view=island", "island", {
      ...CONTEXT_OK,
      ai_chat_cmd: "From chat",
      resize_island: null,
    });
    await native.fire("transcription-result", "fix this");
    expect(native.of("ai_chat_cmd")).toEqual([{ message: "fix this", history: [], systemPrompt: null }]);
    expect(native.emitted().at(-1)).toEqual(["agent-brix-response", "From chat"]);
    expect(native.of("paste_text")).toEqual([]);
    expect(log.mock.calls[0][0]).toBe("Agent mode processing failed:");
  });

  it("a failing fallback is logged; context commands that fail are left out", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    service({});
    await start("/index.html?view=island", "island", {
      get_selected_text_cmd: failWith("no access"),
      get_active_app: failWith("no app"),
      ai_chat_cmd: failWith("chat down"),
      resize_island: null,
    });
    await native.fire("transcription-result", "hello");
    expect(log).toHaveBeenCalledWith("Fallback AI chat also failed:", "chat down");
    expect(native.emitted()).toEqual([["agent-user-message", "hello"]]);
  });

  it.each([
    ["stt", "hello"],
    ["ai_paste", ""],
  ])("does not run in mode %s with transcript %j", async (mode, text) => {
    service({});
    await start("/index.html?view=island", "island", { get_settings_cmd: { ...SETTINGS, app_mode: mode } });
    await native.fire("transcription-result", text);
    expect(native.cmds().filter((c) => c !== "plugin:event|emit").slice(-1)).toEqual(["get_settings_cmd"]);
    expect(requests).toEqual([]);
  });

  it("does not run in the main panel or the float on a transcription result", async () => {
    service({});
    await start("/index.html?view=float", "float", {});
    await native.fire("transcription-result", "hello");
    expect(native.of("get_selected_text_cmd")).toEqual([]);
  });

  it("reads the reply aloud with the chosen voice when read-aloud is on", async () => {
    service({ "/api/agents/route": route({ agent_slug: "w" }), "/api/agents/run": route({ text: "Hi there" }) });
    await start("/index.html?view=island", "island", {
      ...CONTEXT_OK,
      resize_island: null,
      speak_text_cmd: null,
    });
    native.commands.get_settings_cmd = { ...SETTINGS, tts_enabled: true, tts_voice: "Moira" };
    await native.fire("transcription-result", "hi");
    expect(native.of("speak_text_cmd")).toEqual([{ text: "Hi there", voice: "Moira" }]);
  });
});

describe("agent flow of the main panel", () => {
  const signedIn = { has_auth_token_marker: true, get_auth_token: "tok", get_user_info: { email: "a@b.c" } };
  const route = (data: unknown) => json(200, { success: true, data });

  async function recordAndStop(commands: Record<string, Answer>, mode = "ai_paste") {
    await start("/index.html", "main", {
      ...signedIn,
      get_settings_cmd: { ...SETTINGS, app_mode: mode },
      start_recording_cmd: null,
      stop_and_transcribe_cmd: "fix this",
      ...commands,
    });
    screen.getByText(mode === "ai_paste" || mode === "ai_chat" ? "Ask AI" : "Start Recording").click();
    await flush();
    screen.getByText("Stop Recording").click();
    await flush();
  }

  it("sends the screenshot with both requests and pastes a paste reply", async () => {
    service({ "/api/agents/route": route({ agent_slug: "w" }), "/api/agents/run": route({ text: "Fixed", output_type: "paste" }) });
    await recordAndStop({ ...CONTEXT_OK, paste_text: null });
    const full = { selected_text: "the selection", active_app: "Editor", screen_image: "iVBORw0KGgo=" };
    expect((requests[0].body as { context: object }).context).toEqual(full);
    expect((requests[1].body as { context: object }).context).toEqual(full);
    expect(native.of("paste_text")).toEqual([{ text: "Fixed" }]);
    expect(screen.getByText("Ask AI")).toBeTruthy();
  });

  it.each([
    ["with a selection, the fallback reply is pasted", "the selection", ["From chat"]],
    ["without a selection, it is only shown", null, []],
  ])("%s", async (_name, selection, pasted) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    service({ "/api/agents/route": json(503, {}) });
    await recordAndStop({ ...CONTEXT_OK, get_selected_text_cmd: selection, ai_chat_cmd: "From chat", paste_text: null });
    expect(warn.mock.calls[0][0]).toBe("Agent runtime failed, falling back to direct AI:");
    expect(native.emitted().at(-1)).toEqual(["agent-brix-response", "From chat"]);
    expect(native.of("paste_text").map((a) => a.text)).toEqual(pasted);
  });

  it("a failed fallback ends the record flow with its log and the button idle", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    service({});
    await recordAndStop({ ...CONTEXT_OK, ai_chat_cmd: failWith("chat down") }, "ai_chat");
    expect(log).toHaveBeenCalledWith("Recording/transcription/AI failed:", "chat down");
    expect(screen.getByText("Ask AI")).toBeTruthy();
  });
});

describe("grammar check", () => {
  it.each([
    ["a correction is offered, trimmed", "  Their going home. ", "They're going home.\n", [["grammar-suggestion", { original: "  Their going home. ", corrected: "They're going home." }]]],
    ["no changes, with white space", "Fine text here", "  __NO_CHANGES__ \n", []],
    ["a reply equal to the selection once trimmed", " Fine text here ", "Fine text here", []],
  ])("%s", async (_name, selected, reply, events) => {
    await start("/index.html?view=island", "island", { ai_chat_cmd: reply, resize_island: null });
    await native.fire("grammar-check-request", selected);
    expect(native.of("ai_chat_cmd")).toEqual([{ message: selected, history: [], systemPrompt: GRAMMAR_PROMPT }]);
    expect(native.emitted().filter(([e]) => e === "grammar-suggestion")).toEqual(events);
  });

  it("runs only in mode ai_paste, and logs a failure", async () => {
    await start("/index.html?view=island", "island", { get_settings_cmd: { ...SETTINGS, app_mode: "ai_chat" } });
    await native.fire("grammar-check-request", "Some text here");
    expect(native.of("ai_chat_cmd")).toEqual([]);
    cleanup();
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    await start("/index.html?view=island", "island", { ai_chat_cmd: failWith("down") });
    await native.fire("grammar-check-request", "Some text here");
    expect(log).toHaveBeenCalledWith("Grammar check failed:", "down");
  });
});

describe("microphone check", () => {
  const stt = { get_settings_cmd: { ...SETTINGS, app_mode: "stt" } };

  it.each([
    ["two words stop the recording with the message", "hello there", true],
    ["nothing at all stops it", "   ", true],
    ["three words let it run on", "hello there friend", false],
  ])("%s", async (_name, preview, stops) => {
    await start("/index.html?view=float", "float", { ...stt, preview_transcribe_cmd: preview, stop_recording_cmd: failWith("Not recording"), resize_float_window: null });
    await native.fire("recording-started");
    await vi.advanceTimersByTimeAsync(9999);
    expect(native.of("preview_transcribe_cmd")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    await flush();
    expect(native.of("preview_transcribe_cmd")).toHaveLength(1);
    expect(native.of("stop_recording_cmd")).toHaveLength(stops ? 1 : 0);
    expect(native.emitted()).toEqual(stops ? [["transcription-error", MIC_CHECK_MESSAGE]] : []);
    // Checked once per recording.
    await vi.advanceTimersByTimeAsync(30_000);
    expect(native.of("preview_transcribe_cmd")).toHaveLength(1);
  });

  it("the stop comes before the message, and the window shows itself idle", async () => {
    await start("/index.html?view=float", "float", { ...stt, preview_transcribe_cmd: "", stop_recording_cmd: [1, 2], resize_float_window: null });
    await native.fire("recording-started");
    await vi.advanceTimersByTimeAsync(10_000);
    await flush();
    const cmds = native.cmds();
    expect(cmds.indexOf("stop_recording_cmd")).toBeLessThan(cmds.lastIndexOf("plugin:event|emit"));
    expect(document.querySelector("[data-main-button]")!.getAttribute("title")).toBe("Start Recording (Cmd+M)");
  });

  it("a recording stopped before 10 s, or in an AI mode, is never checked", async () => {
    await start("/index.html?view=float", "float", { ...stt, resize_float_window: null });
    await native.fire("recording-started");
    await vi.advanceTimersByTimeAsync(9000);
    await native.fire("recording-stopped");
    await vi.advanceTimersByTimeAsync(20_000);
    cleanup();
    await start("/index.html?view=float", "float", { resize_float_window: null });
    await native.fire("recording-started");
    await vi.advanceTimersByTimeAsync(20_000);
    // No preview was scripted: any check would show as an unexpected command.
  });

  it("a mode change cancels the pending check; back in stt the full wait starts again", async () => {
    await start("/index.html?view=float", "float", { ...stt, preview_transcribe_cmd: "one two three", resize_float_window: null });
    await native.fire("recording-started");
    await vi.advanceTimersByTimeAsync(6000);
    await native.fire("mode-changed", "ai_paste");
    await vi.advanceTimersByTimeAsync(6000);
    await native.fire("mode-changed", "stt");
    await vi.advanceTimersByTimeAsync(9999);
    expect(native.of("preview_transcribe_cmd")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(native.of("preview_transcribe_cmd")).toHaveLength(1);
  });

  it("a failed preview lets the recording go on; a preview answered after the recording ended does nothing", async () => {
    await start("/index.html?view=float", "float", { ...stt, preview_transcribe_cmd: failWith("upload failed"), resize_float_window: null });
    await native.fire("recording-started");
    await vi.advanceTimersByTimeAsync(10_000);
    await flush();
    expect(native.emitted()).toEqual([]);
    cleanup();

    const late = deferred<string>();
    await start("/index.html?view=float", "float", { ...stt, preview_transcribe_cmd: late.answer, resize_float_window: null });
    await native.fire("recording-started");
    await vi.advanceTimersByTimeAsync(10_000);
    await native.fire("recording-stopped");
    late.resolve("");
    await flush();
    expect(native.of("stop_recording_cmd")).toEqual([]);
    expect(native.emitted()).toEqual([]);
  });

  it.each([
    ["", 0],
    ["  one  ", 1],
    ["one\ttwo\nthree", 3],
  ])("counts the words of %j as %i", (text, n) => {
    expect(countWords(text)).toBe(n);
  });
});
