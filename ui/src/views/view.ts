export type View = "main" | "float" | "island";

// Anything but the two small windows' names is the main panel.
export function viewFromSearch(search: string): View {
  const view = new URLSearchParams(search).get("view");
  return view === "float" || view === "island" ? view : "main";
}
