import { invoke } from "./core";
import { nativeIpc } from "./transport";

export interface CurrentWindow {
  readonly label: string;
  hide(): Promise<void>;
  startDragging(): Promise<void>;
  toggleMaximize(): Promise<void>;
}

async function windowCommand(name: string): Promise<void> {
  await invoke(`plugin:window|${name}`);
}

export function getCurrentWindow(): CurrentWindow {
  return {
    label: nativeIpc()?.label ?? "",
    hide: () => windowCommand("hide"),
    startDragging: () => windowCommand("start_dragging"),
    toggleMaximize: () => windowCommand("internal_toggle_maximize"),
  };
}

export const DRAG_REGION_ATTRIBUTE = "data-drag-region";

// Only the marked element itself is a drag region, not its children, so
// buttons inside a draggable header keep working.
function onMouseDown(e: MouseEvent): void {
  if (e.button !== 0) return;
  const target = e.target;
  if (!(target instanceof Element)) return;
  const value = target.getAttribute(DRAG_REGION_ATTRIBUTE);
  if (value === null || value === "false") return;
  e.preventDefault();
  const win = getCurrentWindow();
  const action = e.detail === 2 ? win.toggleMaximize() : win.startDragging();
  // A window that may not be dragged simply does not move.
  action.catch((err) => console.error("[bridge] drag region:", err));
}

const installed = Symbol.for("quorvelin.dragRegions");
type Marked = Document & { [installed]?: () => void };

// Replaces an earlier installation (a reloaded bridge during development)
// so one press never asks twice.
export function installDragRegions(doc: Document): () => void {
  const marked = doc as Marked;
  marked[installed]?.();
  doc.addEventListener("mousedown", onMouseDown);
  const uninstall = () => {
    doc.removeEventListener("mousedown", onMouseDown);
    if (marked[installed] === uninstall) delete marked[installed];
  };
  marked[installed] = uninstall;
  return uninstall;
}
