import { act, fireEvent, render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import App from "../../src/App";
import { fakeNative, flush, STARTUP_SIGNED_OUT, type FakeNative, viewTestFrame } from "./native";

let native: FakeNative;

async function start(mode = "stt") {
  window.history.replaceState(null, "", "/index.html?view=float");
  native = fakeNative("float", {
    ...STARTUP_SIGNED_OUT,
    get_settings_cmd: { app_mode: mode },
    resize_float_window: null,
    drag_float_window: null,
    drag_end: null,
  });
  render(<App />);
  await flush();
}

const main = () => document.querySelector<HTMLButtonElement>("[data-main-button]")!;
const sizes = () => native.of("resize_float_window").map((a) => [a.width, a.height]);

// A press, moves and a release in screen coordinates.
async function gesture(points: Array<[number, number]>, button = 0) {
  const [first, ...rest] = points;
  fireEvent.pointerDown(main(), { pointerId: 1, button, screenX: first[0], screenY: first[1] });
  for (const [x, y] of rest) fireEvent.pointerMove(main(), { pointerId: 1, screenX: x, screenY: y });
  const last = points.at(-1)!;
  fireEvent.pointerUp(main(), { pointerId: 1, button, screenX: last[0], screenY: last[1] });
  await flush();
}

viewTestFrame();


describe("floating button", () => {
  it("makes the page transparent and starts without asking for a size", async () => {
    await start();
    expect(document.documentElement.style.background).toBe("transparent");
    expect(document.body.style.background).toBe("transparent");
    expect(sizes()).toEqual([]);
  });

  it.each([
    // mode, event, colour, title, icon
    ["stt", null, "bg-primary", "Start Recording (Cmd+M)", "img"],
    ["ai_paste", null, "bg-green-600", "Agent Mode (Cmd+M)", "svg"],
    ["ai_chat", null, "bg-primary", "Start Recording (Cmd+M)", "svg"],
    ["ai_paste", "recording-started", "bg-green-600", "Stop Recording", "stop"],
    ["stt", "transcribing-started", "bg-amber-600", "Transcribing...", "spinner"],
    ["ai_chat", "transcribing-started", "bg-amber-600", "AI Thinking...", "spinner"],
    ["ai_paste", "transcription-error", "bg-red-500", "Agent Mode (Cmd+M)", "svg"],
  ])("mode %s after %s: %s, %j", async (mode, event, colour, title, icon) => {
    await start(mode);
    if (event) await native.fire(event, "x");
    const b = main();
    expect(b.className).toContain(colour);
    expect(b.className.includes("animate-pulse-red")).toBe(event === "recording-started");
    expect(b.title).toBe(title);
    const shown = b.querySelector("img")
      ? "img"
      : b.querySelector("[data-icon=stop]")
        ? "stop"
        : b.querySelector("[data-icon=spinner]")
          ? "spinner"
          : "svg";
    expect(shown).toBe(icon);
    if (icon === "img") {
      const img = b.querySelector("img")!;
      expect([img.getAttribute("src"), img.alt, img.draggable]).toEqual(["/logo-icon.png", "Quorvelin", false]);
    }
  });

  it.each([
    ["no move", [[100, 100]], false],
    ["3 px in each axis", [[100, 100], [103, 97], [97, 103]], false],
    ["4 px in one axis", [[100, 100], [104, 100]], true],
  ] as Array<[string, Array<[number, number]>, boolean]>)("a press with %s is a drag: %s", async (_name, points, drags) => {
    await start();
    await gesture(points);
    if (drags) {
      expect(native.of("drag_float_window")).toEqual([{ dx: 4, dy: 0 }]);
      expect(native.of("drag_end")).toHaveLength(1);
      expect(native.emitted()).toEqual([]);
    } else {
      expect(native.of("drag_float_window")).toEqual([]);
      expect(native.emitted()).toEqual([["float-icon-clicked", null]]);
    }
  });

  it("each move after the threshold carries the offset since the last one; a zero move sends nothing", async () => {
    await start();
    await gesture([
      [10, 10],
      [12, 12],
      [10, 16],
      [10, 16],
      [15, 20],
    ]);
    expect(native.of("drag_float_window")).toEqual([
      { dx: 0, dy: 6 },
      { dx: 5, dy: 4 },
    ]);
  });

  it("moves without a press, and a right press, do nothing; the context menu emits the right click", async () => {
    await start();
    fireEvent.pointerMove(main(), { pointerId: 1, screenX: 50, screenY: 50 });
    await gesture([[0, 0]], 2);
    const menu = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    act(() => void main().dispatchEvent(menu));
    await flush();
    expect(menu.defaultPrevented).toBe(true);
    expect(native.emitted()).toEqual([["float-icon-right-clicked", null]]);
  });

  it.each(["stt", "ai_paste"])("in mode %s never expands: every click emits", async (mode) => {
    await start(mode);
    await gesture([[1, 1]]);
    await gesture([[1, 1]]);
    expect(native.emitted()).toEqual([
      ["float-icon-clicked", null],
      ["float-icon-clicked", null],
    ]);
    expect(sizes()).toEqual([]);
  });

  it("in mode ai_chat a click expands; a click while expanded only collapses", async () => {
    await start("ai_chat");
    await gesture([[1, 1]]);
    expect(sizes()).toEqual([[64, 160]]);
    expect(document.querySelector("[title='Type to AI']")).not.toBeNull();
    expect(document.querySelector("[title='Speak to AI']")).not.toBeNull();
    await gesture([[1, 1]]);
    expect(sizes()).toEqual([
      [64, 160],
      [64, 64],
    ]);
    expect(native.emitted()).toEqual([]);
  });

  it.each([
    ["Type to AI", "float-icon-chat-clicked"],
    ["Speak to AI", "float-icon-clicked"],
  ])("%s collapses, then emits %s", async (title, event) => {
    await start("ai_chat");
    await gesture([[1, 1]]);
    fireEvent.click(document.querySelector(`[title='${title}']`)!);
    await flush();
    expect(sizes()).toEqual([
      [64, 160],
      [64, 64],
    ]);
    expect(native.emitted()).toEqual([[event, null]]);
  });

  it("collapses by itself 3000 ms after it opened, and a collapse cancels that timer", async () => {
    await start("ai_chat");
    await gesture([[1, 1]]);
    await vi.advanceTimersByTimeAsync(2999);
    expect(sizes()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(sizes()).toEqual([
      [64, 160],
      [64, 64],
    ]);
    await gesture([[1, 1]]);
    await vi.advanceTimersByTimeAsync(1000);
    await gesture([[1, 1]]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(sizes()).toHaveLength(4);
  });

  it("in mode ai_chat while recording, a click emits instead of expanding; a recording start collapses", async () => {
    await start("ai_chat");
    await gesture([[1, 1]]);
    await native.fire("recording-started");
    expect(sizes()).toEqual([
      [64, 160],
      [64, 64],
    ]);
    await gesture([[1, 1]]);
    expect(native.emitted()).toEqual([["float-icon-clicked", null]]);
    // Transcribing, too, sends the small size, even when already collapsed.
    await native.fire("recording-stopped");
    await native.fire("transcribing-started");
    expect(sizes()).toHaveLength(3);
  });

  it("a drag while expanded moves and neither collapses nor clicks", async () => {
    await start("ai_chat");
    await gesture([[1, 1]]);
    await gesture([
      [1, 1],
      [1, 30],
    ]);
    expect(sizes()).toEqual([[64, 160]]);
    expect(native.of("drag_end")).toHaveLength(1);
    expect(native.emitted()).toEqual([]);
  });
});
