import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeNative, settle, type FakeNative } from "./fakeNative";

type Bridge = typeof import("../../src/bridge");

let native: FakeNative;
let bridge: Bridge;

// Each test gets a fresh bridge (fresh ids, no leftover handlers).
beforeEach(async () => {
  vi.resetModules();
  delete window.__QUORVELIN_RECEIVE__;
  native = installFakeNative("float");
  bridge = await import("../../src/bridge/index");
});

afterEach(() => {
  delete window.__QUORVELIN_IPC__;
});

describe("invoke", () => {
  it("posts one JSON message per call with a fresh id and the arguments", () => {
    void bridge.invoke("get_settings_cmd");
    void bridge.invoke("paste_text", { text: "hello" });
    expect(native.posted).toEqual([
      { id: 1, cmd: "get_settings_cmd", args: {} },
      { id: 2, cmd: "paste_text", args: { text: "hello" } },
    ]);
  });

  it("settles each call by its own id when answers arrive out of order", async () => {
    const first = bridge.invoke("a");
    const second = bridge.invoke("b");
    const third = bridge.invoke("c");
    native.fail(3, "no such command: c");
    native.ok(2, { two: 2 });
    native.ok(1, "one");
    await expect(first).resolves.toBe("one");
    await expect(second).resolves.toEqual({ two: 2 });
    await expect(third).rejects.toBe("no such command: c");
  });

  it("accepts answers as JSON text as well as objects", async () => {
    const call = bridge.invoke("get_auth_token");
    window.__QUORVELIN_RECEIVE__!(JSON.stringify({ kind: "response", id: 1, ok: true, value: null }));
    await expect(call).resolves.toBeNull();
  });

  it("ignores answers for unknown ids and a second answer for the same id", async () => {
    const call = bridge.invoke("a");
    native.ok(99, "stray");
    native.ok(1, "first");
    native.fail(1, "late duplicate");
    await expect(call).resolves.toBe("first");
  });

  it.each([
    ["not JSON text", "{oops"],
    ["an array", [1, 2]],
    ["an unknown kind", { kind: "nonsense", id: 1 }],
    ["null", null],
  ])("drops a malformed message (%s) without throwing into the host", async (_name, message) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const call = bridge.invoke("a");
    expect(() => window.__QUORVELIN_RECEIVE__!(message)).not.toThrow();
    expect(error).toHaveBeenCalled();
    native.ok(1, "still answered");
    await expect(call).resolves.toBe("still answered");
  });

  it.each([
    ["no command name", () => bridge.invoke(""), /command name/],
    ["arguments that are not an object", () => bridge.invoke("x", [] as never), /must be an object/],
    ["arguments that are not JSON", () => bridge.invoke("x", { n: 1n }), /not JSON/],
  ])("refuses %s without posting", async (_name, call, message) => {
    await expect(call()).rejects.toMatch(message);
    expect(native.posted).toEqual([]);
  });

  it("rejects with a clear error when there is no native side", async () => {
    delete window.__QUORVELIN_IPC__;
    await expect(bridge.invoke("get_settings_cmd")).rejects.toMatch(/native bridge is not available/);
  });

  it("rejects when posting throws, and forgets the call", async () => {
    window.__QUORVELIN_IPC__!.postMessage = () => {
      throw new Error("channel closed");
    };
    await expect(bridge.invoke("a")).rejects.toBe('Cannot call "a": channel closed');
  });

  it("turns a missing error text into a readable one", async () => {
    const call = bridge.invoke("a");
    native.deliver({ kind: "response", id: 1, ok: false });
    await expect(call).rejects.toBe("unknown error");
  });
});

