import { useEffect, useRef } from "react";
import { listen, type UnlistenFn } from "../bridge/event";

// Listens to each named event, one registration after the other in the
// given order, and removes them all when the component goes, also one whose
// registration was still under way. Handlers may change between renders.
export function useListeners(entries: ReadonlyArray<[string, (payload: unknown) => void]>): void {
  const latest = useRef(entries);
  latest.current = entries;
  useEffect(() => {
    let removed = false;
    const unlisteners: UnlistenFn[] = [];
    void (async () => {
      for (let i = 0; i < latest.current.length && !removed; i++) {
        const name = latest.current[i][0];
        try {
          const unlisten = await listen(name, (e) => latest.current[i][1](e.payload));
          if (removed) void unlisten();
          else unlisteners.push(unlisten);
        } catch (err) {
          console.error(`Failed to listen for ${name}:`, err);
        }
      }
    })();
    return () => {
      removed = true;
      for (const unlisten of unlisteners.splice(0)) void unlisten();
    };
  }, []);
}
