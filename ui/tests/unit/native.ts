// A fake native side for the views: it answers the commands a test scripts
// (a value, or a function of the arguments that may throw or wait), runs the
// event bus like the host does, records every call in order, and keeps every
// command nobody scripted in `unexpected` so the test can fail on it.
import { act, cleanup } from "@testing-library/react";
import { afterEach, beforeEach, expect, vi } from "vitest";

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);
export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

const BUS = new Set(["plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit"]);

// The fake the test made last: the one the page talks to.
let latest: { unexpected: string[] } | undefined;

const TIMERS = ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] as const;

// The view tests' frame: fake timers (animation frames too when asked), and
// after each test the page unmounted, no command that nobody scripted, real
// timers, stubbed globals and the address put back.
export function viewTestFrame(options: { animationFrames?: boolean } = {}) {
  beforeEach(() => {
    vi.useFakeTimers({
      toFake: options.animationFrames ? [...TIMERS, "requestAnimationFrame", "cancelAnimationFrame"] : [...TIMERS],
    });
  });
  afterEach(() => {
    cleanup();
    expect(latest?.unexpected ?? []).toEqual([]);
    vi.useRealTimers();
    vi.unstubAllGlobals();
    window.history.replaceState(null, "", "/");
  });
}

export function fakeNative(label = "main", commands: Record<string, Answer> = {}) {
  const calls: Call[] = [];
  const unexpected: string[] = [];
  const listeners = new Map<string, Map<number, number>>();
  let nextEventId = 1;

  const receive = (message: unknown) => {
    const r = window.__QUORVELIN_RECEIVE__;
    if (!r) throw new Error("the bridge has not installed its receiver");
    r(message);
  };
  const deliver = (event: string, payload: unknown) => {
    for (const [id, handler] of listeners.get(event) ?? []) receive({ kind: "event", handler, event, id, payload });
  };

  const answer = async (cmd: string, args: Record<string, unknown>): Promise<unknown> => {
    if (cmd === "plugin:event|listen") {
      const id = nextEventId++;
      const event = args.event as string;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event)!.set(id, args.handler as number);
      return id;
    }
    if (cmd === "plugin:event|unlisten") {
      listeners.get(args.event as string)?.delete(args.eventId as number);
      return null;
    }
    if (cmd === "plugin:event|emit") {
      // Like the host: the emit is answered, the event follows.
      queueMicrotask(() => deliver(args.event as string, args.payload));
      return null;
    }
    const a = commands[cmd];
    return typeof a === "function" ? await (a as (args: Record<string, unknown>) => unknown)(args) : a;
  };

  window.__QUORVELIN_IPC__ = {
    label,
    postMessage(text: string) {
      const { id, cmd, args } = JSON.parse(text) as { id: number; cmd: string; args: Record<string, unknown> };
      calls.push({ cmd, args });
      if (!BUS.has(cmd) && !Object.prototype.hasOwnProperty.call(commands, cmd)) {
        unexpected.push(cmd);
        queueMicrotask(() => receive({ kind: "response", id, ok: false, error: `unexpected command ${cmd}` }));
        return;
      }
      answer(cmd, args).then(
        (value) => receive({ kind: "response", id, ok: true, value: value === undefined ? null : value }),
        (error) => receive({ kind: "response", id, ok: false, error: error instanceof Error ? error.message : String(error) }),
      );
    },
  };

  const fake = {
    calls,
    unexpected,
    commands,
    /** The commands called, bus traffic left out unless asked for. */
    cmds: (withBus = false) => calls.filter((c) => withBus || !BUS.has(c.cmd) || c.cmd === "plugin:event|emit").map((c) => c.cmd),
    /** Events the page emitted, in order, with their payloads. */
    emitted: () => calls.filter((c) => c.cmd === "plugin:event|emit").map((c) => [c.args.event, c.args.payload]),
    /** Calls of one command, in order. */
    of: (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    listening: (event: string) => listeners.get(event)?.size ?? 0,
    listenedEvents: () => calls.filter((c) => c.cmd === "plugin:event|listen").map((c) => c.args.event as string),
    /** A native event, delivered to every listener of the page. */
    fire: async (event: string, payload: unknown = null) => {
      await act(async () => deliver(event, payload));
      await flush();
    },
    /** Native events delivered in one task, with no render between them. */
    fireTogether: async (...events: Array<[string, unknown]>) => {
      await act(async () => {
        for (const [event, payload] of events) deliver(event, payload);
      });
      await flush();
    },
  };
  latest = fake;
  return fake;
}

export type FakeNative = ReturnType<typeof fakeNative>;

// A command whose answer the test gives later.
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject, answer: () => promise };
}

export const failWith = (message: string) => () => {
  throw message;
};

// Lets every chain of answered calls run to its end (the fake answers in
// microtasks, so no timer needs to pass).
export async function flush(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 200; i++) await Promise.resolve();
  });
}

export const STARTUP_SIGNED_OUT: Record<string, Answer> = {
  has_auth_token_marker: false,
  "plugin:updater|check": null,
  get_settings_cmd: { language: "en", app_mode: "stt", tts_enabled: true, tts_voice: "Samantha" },
};
