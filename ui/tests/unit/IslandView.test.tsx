import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import App from "../../src/App";
import { barColour, barHeight, ISLAND_SIZES } from "../../src/views/IslandView";
import { formatTime } from "../../src/views/useRecordingMeter";
import { failWith, fakeNative, flush, STARTUP_SIGNED_OUT, type Answer, type FakeNative, viewTestFrame } from "./native";

let native: FakeNative;

async function start(commands: Record<string, Answer> = {}) {
  window.history.replaceState(null, "", "/index.html?view=island");
  native = fakeNative("island", {
    ...STARTUP_SIGNED_OUT,
    get_settings_cmd: { app_mode: "ai_chat", tts_enabled: false },
    resize_island: null,
    drag_island_window: null,
    drag_end: null,
    ...commands,
  });
  render(<App />);
  await flush();
}

const island = () => document.querySelector<HTMLElement>("[data-view=island]")!;
const state = () => island().getAttribute("data-state");
const sizes = () => native.of("resize_island").map((a) => [a.width, a.height]);
const lastSize = () => sizes().at(-1);
const pill = () => document.querySelector<HTMLElement>("[data-pill]")!;

viewTestFrame({ animationFrames: true });


describe("island states", () => {
  it("has one size per state", () => {
    expect(ISLAND_SIZES).toEqual({
      compact: [200, 44],
      recording: [340, 44],
      transcribing: [300, 44],
      chat: [400, 260],
      suggestion: [380, 300],
      clarification: [380, 120],
    });
  });

  it("a dictation in an AI mode: recording, transcribing, compact at the result, chat at the agent's first event", async () => {
    await start({ get_selected_text_cmd: null, get_active_app: "Editor", get_auth_token: null, get_settings_cmd: { app_mode: "ai_chat", api_url: "http://127.0.0.1:9", tts_enabled: false } });
    expect(state()).toBe("compact");
    expect(pill().textContent).toBe("Agent Mode");
    expect(pill().className).toContain("bg-gray-900");
    expect(pill().title).toBe("Start Recording (Cmd+M)");
    expect(sizes()).toEqual([]);
    await native.fire("recording-started");
    expect([state(), lastSize(), pill().title]).toEqual(["recording", [340, 44], "Stop Recording"]);
    expect(pill().className).toContain("bg-red-600");
    expect(pill().className).toContain("animate-pulse-red");
    await native.fire("recording-stopped");
    expect([state(), lastSize()]).toEqual(["compact", [200, 44]]);
    await native.fire("transcribing-started");
    expect([state(), lastSize(), pill().textContent]).toEqual(["transcribing", [300, 44], "Processing..."]);
    expect(pill().className).toContain("bg-amber-600");
    // The agent flow's requests fail here (no service), so the fallback is asked.
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.stubGlobal("fetch", () => Promise.reject(new TypeError("Failed to fetch")));
    native.commands.ai_chat_cmd = "fallback";
    await native.fire("transcription-result", "open my mail");
    expect(sizes().slice(-2)).toEqual([
      [200, 44],
      [400, 260],
    ]);
    expect(state()).toBe("chat");
    vi.unstubAllGlobals();
  });

  it("a recording that ends without a transcription returns to compact; a card stays when nothing records", async () => {
    await start();
    await native.fire("agent-clarification", "Which one?");
    await native.fire("recording-stopped");
    expect(state()).toBe("clarification");
  });

  it("shows the conversation and collapses 8000 ms after the reply", async () => {
    await start();
    await native.fire("agent-selection-context", { voiceCommand: "make it formal", selectedText: "hey there" });
    expect([state(), lastSize()]).toEqual(["chat", [400, 260]]);
    expect(screen.getByText("Edit Request")).toBeTruthy();
    expect(screen.getByText("“make it formal”")).toBeTruthy();
    expect(screen.getByText("Selected text")).toBeTruthy();
    expect(screen.getByText("hey there").className).toContain("line-clamp-3");
    expect(document.querySelector("[data-waiting]")).not.toBeNull();
    await native.fire("agent-brix-response", "Good afternoon.");
    expect(document.querySelector("[data-waiting]")).toBeNull();
    expect(screen.getByText("Brix")).toBeTruthy();
    expect(screen.getByText("Good afternoon.")).toBeTruthy();
    const resizes = sizes().length;
    await vi.advanceTimersByTimeAsync(7999);
    expect(state()).toBe("chat");
    await vi.advanceTimersByTimeAsync(1);
    expect([state(), lastSize(), sizes().length]).toEqual(["compact", [200, 44], resizes + 1]);
  });

  it("a user message replaces the list; a context without selected text has no selection box", async () => {
    await start();
    await native.fire("agent-user-message", "first");
    await native.fire("agent-brix-response", "answer");
    await native.fire("agent-selection-context", { voiceCommand: "second", selectedText: "" });
    expect(screen.queryByText("first")).toBeNull();
    expect(screen.queryByText("answer")).toBeNull();
    expect(screen.queryByText("Selected text")).toBeNull();
    await native.fire("agent-user-message", "third");
    expect(screen.getByText("You")).toBeTruthy();
    expect(screen.getByText("third")).toBeTruthy();
  });

  it("a reply that arrives outside the chat is kept without opening the card, and never shown", async () => {
    await start();
    await native.fire("agent-user-message", "ask");
    await native.fire("recording-started");
    await native.fire("agent-brix-response", "late reply");
    expect(state()).toBe("recording");
    await native.fire("recording-stopped");
    await native.fire("agent-user-message", "next");
    expect(screen.queryByText("late reply")).toBeNull();
  });

  // A reply during a recording or a transcription starts the 8000 ms
  // collapse; it must not take away the meter, the timer or "Processing...".
  it.each([
    ["recording", ["recording-started"], "recording-stopped", [340, 44]],
    ["transcribing", ["recording-started", "recording-stopped", "transcribing-started"], "transcription-result", [300, 44]],
  ])("while %s a reply's collapse keeps the state's look; its end brings the compact pill", async (under, begin, end, size) => {
    await start({ get_settings_cmd: { app_mode: "stt", tts_enabled: false } });
    await native.fire("agent-user-message", "ask");
    for (const e of begin) await native.fire(e);
    await native.fire("agent-brix-response", "late reply");
    const resizes = sizes().length;
    await vi.advanceTimersByTimeAsync(8000);
    expect([state(), lastSize(), sizes().length]).toEqual([under, size, resizes]);
    if (under === "recording") {
      expect(document.querySelector("[data-meter]")).not.toBeNull();
      expect(document.querySelector("[data-timer]")!.textContent).toBe("00:08");
    } else {
      expect(pill().textContent).toBe("Processing...");
    }
    await native.fire(end, end === "transcription-result" ? "" : null);
    expect([state(), lastSize()]).toEqual(["compact", [200, 44]]);
  });

  // A card opened during a recording folds back to the recording pill,
  // whether its timer folds it or the suggestion's buttons do.
  it.each([
    ["a chat, at its collapse", "chat", async () => {
      await native.fire("agent-user-message", "ask");
      await native.fire("agent-brix-response", "reply");
    }, () => vi.advanceTimersByTimeAsync(8000)],
    ["a clarification, at its collapse", "clarification", () => native.fire("agent-clarification", "Which file?"), () => vi.advanceTimersByTimeAsync(15_000)],
    ["a suggestion, dismissed", "suggestion", () => native.fire("grammar-suggestion", { original: "teh cat", corrected: "the cat" }), async () => {
      fireEvent.click(screen.getByText("Dismiss"));
      await flush();
    }],
    ["a suggestion, accepted", "suggestion", () => native.fire("grammar-suggestion", { original: "teh cat", corrected: "the cat" }), async () => {
      fireEvent.click(screen.getByText("Accept"));
      await flush();
    }],
  ])("%s during a recording folds back to the recording pill", async (_what, card, open, fold) => {
    // The microphone check of a long recording hears words.
    await start({ get_settings_cmd: { app_mode: "stt", tts_enabled: false }, accept_grammar_suggestion: null, preview_transcribe_cmd: "the words of a long dictation" });
    await native.fire("recording-started");
    await open();
    expect(state()).toBe(card);
    await fold();
    expect([state(), lastSize()]).toEqual(["recording", [340, 44]]);
    expect(document.querySelector("[data-meter]")).not.toBeNull();
  });

  // The switch reads "Text-to-speech (AI modes)": a reply is spoken in the
  // AI modes only, while it is on (absent counts as on), with the settings
  // as stored when the reply comes.
  it.each([
    ["stt", true, false],
    ["", true, false],
    ["ai_paste", true, true],
    ["ai_chat", true, true],
    ["ai_chat", undefined, true],
    ["ai_paste", false, false],
  ])("a reply in mode %j with tts_enabled %s is read aloud: %s", async (mode, tts, spoken) => {
    await start({ speak_text_cmd: null });
    native.commands.get_settings_cmd = { app_mode: mode, tts_enabled: tts, tts_voice: "Karen" };
    await native.fire("agent-user-message", "ask");
    await native.fire("agent-brix-response", "The answer.");
    expect(native.of("speak_text_cmd")).toEqual(spoken ? [{ text: "The answer.", voice: "Karen" }] : []);
  });

  it("a run that never replies keeps the waiting dots: no collapse timer runs", async () => {
    await start();
    await native.fire("agent-user-message", "ask");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(state()).toBe("chat");
    expect(document.querySelectorAll("[data-waiting] .animate-bounce")).toHaveLength(3);
  });

  it("the Record and Answer-by-voice buttons emit the click", async () => {
    await start();
    await native.fire("agent-user-message", "ask");
    fireEvent.click(screen.getByTitle("Record"));
    await native.fire("agent-clarification", "Which file?");
    expect([state(), lastSize()]).toEqual(["clarification", [380, 120]]);
    expect(screen.getByText("What would you like?")).toBeTruthy();
    expect(screen.getByText("Which file?")).toBeTruthy();
    fireEvent.click(screen.getByTitle("Answer by voice"));
    await flush();
    expect(native.emitted()).toEqual([
      ["float-icon-clicked", null],
      ["float-icon-clicked", null],
    ]);
    await vi.advanceTimersByTimeAsync(15_000);
    expect([state(), lastSize()]).toEqual(["compact", [200, 44]]);
  });

  it("a suggestion: Accept pastes the correction; a second one within 15 s restarts the timer", async () => {
    await start({ accept_grammar_suggestion: null });
    await native.fire("grammar-suggestion", { original: "teh cat", corrected: "the cat" });
    expect([state(), lastSize()]).toEqual(["suggestion", [380, 300]]);
    expect(screen.getByText("teh cat").className).toContain("line-through");
    await vi.advanceTimersByTimeAsync(10_000);
    await native.fire("grammar-suggestion", { original: "a apple", corrected: "an apple" });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(state()).toBe("suggestion");
    fireEvent.click(screen.getByText("Accept"));
    await flush();
    expect(native.of("accept_grammar_suggestion")).toEqual([{ correctedText: "an apple" }]);
    expect([state(), lastSize()]).toEqual(["compact", [200, 44]]);
    // The cancelled timer does not fire later.
    const n = sizes().length;
    await vi.advanceTimersByTimeAsync(20_000);
    expect(sizes()).toHaveLength(n);
  });

  it.each(["Dismiss", "cross"])("%s drops the suggestion without pasting; a failed paste is logged", async (which) => {
    await start({ accept_grammar_suggestion: failWith("paste refused") });
    await native.fire("grammar-suggestion", { original: "x y", corrected: "x, y" });
    const buttons = screen.getAllByTitle("Dismiss");
    fireEvent.click(which === "Dismiss" ? screen.getByText("Dismiss") : buttons[0]);
    await flush();
    expect(native.of("accept_grammar_suggestion")).toEqual([]);
    expect(state()).toBe("compact");
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    await native.fire("grammar-suggestion", { original: "x y", corrected: "x, y" });
    fireEvent.click(screen.getByText("Accept"));
    await flush();
    expect(log).toHaveBeenCalledWith("Failed to paste grammar correction:", "paste refused");
  });

  it("a recording start drops a shown suggestion at once, and the suggestion's timer", async () => {
    await start();
    await native.fire("grammar-suggestion", { original: "a", corrected: "b" });
    await native.fire("recording-started");
    await native.fire("recording-stopped");
    expect(state()).toBe("compact");
    expect(screen.queryByText("Grammar Suggestion")).toBeNull();
    const n = sizes().length;
    await vi.advanceTimersByTimeAsync(20_000);
    expect(sizes()).toHaveLength(n);
  });

  it("an error turns the pill red for 1500 ms", async () => {
    await start();
    await native.fire("transcription-error", "boom");
    expect(pill().className).toContain("bg-red-500");
    await vi.advanceTimersByTimeAsync(1500);
    expect(pill().className).not.toContain("bg-red-500");
  });

  it("removes all its listeners when it goes", async () => {
    const { unmount } = render(<div />);
    unmount();
    await start();
    cleanup();
    await flush();
    for (const e of ["audio-level", "agent-user-message", "agent-selection-context", "agent-brix-response", "grammar-suggestion", "agent-clarification"])
      expect(native.listening(e)).toBe(0);
    expect(native.listenedEvents().slice(0, 2)).toEqual(["audio-level", "agent-user-message"]);
  });
});

