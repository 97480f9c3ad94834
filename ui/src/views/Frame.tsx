import type { ReactNode } from "react";
import { getCurrentWindow } from "../bridge/window";
import { ChevronLeftIcon, CloseIcon } from "./icons";

function hideWindow(): void {
  getCurrentWindow()
    .hide()
    .catch((err) => console.error("Failed to hide window:", err));
}

// The panel's card: the header is the window's drag region; its logo and
// name let presses through to it.
export function Frame({ children }: { children: ReactNode }) {
  return (
    <div className="flex h-full flex-col overflow-hidden rounded-2xl bg-white shadow-lg">
      <header data-drag-region="" className="flex h-10 shrink-0 items-center justify-between px-3">
        <div data-drag-region="" className="flex items-center gap-2">
          <img src="/logo.png" alt="" width={16} height={16} className="pointer-events-none h-4 w-4" draggable={false} />
          <span className="pointer-events-none text-xs font-semibold text-gray-500">Quorvelin</span>
        </div>
        <button
          type="button"
          title="Close"
          onClick={hideWindow}
          className="flex h-6 w-6 items-center justify-center rounded-full text-gray-400 hover:bg-gray-100 hover:text-gray-600"
        >
          <CloseIcon size={14} />
        </button>
      </header>
      <div className="h-px shrink-0 bg-gray-200" />
      {children}
    </div>
  );
}

export function SectionLabel({ children }: { children: ReactNode }) {
  return <div className="mb-1.5 text-[10px] font-semibold uppercase tracking-wide text-gray-400">{children}</div>;
}

export function Switch({ on, onToggle, label, onClass = "bg-primary" }: { on: boolean; onToggle: () => void; label: string; onClass?: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      onClick={onToggle}
      className={`relative h-5 w-9 shrink-0 rounded-full transition-colors ${on ? onClass : "bg-gray-300"}`}
    >
      <span className={`absolute top-0.5 h-4 w-4 rounded-full bg-white shadow transition-all ${on ? "left-[18px]" : "left-0.5"}`} />
    </button>
  );
}

export function TitleRow({ title, onBack, children }: { title: string; onBack: () => void; children?: ReactNode }) {
  return (
    <div className="flex shrink-0 items-center gap-2 px-3 py-2">
      <button type="button" title="Back" onClick={onBack} className="rounded p-0.5 text-gray-500 hover:bg-gray-100">
        <ChevronLeftIcon size={18} />
      </button>
      <span className="flex-1 text-sm font-semibold text-gray-800">{title}</span>
      {children}
    </div>
  );
}