describe("listen, unlisten and emit", () => {
  async function listening(event: string, handler = vi.fn()) {
    const unlistenPromise = bridge.listen(event, handler);
    const request = native.last("plugin:event|listen");
    native.ok(request.id, 40 + request.id);
    return { handler, unlisten: await unlistenPromise, handlerId: request.args.handler as number };
  }

  it("registers with the event name and a page-local handler, then delivers events to it", async () => {
    const { handler, handlerId } = await listening("audio-level");
    expect(native.last("plugin:event|listen").args).toEqual({ event: "audio-level", handler: handlerId });
    native.event(handlerId, "audio-level", 0.5, 12);
    expect(handler).toHaveBeenCalledWith({ event: "audio-level", id: 12, payload: 0.5 });
  });

  it("keeps handlers apart: each event reaches only its own handler", async () => {
    const a = await listening("recording-started");
    const b = await listening("recording-stopped");
    expect(a.handlerId).not.toBe(b.handlerId);
    native.event(b.handlerId, "recording-stopped", null);
    expect(a.handler).not.toHaveBeenCalled();
    expect(b.handler).toHaveBeenCalledTimes(1);
  });

  it("ignores events for handlers it does not know", async () => {
    const { handler } = await listening("x");
    expect(() => native.event(777, "x", 1)).not.toThrow();
    expect(handler).not.toHaveBeenCalled();
  });

  it("stops delivery at once on unlisten and tells the native side the listener id", async () => {
    const { handler, unlisten, handlerId } = await listening("mode-changed");
    const done = unlisten();
    native.event(handlerId, "mode-changed", "stt");
    expect(handler).not.toHaveBeenCalled();
    const request = native.last("plugin:event|unlisten");
    expect(request.args).toEqual({ event: "mode-changed", eventId: 41 });
    native.ok(request.id, null);
    await done;
    await unlisten(); // a second call is a no-op
    expect(native.posted.filter((p) => p.cmd === "plugin:event|unlisten")).toHaveLength(1);
  });

  it("resolves unlisten even when the native side refuses it", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { unlisten } = await listening("x");
    const done = unlisten();
    native.fail(native.last("plugin:event|unlisten").id, "refused");
    await expect(done).resolves.toBeUndefined();
    expect(error).toHaveBeenCalled();
  });

  it("rejects listen with the native error and delivers nothing to that handler", async () => {
    const handler = vi.fn();
    const pending = bridge.listen("x", handler);
    const request = native.last("plugin:event|listen");
    native.fail(request.id, "event.listen not allowed");
    await expect(pending).rejects.toBe("event.listen not allowed");
    native.event(request.args.handler as number, "x", 1);
    expect(handler).not.toHaveBeenCalled();
  });

  it("keeps delivering to other handlers when one throws", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const bad = await listening("x", vi.fn(() => {
      throw new Error("boom");
    }));
    const good = await listening("x");
    expect(() => native.event(bad.handlerId, "x", 1)).not.toThrow();
    native.event(good.handlerId, "x", 2);
    expect(good.handler).toHaveBeenCalledWith(expect.objectContaining({ payload: 2 }));
  });

  it.each([
    ["a payload", "float-icon-clicked", { x: 1 }, { x: 1 }],
    ["no payload, sent as null", "float-icon-clicked", undefined, null],
  ])("emits with %s", async (_name, event, payload, sent) => {
    const done = bridge.emit(event, payload);
    const request = native.last("plugin:event|emit");
    expect(request.args).toEqual({ event, payload: sent });
    native.ok(request.id, null);
    await expect(done).resolves.toBeUndefined();
  });
});

