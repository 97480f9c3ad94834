import { useState } from "react";
import { FloatView, IslandView, MainView } from "./views/Placeholders";
import { viewFromSearch, type View } from "./views/view";

const VIEWS: Record<View, () => JSX.Element> = {
  main: MainView,
  float: FloatView,
  island: IslandView,
};

export default function App() {
  // Read once: a window never changes its view while its page lives.
  const [view] = useState(() => viewFromSearch(window.location.search));
  const ViewComponent = VIEWS[view];
  return (
    <div className={view === "island" ? "h-full select-none bg-transparent" : "h-full select-none"}>
      <ViewComponent />
    </div>
  );
}
