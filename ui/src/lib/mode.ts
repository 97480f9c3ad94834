import { emit } from "../bridge/event";

// The modes in which a dictation goes to the AI instead of being pasted.
export function isAiMode(mode: unknown): boolean {
  return mode === "ai_paste" || mode === "ai_chat";
}

// Tells every window (this one too) the mode just saved, so that the float's
// colour, the island's agent flow and the panel's buttons follow it at once,
// whichever control saved it. A failure is not the user's concern.
export function announceMode(mode: unknown): void {
  if (typeof mode !== "string" || mode === "") return;
  emit("mode-changed", mode).catch(() => {});
}
