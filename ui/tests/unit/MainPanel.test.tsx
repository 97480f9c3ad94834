import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import App from "../../src/App";
import { deferred, failWith, fakeNative, flush, STARTUP_SIGNED_OUT, type Answer, type FakeNative, viewTestFrame } from "./native";

// A stored settings file, keys in the file's order (not the form's).
const STORED = {
  recording_mode: "toggle",
  language: "fr",
  launch_at_login: false,
  show_widget: true,
  api_url: "https://api.example.test",
  hotkey: "CmdOrCtrl+Shift+K",
  float_edge: "right",
  float_position: 0.25,
  auto_follow_monitor: true,
  auto_paste: false,
  app_mode: "stt",
  tts_enabled: true,
  tts_voice: "Karen",
  openclaw_url: "",
  openclaw_token: "",
  openclaw_agent_id: "",
};

let native: FakeNative;

async function start(settings: Record<string, unknown> = {}, commands: Record<string, Answer> = {}) {
  window.history.replaceState(null, "", "/index.html");
  native = fakeNative("main", {
    ...STARTUP_SIGNED_OUT,
    has_auth_token_marker: true,
    get_auth_token: "a.b.c",
    get_user_info: { email: "ada@example.com" },
    get_settings_cmd: { ...STORED, ...settings },
    ...commands,
  });
  render(<App />);
  await flush();
}

const click = async (el: HTMLElement) => {
  fireEvent.click(el);
  await flush();
};
const byText = (t: string) => screen.getByText(t, { exact: true });

viewTestFrame();