describe("window, process, shell", () => {
  it("reports the label the host gave the window", () => {
    expect(bridge.getCurrentWindow().label).toBe("float");
  });

  it.each([
    ["hide", () => bridge.getCurrentWindow().hide(), "plugin:window|hide", {}],
    ["startDragging", () => bridge.getCurrentWindow().startDragging(), "plugin:window|start_dragging", {}],
    ["toggleMaximize", () => bridge.getCurrentWindow().toggleMaximize(), "plugin:window|internal_toggle_maximize", {}],
    ["exit", () => bridge.exit(0), "plugin:process|exit", { code: 0 }],
    ["relaunch", () => bridge.relaunch(), "plugin:process|restart", {}],
    ["open", () => bridge.open("https://example.test/auth"), "plugin:shell|open", { path: "https://example.test/auth" }],
  ])("%s sends its command and resolves to nothing", async (_name, call, cmd, args) => {
    const done = call();
    expect(native.posted).toEqual([{ id: 1, cmd, args }]);
    native.ok(1, null);
    await expect(done).resolves.toBeUndefined();
  });

  it("passes a refusal on as the rejection", async () => {
    const done = bridge.getCurrentWindow().hide();
    native.fail(1, "window.hide not allowed on window float");
    await expect(done).rejects.toBe("window.hide not allowed on window float");
  });

  it.each([
    ["exit with a fractional code", () => bridge.exit(1.5)],
    ["open without an address", () => bridge.open("")],
  ])("refuses %s without posting", async (_name, call) => {
    await expect(call()).rejects.toBeTypeOf("string");
    expect(native.posted).toEqual([]);
  });
});

describe("drag regions", () => {
  function press(target: Element, init: MouseEventInit) {
    const e = new MouseEvent("mousedown", { bubbles: true, cancelable: true, ...init });
    target.dispatchEvent(e);
    return e;
  }

  beforeEach(() => {
    document.body.innerHTML =
      '<header data-drag-region><span data-drag-region id="left">Quorvelin</span><button id="close">x</button></header><div data-drag-region="false" id="off"></div>';
  });

  it.each([
    ["a primary press on the region starts a drag", "header", { button: 0, detail: 1 }, "plugin:window|start_dragging"],
    ["a marked child is a region of its own", "#left", { button: 0, detail: 1 }, "plugin:window|start_dragging"],
    ["a double click toggles maximize", "header", { button: 0, detail: 2 }, "plugin:window|internal_toggle_maximize"],
    ["an unmarked child (a button) is not a region", "#close", { button: 0, detail: 1 }, null],
    ["a secondary press does nothing", "header", { button: 2, detail: 1 }, null],
    ['a region set to "false" is off', "#off", { button: 0, detail: 1 }, null],
  ])("%s", (_name, selector, init, cmd) => {
    const e = press(document.querySelector(selector)!, init);
    expect(native.posted.map((p) => p.cmd)).toEqual(cmd ? [cmd] : []);
    expect(e.defaultPrevented).toBe(cmd !== null);
  });

  it("swallows a refused drag instead of leaving an unhandled rejection", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    press(document.querySelector("header")!, { button: 0, detail: 1 });
    native.fail(1, "not allowed");
    await settle();
    expect(error).toHaveBeenCalledWith(expect.stringContaining("drag"), "not allowed");
  });
});

describe("updater", () => {
  it("answers null when there is no update", async () => {
    const result = bridge.check();
    native.ok(native.last("plugin:updater|check").id, null);
    await expect(result).resolves.toBeNull();
  });

  it("returns an update that installs itself by its resource id", async () => {
    const result = bridge.check();
    native.ok(1, { rid: 5, version: "1.2.0", currentVersion: "1.1.0", date: "2026-01-02T00:00:00Z", body: "Fixes" });
    const update = (await result)!;
    expect(update).toMatchObject({ version: "1.2.0", currentVersion: "1.1.0", date: "2026-01-02T00:00:00Z", body: "Fixes" });
    const install = update.downloadAndInstall();
    expect(native.last("plugin:updater|download_and_install").args).toEqual({ rid: 5 });
    native.ok(2, null);
    await expect(install).resolves.toBeUndefined();
  });

  it.each([
    ["a number", 3],
    ["an update without a version", { rid: 1, currentVersion: "1.0.0" }],
    ["an update without a resource id", { version: "2.0.0", currentVersion: "1.0.0" }],
  ])("rejects a malformed answer (%s)", async (_name, value) => {
    const result = bridge.check();
    native.ok(1, value);
    await expect(result).rejects.toMatch(/Invalid update check answer/);
  });
});
