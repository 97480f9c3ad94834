// The framework's script library: the page's only way to the native side.
import * as core from "./core";
import * as event from "./event";
import * as process from "./process";
import * as shell from "./shell";
import * as updater from "./updater";
import * as win from "./window";

export { invoke } from "./core";
export { listen, emit, type Event, type EventCallback, type UnlistenFn } from "./event";
export { getCurrentWindow, type CurrentWindow } from "./window";
export { exit, relaunch } from "./process";
export { open } from "./shell";
export { check, Update } from "./updater";

win.installDragRegions(document);

// Any page script can already post to the native side, so exposing the
// library adds no power; it lets a console or a test drive the real bundle.
Object.defineProperty(window, "__QUORVELIN__", {
  value: Object.freeze({
    core: Object.freeze({ ...core }),
    event: Object.freeze({ ...event }),
    window: Object.freeze({ getCurrentWindow: win.getCurrentWindow }),
    process: Object.freeze({ ...process }),
    shell: Object.freeze({ ...shell }),
    updater: Object.freeze({ check: updater.check }),
  }),
  configurable: true,
  writable: false,
});

declare global {
  interface Window {
    readonly __QUORVELIN__: unknown;
  }
}