describe("main view", () => {
  it.each([
    // mode, event, status text, colour, dot, record button text, button colour
    ["stt", null, "Ready", "text-green-500", "bg-green-500", "Start Recording", "bg-primary"],
    ["ai_paste", null, "Agent Ready", "text-green-500", "bg-green-500", "Ask AI", "bg-green-600"],
    ["ai_chat", null, "Ready", "text-green-500", "bg-green-500", "Ask AI", "bg-primary"],
    ["stt", "recording-started", "Recording", "text-primary", "bg-primary animate-pulse", "Stop Recording", "bg-red-500"],
    ["ai_paste", "recording-started", "Recording", "text-primary", "bg-primary animate-pulse", "Stop Recording", "bg-red-500"],
    ["stt", "transcribing-started", "Transcribing...", "text-yellow-500", "bg-yellow-500", "Transcribing...", "bg-primary"],
    ["ai_paste", "transcribing-started", "AI Thinking...", "text-yellow-500", "bg-yellow-500", "AI Thinking...", "bg-green-600"],
  ])("mode %s after %s: %s", async (mode, event, text, colour, dot, recordText, buttonColour) => {
    await start({ app_mode: mode });
    if (event) await native.fire(event);
    const status = document.querySelector("[data-status]")!;
    expect(status.textContent).toBe(text);
    expect(status.className).toContain(colour);
    expect(document.querySelector("[data-status-dot]")!.className).toContain(dot);
    const record = document.querySelector<HTMLButtonElement>("[data-record]")!;
    expect(record.textContent).toBe(recordText);
    expect(record.className).toContain(buttonColour);
    expect(record.disabled).toBe(event === "transcribing-started");
  });

  it.each([
    ["stt", true, false, false, false],
    ["ai_paste", false, true, true, false],
    ["ai_chat", false, false, true, true],
  ])("mode %s: highlighted STT %s, Agent %s, read-aloud row %s, chat link %s", async (mode, stt, agent, tts, chat) => {
    await start({ app_mode: mode });
    expect(byText("STT").className.includes("bg-primary text-white")).toBe(stt);
    expect(byText("Agent Mode").className.includes("bg-green-600 text-white")).toBe(agent);
    expect(screen.queryByText("Read aloud (TTS)") !== null).toBe(tts);
    const link = screen.queryByText(/^View Chat/);
    expect(link !== null).toBe(chat);
    if (link) expect(link.textContent).toBe("View Chat (0 messages)");
  });

  it("highlights the language in use, none for an unknown code; the buttons wrap in order", async () => {
    await start({ language: "xx" });
    const codes = ["EN", "ES", "FR", "DE", "JA", "KO", "ZH", "PT", "IT", "NL", "RU", "AR", "HI"];
    const buttons = codes.map((c) => screen.getByRole("button", { name: c }));
    expect(buttons.filter((b) => b.getAttribute("aria-pressed") === "true")).toEqual([]);
    expect(buttons[0].parentElement!.className).toContain("flex-wrap");
  });

  it("mode, language and read-aloud buttons set the state at once and save one key of the stored settings", async () => {
    await start({}, { save_settings_cmd: null });
    await click(byText("Agent Mode"));
    expect(document.querySelector("[data-status]")!.textContent).toBe("Agent Ready");
    await click(screen.getByRole("button", { name: "JA" }));
    await click(screen.getByRole("switch", { name: "Read aloud (TTS)" }));
    const saved = native.of("save_settings_cmd").map((a) => a.settings as Record<string, unknown>);
    expect(saved.map((s) => [s.app_mode, s.language, s.tts_enabled])).toEqual([
      ["ai_paste", "fr", true],
      ["stt", "ja", true],
      ["stt", "fr", false],
    ]);
    // Everything else goes back as it came, in the file's order.
    for (const s of saved) expect(Object.keys(s)).toEqual(Object.keys(STORED));
    // The mode reaches the other windows.
    expect(native.emitted()).toEqual([["mode-changed", "ai_paste"]]);
    expect(screen.getByRole("switch", { name: "Read aloud (TTS)" }).getAttribute("aria-checked")).toBe("false");
  });

  it("a failed save is silent and keeps the new mode; no mode-changed is sent", async () => {
    await start({}, { save_settings_cmd: failWith("disk full") });
    await click(byText("Agent Mode"));
    expect(document.querySelector("[data-status]")!.textContent).toBe("Agent Ready");
    expect(native.emitted()).toEqual([]);
  });

  it("Settings opens the form, Quit exits with 0, the account row shows the e-mail", async () => {
    await start({}, { "plugin:process|exit": null });
    expect(document.querySelector("[data-email]")!.textContent).toBe("ada@example.com");
    await click(byText("Quit"));
    expect(native.of("plugin:process|exit")).toEqual([{ code: 0 }]);
    await click(byText("Settings"));
    expect(screen.getByText("Save Settings")).toBeTruthy();
  });

  it("the signed-out screen has its texts and a quit button", async () => {
    await start({}, { has_auth_token_marker: false, "plugin:process|exit": null });
    expect(byText("Welcome to Quorvelin")).toBeTruthy();
    expect(byText("Login to start using voice-to-text transcription across your entire Mac.")).toBeTruthy();
    expect(screen.getByText("You will be redirected to www.unit.test to sign in.")).toBeTruthy();
    await click(screen.getByText("Quit Quorvelin"));
    expect(native.of("plugin:process|exit")).toEqual([{ code: 0 }]);
  });
});

