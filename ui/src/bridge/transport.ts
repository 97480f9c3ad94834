// The one module that knows how messages reach the native side and come back.
// Everything else in the bridge goes through `send` and `addHandler`.

export interface NativeIpc {
  postMessage(text: string): void;
  label: string;
}

export interface BridgeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

type Receive = (message: unknown) => void;

declare global {
  interface Window {
    __QUORVELIN_IPC__?: NativeIpc;
    __QUORVELIN_RECEIVE__?: Receive;
  }
}

interface Pending {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

const pending = new Map<number, Pending>();
const handlers = new Map<number, (event: BridgeEvent) => void>();
let nextCallId = 1;
let nextHandlerId = 1;

function report(message: string, detail?: unknown): void {
  console.error(`[bridge] ${message}`, ...(detail === undefined ? [] : [detail]));
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function errorText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value instanceof Error) return value.message;
  if (value === undefined || value === null) return "unknown error";
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}

// The host may hand us a parsed object or its JSON text; a malformed message
// is dropped with a note, never thrown back into the host's script call.
function receive(raw: unknown): void {
  let message: unknown = raw;
  if (typeof raw === "string") {
    try {
      message = JSON.parse(raw);
    } catch {
      report("ignored a message that is not JSON", raw);
      return;
    }
  }
  if (!isRecord(message)) {
    report("ignored a message that is not an object", message);
    return;
  }
  if (message.kind === "response") {
    const call = typeof message.id === "number" ? pending.get(message.id) : undefined;
    if (!call) return; // late or foreign answer: nobody waits for it
    pending.delete(message.id as number);
    if (message.ok === true) call.resolve(message.value === undefined ? null : message.value);
    else call.reject(errorText(message.error));
    return;
  }
  if (message.kind === "event") {
    const handler = typeof message.handler === "number" ? handlers.get(message.handler) : undefined;
    if (!handler) return; // unlistened, or never ours
    const event: BridgeEvent = {
      event: typeof message.event === "string" ? message.event : "",
      id: typeof message.id === "number" ? message.id : 0,
      payload: message.payload === undefined ? null : message.payload,
    };
    try {
      handler(event);
    } catch (err) {
      report(`listener for "${event.event}" failed`, err);
    }
    return;
  }
  report("ignored a message of unknown kind", message);
}

window.__QUORVELIN_RECEIVE__ = receive;

export function nativeIpc(): NativeIpc | undefined {
  return window.__QUORVELIN_IPC__;
}

// Rejections carry plain strings, matching what the native side sends, so
// callers can show or log them the same way whatever failed.
export function send(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  const ipc = nativeIpc();
  if (!ipc || typeof ipc.postMessage !== "function") {
    return Promise.reject(`Cannot call "${cmd}": the native bridge is not available`);
  }
  const id = nextCallId++;
  let text: string;
  try {
    text = JSON.stringify({ id, cmd, args });
  } catch (err) {
    return Promise.reject(`Cannot call "${cmd}": arguments are not JSON (${errorText(err)})`);
  }
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    try {
      ipc.postMessage(text);
    } catch (err) {
      pending.delete(id);
      reject(`Cannot call "${cmd}": ${errorText(err)}`);
    }
  });
}

export function addHandler(fn: (event: BridgeEvent) => void): number {
  const id = nextHandlerId++;
  handlers.set(id, fn);
  return id;
}

export function removeHandler(id: number): void {
  handlers.delete(id);
}
