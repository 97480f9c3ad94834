export type View = "main" | "float" | "island";

// Anything but the two small windows' names is the main panel.
export function viewFromSearch(search: string): View {
  const view = new URLSearchParams(search).get("view");
  return view === "float" || view === "island" ? view : "main";
}

// The native side opens a fresh main panel with "open=chat" when the panel
// is made for a chat click.
export function chatRequestedBySearch(search: string): boolean {
  return new URLSearchParams(search).get("open") === "chat";
}