describe("record button", () => {
  it("stt: start, then stop transcribes and pastes, with the button busy meanwhile", async () => {
    const stop = deferred<string>();
    await start({}, { start_recording_cmd: null, stop_and_transcribe_cmd: stop.answer, paste_text: null });
    await click(byText("Start Recording"));
    expect(byText("Stop Recording")).toBeTruthy();
    await click(byText("Stop Recording"));
    const record = document.querySelector<HTMLButtonElement>("[data-record]")!;
    expect(record.textContent).toBe("Transcribing...");
    expect(record.disabled).toBe(true);
    // A click while transcribing does nothing.
    await click(record);
    stop.resolve("hello world");
    await flush();
    expect(native.cmds().filter((c) => !c.startsWith("plugin:") && c !== "get_settings_cmd").slice(-3)).toEqual([
      "start_recording_cmd",
      "stop_and_transcribe_cmd",
      "paste_text",
    ]);
    expect(native.of("paste_text")).toEqual([{ text: "hello world" }]);
    expect(byText("Start Recording")).toBeTruthy();
  });

  it.each([
    ["a failed start", { start_recording_cmd: failWith("No default audio input device found") }, "Failed to start recording:", "Start Recording"],
    [
      "a failed stop",
      { start_recording_cmd: null, stop_and_transcribe_cmd: failWith("Recording too short") },
      "Recording/transcription/AI failed:",
      "Start Recording",
    ],
    [
      "a failed paste",
      { start_recording_cmd: null, stop_and_transcribe_cmd: "hi", paste_text: failWith("Accessibility permission not granted") },
      "Recording/transcription/AI failed:",
      "Start Recording",
    ],
  ])("%s is logged and shows no message", async (_name, commands, logText, idle) => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    await start({}, commands);
    await click(byText("Start Recording"));
    if (screen.queryByText("Stop Recording")) await click(byText("Stop Recording"));
    expect(log.mock.calls[0][0]).toBe(logText);
    expect(byText(idle)).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("a double press while the start is on its way starts one recording", async () => {
    const started = deferred<null>();
    await start({}, { start_recording_cmd: started.answer });
    fireEvent.click(byText("Start Recording"));
    fireEvent.click(byText("Start Recording"));
    await flush();
    started.resolve(null);
    await flush();
    expect(native.of("start_recording_cmd")).toHaveLength(1);
    expect(byText("Stop Recording")).toBeTruthy();
  });

  it("a recording started by the shortcut is stopped through the panel's own command", async () => {
    await start({}, { stop_and_transcribe_cmd: "typed", paste_text: null });
    await native.fire("recording-started");
    await click(byText("Stop Recording"));
    expect(native.of("paste_text")).toEqual([{ text: "typed" }]);
  });
});

describe("settings form", () => {
  it("shows the stored values and saves the whole object back, key order kept", async () => {
    await start({}, { save_settings_cmd: null });
    await click(byText("Settings"));
    const select = screen.getByRole("combobox", { name: "Language" }) as HTMLSelectElement;
    expect(select.value).toBe("fr");
    expect([...select.options].map((o) => o.textContent)).toEqual([
      "English", "Spanish", "French", "German", "Japanese", "Korean", "Chinese", "Portuguese", "Italian", "Dutch", "Russian", "Arabic", "Hindi",
    ]);
    fireEvent.change(select, { target: { value: "ko" } });
    await click(screen.getByRole("button", { name: "Agent Mode" }));
    await click(screen.getByRole("button", { name: "Push-to-Talk" }));
    await click(screen.getByRole("switch", { name: "Launch at login" }));
    await click(screen.getByRole("switch", { name: "Show floating widget" }));
    const voice = screen.getByRole("combobox", { name: "TTS Voice" }) as HTMLSelectElement;
    expect([...voice.options].map((o) => o.textContent)).toEqual([
      "Samantha", "Alex", "Daniel (British)", "Karen (Australian)", "Moira (Irish)", "Tessa (South African)",
    ]);
    fireEvent.change(voice, { target: { value: "Tessa" } });
    fireEvent.change(screen.getByPlaceholderText("OpenClaw token (optional)"), { target: { value: "sekret" } });
    fireEvent.change(screen.getByPlaceholderText("Agent ID (optional)"), { target: { value: "main" } });
    fireEvent.change(screen.getByPlaceholderText("http://127.0.0.1:18789"), { target: { value: "http://127.0.0.1:18789" } });
    fireEvent.change(screen.getByPlaceholderText("https://api.unit.test"), { target: { value: "https://other.test" } });
    expect((screen.getByPlaceholderText("OpenClaw token (optional)") as HTMLInputElement).type).toBe("password");
    await click(byText("Save Settings"));
    const [saved] = native.of("save_settings_cmd");
    expect(Object.entries(saved.settings as object)).toEqual(
      Object.entries({
        ...STORED,
        recording_mode: "push_to_talk",
        language: "ko",
        launch_at_login: true,
        show_widget: false,
        api_url: "https://other.test",
        app_mode: "ai_paste",
        tts_voice: "Tessa",
        openclaw_url: "http://127.0.0.1:18789",
        openclaw_token: "sekret",
        openclaw_agent_id: "main",
      }),
    );
    // The saved mode reaches every window, this one too; the language waits for the next start.
    expect(native.emitted()).toEqual([["mode-changed", "ai_paste"]]);
    await click(screen.getByTitle("Back"));
    expect(document.querySelector("[data-status]")!.textContent).toBe("Agent Ready");
    expect(screen.getByRole("button", { name: "FR" }).getAttribute("aria-pressed")).toBe("true");
  });

  // The float and the island follow "mode-changed"; both controls that save
  // the mode send it, once the save succeeded, and only then.
  const byButton = async () => click(byText("Agent Mode"));
  const byForm = async () => {
    await click(byText("Settings"));
    await click(screen.getByRole("button", { name: "Agent Mode" }));
    await click(byText("Save Settings"));
  };
  it.each([
    ["the mode buttons", byButton, null, [["mode-changed", "ai_paste"]]],
    ["the settings form", byForm, null, [["mode-changed", "ai_paste"]]],
    ["the mode buttons, save failing", byButton, failWith("disk full"), []],
    ["the settings form, save failing", byForm, failWith("disk full"), []],
  ])("a mode chosen with %s is announced alike", async (_way, choose, save, emitted) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    await start({}, { save_settings_cmd: save });
    await choose();
    expect(native.of("save_settings_cmd").map((a) => (a.settings as Record<string, unknown>).app_mode)).toEqual(["ai_paste"]);
    expect(native.emitted()).toEqual(emitted);
  });

  it("reads Saving... while the save runs, Saved! for 2000 ms after it", async () => {
    const save = deferred<null>();
    await start({}, { save_settings_cmd: save.answer });
    await click(byText("Settings"));
    await click(byText("Save Settings"));
    expect((byText("Saving...") as HTMLButtonElement).disabled).toBe(true);
    save.resolve(null);
    await flush();
    expect(byText("Saved!")).toBeTruthy();
    await vi.advanceTimersByTimeAsync(1999);
    expect(byText("Saved!")).toBeTruthy();
    await vi.advanceTimersByTimeAsync(1);
    expect(byText("Save Settings")).toBeTruthy();
  });

  it("the voice list shows only while text-to-speech is on; a failed save is logged", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    await start({}, { save_settings_cmd: failWith("read-only") });
    await click(byText("Settings"));
    await click(screen.getByRole("switch", { name: "Text-to-speech (AI modes)" }));
    expect(screen.queryByRole("combobox", { name: "TTS Voice" })).toBeNull();
    await click(byText("Save Settings"));
    expect(log).toHaveBeenCalledWith("Failed to save settings:", "read-only");
    expect(byText("Save Settings")).toBeTruthy();
  });

  it("shows the defaults when the stored settings cannot be read, and can still be opened signed out", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    await start({}, { has_auth_token_marker: false });
    native.commands.get_settings_cmd = failWith("unreadable");
    // Signed out there is no Settings button; the chat request opens a sub-view regardless.
    await native.fire("open-chat-view");
    expect(screen.getByText("AI Chat")).toBeTruthy();
    cleanup();
    await start();
    native.commands.get_settings_cmd = failWith("unreadable");
    await click(byText("Settings"));
    expect(log).toHaveBeenCalledWith("Failed to load settings:", "unreadable");
    expect((screen.getByRole("combobox", { name: "Language" }) as HTMLSelectElement).value).toBe("en");
    expect(screen.getByRole("button", { name: "STT", pressed: true })).toBeTruthy();
  });
});

