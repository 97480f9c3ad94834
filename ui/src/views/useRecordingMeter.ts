import { useEffect, useRef, useState } from "react";
import { listen, type UnlistenFn } from "../bridge/event";

export const TIMER_TICK_MS = 200;

export function formatTime(seconds: number): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${pad(Math.floor(seconds / 60))}:${pad(seconds % 60)}`;
}

// Subscribes to `names` in order and removes them all when the component
// goes, also those whose registration was still under way.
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

export function useRecordingMeter(): { audioLevel: number; formattedTime: string } {
  const [audioLevel, setAudioLevel] = useState(0);
  const [elapsedSeconds, setElapsedSeconds] = useState(0);
  const interval = useRef<ReturnType<typeof setInterval>>();

  const stop = () => {
    clearInterval(interval.current);
    interval.current = undefined;
  };

  useListeners([
    ["audio-level", (level) => typeof level === "number" && Number.isFinite(level) && setAudioLevel(level)],
    [
      "recording-started",
      () => {
        stop();
        setElapsedSeconds(0);
        const start = Date.now();
        interval.current = setInterval(() => setElapsedSeconds(Math.floor((Date.now() - start) / 1000)), TIMER_TICK_MS);
      },
    ],
    [
      "recording-stopped",
      () => {
        stop();
        setAudioLevel(0);
      },
    ],
  ]);

  useEffect(() => stop, []);

  return { audioLevel, formattedTime: formatTime(elapsedSeconds) };
}