describe("pill drag", () => {
  async function gesture(points: Array<[number, number]>) {
    const [first, ...rest] = points;
    fireEvent.pointerDown(pill(), { pointerId: 1, button: 0, screenX: first[0], screenY: first[1] });
    for (const [x, y] of rest) fireEvent.pointerMove(pill(), { pointerId: 1, screenX: x, screenY: y });
    fireEvent.pointerUp(pill(), { pointerId: 1, button: 0 });
    await flush();
  }

  it.each([
    ["2 px in each axis is a click", [[50, 50], [52, 48]], [], 0, true],
    ["3 px starts a drag", [[50, 50], [53, 50]], [{ dx: 3, dy: 0 }], 1, false],
    ["once dragging, every move is sent, zero ones too", [[50, 50], [50, 54], [50, 54], [49, 55]], [{ dx: 0, dy: 4 }, { dx: 0, dy: 0 }, { dx: -1, dy: 1 }], 1, false],
  ] as Array<[string, Array<[number, number]>, object[], number, boolean]>)("%s", async (_name, points, drags, ends, clicked) => {
    await start();
    await gesture(points);
    expect(native.of("drag_island_window")).toEqual(drags);
    expect(native.of("drag_end")).toHaveLength(ends);
    expect(native.emitted()).toEqual(clicked ? [["float-icon-clicked", null]] : []);
  });

  it("the cards have no drag handling", async () => {
    await start();
    await native.fire("agent-user-message", "ask");
    const card = document.querySelector<HTMLElement>("[data-card=chat]")!;
    fireEvent.pointerDown(card, { pointerId: 1, button: 0, screenX: 0, screenY: 0 });
    fireEvent.pointerMove(card, { pointerId: 1, screenX: 40, screenY: 0 });
    fireEvent.pointerUp(card, { pointerId: 1 });
    await flush();
    expect(native.of("drag_island_window")).toEqual([]);
    expect(native.emitted()).toEqual([]);
  });
});

