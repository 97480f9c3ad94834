const RULES: ReadonlyArray<[ReadonlyArray<string>, string | null]> = [
  [["not logged in", "401"], null],
  [["rate limit", "429"], "Too many requests, please wait"],
  [["empty text"], "No speech detected"],
  [["recording too short"], "Recording too short"],
];

// What the user is told for a "transcription-error"; null means the window
// signs out and shows no message.
export function classifyError(payload: unknown): string | null {
  const text = (typeof payload === "string" ? payload : "").toLowerCase();
  for (const [needles, message] of RULES) {
    if (needles.some((n) => text.includes(n))) return message;
  }
  return "Transcription failed, please try again";
}

// The amber banner is for errors the user can fix by waiting or speaking longer.
export function isWarning(message: string): boolean {
  const lower = message.toLowerCase();
  return lower.includes("too many") || lower.includes("too short");
}
