import { useEffect, useRef, useState } from "react";
import { useListeners } from "../lib/useListeners";

export const TIMER_TICK_MS = 200;

export function formatTime(seconds: number): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${pad(Math.floor(seconds / 60))}:${pad(seconds % 60)}`;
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