describe("recording meter", () => {
  it.each([
    [0, "00:00"],
    [7, "00:07"],
    [60, "01:00"],
    [65, "01:05"],
    [6000, "100:00"],
  ])("%i s read %s", (s, text) => {
    expect(formatTime(s)).toBe(text);
  });

  it("the timer starts at 00:00 every recording and keeps its value after the stop", async () => {
    await start();
    const timer = () => document.querySelector("[data-timer]")?.textContent;
    await native.fire("recording-started");
    expect(timer()).toBe("00:00");
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(timer()).toBe("01:00");
    await native.fire("recording-stopped");
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    await native.fire("recording-started");
    expect(timer()).toBe("00:00");
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(timer()).toBe("00:01");
  });

  it.each([
    // bar, time, level: the centre bar at its crest, the ends lower, silence at 15 %, 0.4 and up at full swing
    [12, 0, 1],
    [0, 1.3, 0],
    [23, 2.2, 0.4],
    [5, 0.7, 0.2],
  ])("bar %i at t=%f and level %f follows the wave", (i, t, level) => {
    const q = 1 - (Math.abs(i - 12) / 12) * 0.6;
    const w = (Math.sin(4 * t + 0.4 * i) * 0.5 + 0.5 + (Math.sin(3 * t - 0.3 * i + 1.5) * 0.5 + 0.5)) / 2;
    const g = Math.max(0.15, Math.min(2.5 * level, 1));
    expect(barHeight(i, t, level)).toBeCloseTo(4 + 30 * w * q * g, 10);
  });

  it("silence keeps 15 % of the swing, a level of 0.4 or more uses all of it, heights stay in 4..34", () => {
    const swing = (level: number) => barHeight(12, 0.3, level) - 4;
    expect(swing(0) / swing(1)).toBeCloseTo(0.15, 10);
    expect(swing(0.4)).toBeCloseTo(swing(1), 10);
    expect(swing(0.2) / swing(1)).toBeCloseTo(0.5, 10);
    for (let i = 0; i < 24; i++)
      for (let t = 0; t < 3; t += 0.05) {
        const h = barHeight(i, t, 1);
        expect(h).toBeGreaterThanOrEqual(4);
        expect(h).toBeLessThanOrEqual(34);
      }
  });

  it("colours the bars from the centre out", () => {
    expect(barColour(12)).toBe("hsl(145, 80%, 70%)");
    expect(barColour(0)).toBe("hsl(175, 80%, 55%)");
    expect(barColour(9)).toBe("hsl(152.5, 80%, 66.25%)");
  });

  it("draws frames at most every 25 ms while recording from the latest level, and stops with the state", async () => {
    await start();
    await native.fire("recording-started");
    const heights = () => [...document.querySelectorAll<HTMLElement>("[data-meter] span")].map((s) => parseFloat(s.style.height));
    expect(heights()).toEqual(Array(24).fill(4));
    await native.fire("audio-level", 1);
    const sin = vi.spyOn(Math, "sin");
    await act(() => vi.advanceTimersByTimeAsync(200));
    // Two sines per bar per computed frame; display frames come every 16 ms.
    const frames = sin.mock.calls.length / 48;
    expect(frames).toBeGreaterThanOrEqual(6);
    expect(frames).toBeLessThanOrEqual(9);
    sin.mockRestore();
    const drawn = heights();
    expect(drawn).toHaveLength(24);
    expect(drawn.some((h) => h > 4)).toBe(true);
    const raf = vi.spyOn(window, "requestAnimationFrame");
    await native.fire("recording-stopped");
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(raf).not.toHaveBeenCalled();
  });
});
