// A scriptable stand-in for the host's end of the bridge: it records what the
// page posts and lets a test answer, in any order, or send events.
export interface Posted {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

export function installFakeNative(label = "main") {
  const posted: Posted[] = [];
  window.__QUORVELIN_IPC__ = {
    label,
    postMessage(text: string) {
      posted.push(JSON.parse(text) as Posted);
    },
  };
  const deliver = (message: unknown) => {
    const receive = window.__QUORVELIN_RECEIVE__;
    if (!receive) throw new Error("the bridge has not installed its receiver");
    receive(message);
  };
  const last = (cmd: string) => {
    const found = posted.filter((p) => p.cmd === cmd).at(-1);
    if (!found) throw new Error(`the page never called ${cmd}`);
    return found;
  };
  return {
    posted,
    last,
    deliver,
    ok: (id: number, value: unknown) => deliver({ kind: "response", id, ok: true, value }),
    fail: (id: number, error: string) => deliver({ kind: "response", id, ok: false, error }),
    event: (handler: number, event: string, payload: unknown, id = 1) =>
      deliver({ kind: "event", handler, event, id, payload }),
  };
}

export type FakeNative = ReturnType<typeof installFakeNative>;

// Lets pending promise callbacks run.
export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
