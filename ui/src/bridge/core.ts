import { send } from "./transport";

export type InvokeArgs = Record<string, unknown>;

// Calls a native command; rejects with the native side's error text.
export function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  if (typeof cmd !== "string" || cmd === "") {
    return Promise.reject("invoke needs a command name");
  }
  if (typeof args !== "object" || args === null || Array.isArray(args)) {
    return Promise.reject(`Cannot call "${cmd}": arguments must be an object`);
  }
  return send(cmd, args) as Promise<T>;
}
