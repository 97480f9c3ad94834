import { invoke } from "./core";
import { addHandler, removeHandler, type BridgeEvent } from "./transport";

export type { BridgeEvent as Event } from "./transport";
export type EventCallback<T> = (event: BridgeEvent<T>) => void;
export type UnlistenFn = () => Promise<void>;

export async function listen<T = unknown>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  if (typeof event !== "string" || event === "") throw "listen needs an event name";
  if (typeof handler !== "function") throw `listen("${event}") needs a handler function`;
  // Registered before asking, so an event sent right after the native side
  // accepts the listener is not missed.
  const handlerId = addHandler(handler as EventCallback<unknown>);
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", { event, handler: handlerId });
  } catch (err) {
    removeHandler(handlerId);
    throw err;
  }
  let active = true;
  return async () => {
    if (!active) return;
    active = false;
    // Delivery stops at once; the native side's answer is only housekeeping.
    removeHandler(handlerId);
    try {
      await invoke("plugin:event|unlisten", { event, eventId });
    } catch (err) {
      console.error(`[bridge] unlisten "${event}" failed`, err);
    }
  };
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  if (typeof event !== "string" || event === "") throw "emit needs an event name";
  await invoke("plugin:event|emit", { event, payload: payload === undefined ? null : payload });
}