describe("chat", () => {
  async function openChat(commands: Record<string, Answer>) {
    await start({ app_mode: "ai_chat", tts_enabled: false }, commands);
    await click(screen.getByText(/^View Chat/));
  }
  const input = () => screen.getByPlaceholderText("Type a message...") as HTMLInputElement;

  it("sends on Enter with the history before the message, shows the reply, and counts the messages", async () => {
    const replies = ["Hi!", "Fine."];
    await openChat({ ai_chat_cmd: () => replies.shift() });
    expect(document.activeElement).toBe(input());
    expect(screen.getByText("Type a message or use the floating icon to speak")).toBeTruthy();
    fireEvent.change(input(), { target: { value: "  hello  " } });
    fireEvent.keyDown(input(), { key: "Enter" });
    await flush();
    expect(input().value).toBe("");
    fireEvent.change(input(), { target: { value: "how are you" } });
    await click(screen.getByTitle("Send"));
    expect(native.of("ai_chat_cmd")).toEqual([
      { message: "hello", history: [], systemPrompt: null },
      {
        message: "how are you",
        history: [
          { role: "user", content: "hello" },
          { role: "assistant", content: "Hi!" },
        ],
        systemPrompt: null,
      },
    ]);
    const bubbles = [...document.querySelectorAll("[data-role]")];
    expect(bubbles.map((b) => [b.getAttribute("data-role"), b.textContent])).toEqual([
      ["user", "hello"],
      ["assistant", "Hi!"],
      ["user", "how are you"],
      ["assistant", "Fine."],
    ]);
    expect(bubbles[0].className).toContain("bg-blue-600 text-white");
    expect(bubbles[1].className).toContain("bg-gray-100 text-gray-800");
    await click(screen.getByTitle("Back"));
    expect(screen.getByText(/^View Chat/).textContent).toBe("View Chat (4 messages)");
  });

  it("Shift+Enter and a blank input send nothing; Send is disabled while blank", async () => {
    await openChat({});
    fireEvent.change(input(), { target: { value: "   " } });
    expect((screen.getByTitle("Send") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(input(), { key: "Enter" });
    fireEvent.change(input(), { target: { value: "draft" } });
    fireEvent.keyDown(input(), { key: "Enter", shiftKey: true });
    await flush();
    expect(input().value).toBe("draft");
    // No ai_chat_cmd was scripted: a send would be an unexpected command.
  });

  it("overlapping replies are kept in the order they arrive; a failed reply leaves the message alone", async () => {
    const first = deferred<string>();
    const second = deferred<string>();
    const answers = [first.answer, second.answer, failWith("quota")];
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    await openChat({ ai_chat_cmd: () => answers.shift()!() });
    for (const text of ["one", "two", "three"]) {
      fireEvent.change(input(), { target: { value: text } });
      fireEvent.keyDown(input(), { key: "Enter" });
      await flush();
    }
    second.resolve("reply two");
    await flush();
    first.resolve("reply one");
    await flush();
    expect([...document.querySelectorAll("[data-role]")].map((b) => b.textContent)).toEqual(["one", "two", "three", "reply two", "reply one"]);
    expect(native.of("ai_chat_cmd")[2].history).toEqual([
      { role: "user", content: "one" },
      { role: "user", content: "two" },
    ]);
    expect(log).toHaveBeenCalledWith("AI chat failed:", "quota");
  });

  it("Clear empties the history; a reply is read aloud only when read-aloud is on", async () => {
    await openChat({ ai_chat_cmd: "Sure", speak_text_cmd: null });
    expect(screen.queryByTitle("Clear chat")).toBeNull();
    fireEvent.change(input(), { target: { value: "hi" } });
    fireEvent.keyDown(input(), { key: "Enter" });
    await flush();
    expect(native.of("speak_text_cmd")).toEqual([]);
    native.commands.get_settings_cmd = { ...STORED, app_mode: "ai_chat", tts_enabled: true, tts_voice: "Daniel" };
    fireEvent.change(input(), { target: { value: "again" } });
    fireEvent.keyDown(input(), { key: "Enter" });
    await flush();
    expect(native.of("speak_text_cmd")).toEqual([{ text: "Sure", voice: "Daniel" }]);
    await click(screen.getByTitle("Clear chat"));
    expect(document.querySelectorAll("[data-role]")).toHaveLength(0);
  });

  it("a chat request while signed out opens the chat; after a sign-out the open sub-view stays", async () => {
    await start({ app_mode: "ai_chat" });
    await native.fire("open-chat-view");
    expect(within(document.body).getByText("AI Chat")).toBeTruthy();
    await native.fire("transcription-error", "401");
    expect(screen.getByText("AI Chat")).toBeTruthy();
    await click(screen.getByTitle("Back"));
    expect(screen.getByText("Login with Browser")).toBeTruthy();
  });
});
