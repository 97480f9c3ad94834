import { useCallback, useEffect, useRef, useState, type PointerEvent } from "react";
import { acceptGrammarSuggestion, dragEnd, dragIslandWindow, resizeIsland } from "../bridge/commands";
import { emit } from "../bridge/event";
import { readAloud } from "../lib/speech";
import { AlertTriangleIcon, CheckIcon, CloseIcon, MicIcon, QuestionIcon, SparkleIcon, Spinner } from "./icons";
import { useTransparentPage } from "./useTransparentPage";
import { useListeners } from "../lib/useListeners";
import { useRecordingMeter } from "./useRecordingMeter";

export type IslandState = "compact" | "recording" | "transcribing" | "chat" | "suggestion" | "clarification";

export const ISLAND_SIZES: Record<IslandState, [number, number]> = {
  compact: [200, 44],
  recording: [340, 44],
  transcribing: [300, 44],
  chat: [400, 260],
  suggestion: [380, 300],
  clarification: [380, 120],
};

export const BAR_COUNT = 24;
export const BAR_MIN = 4;
export const BAR_MAX = 34;
export const FRAME_MIN_MS = 25;
export const ISLAND_DRAG_THRESHOLD = 2;
export const REPLY_COLLAPSE_MS = 8000;
export const CARD_COLLAPSE_MS = 15_000;

// The meter's wave: centre bars tallest, always moving, louder is taller.
export function barHeight(i: number, t: number, level: number): number {
  const q = 1 - (Math.abs(i - 12) / 12) * 0.6;
  const a = Math.sin(4 * t + 0.4 * i) * 0.5 + 0.5;
  const b = Math.sin(3 * t - 0.3 * i + 1.5) * 0.5 + 0.5;
  const w = (a + b) / 2;
  const g = Math.max(0.15, Math.min(2.5 * level, 1));
  return BAR_MIN + (BAR_MAX - BAR_MIN) * w * q * g;
}

export function barColour(i: number): string {
  const d = Math.abs(i - 12) / 12;
  return `hsl(${145 + 30 * d}, 80%, ${55 + 15 * (1 - d)}%)`;
}

interface Message {
  sender: "user" | "context" | "brix";
  text: string;
  selectedText?: string;
}

interface Suggestion {
  original: string;
  corrected: string;
}

interface Props {
  isRecording: boolean;
  isTranscribing: boolean;
  hasError: boolean;
  mode?: string;
}

const str = (v: unknown) => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));

// The bars' heights live in the view, so they keep their last values
// between recordings.
function useLevelMeter(active: boolean, level: number): number[] {
  const [heights, setHeights] = useState<number[]>(() => Array(BAR_COUNT).fill(BAR_MIN));
  const levelRef = useRef(level);
  levelRef.current = level;

  useEffect(() => {
    if (!active) return;
    let last = -Infinity;
    let frame = requestAnimationFrame(function step(ts: number) {
      if (ts - last >= FRAME_MIN_MS) {
        last = ts;
        const t = ts / 1000;
        setHeights(Array.from({ length: BAR_COUNT }, (_, i) => barHeight(i, t, levelRef.current)));
      }
      frame = requestAnimationFrame(step);
    });
    return () => cancelAnimationFrame(frame);
  }, [active]);
  return heights;
}

function LevelMeter({ heights }: { heights: number[] }) {
  return (
    <div data-meter="" className="flex h-[34px] items-center gap-[3px]">
      {heights.map((h, i) => (
        <span key={i} className="block w-[5px] rounded-[5px]" style={{ height: `${h}px`, background: barColour(i) }} />
      ))}
    </div>
  );
}

export default function IslandView({ isRecording, isTranscribing, hasError }: Props) {
  useTransparentPage();
  const { audioLevel, formattedTime } = useRecordingMeter();
  const [state, setState] = useState<IslandState>("compact");
  const [messages, setMessages] = useState<Message[]>([]);
  const [waiting, setWaiting] = useState(false);
  const [suggestion, setSuggestion] = useState<Suggestion | null>(null);
  const [question, setQuestion] = useState<string | null>(null);
  const collapseTimer = useRef<ReturnType<typeof setTimeout>>();
  const drag = useRef({ captured: false, lastScreenX: 0, lastScreenY: 0, hasMoved: false });
  const body = useRef<HTMLDivElement>(null);
  const stateRef = useRef(state);
  const heights = useLevelMeter(state === "recording", audioLevel);

  const enter = useCallback((next: IslandState) => {
    stateRef.current = next;
    setState(next);
    resizeIsland(...ISLAND_SIZES[next]);
  }, []);
  const cancelCollapse = useCallback(() => {
    clearTimeout(collapseTimer.current);
    collapseTimer.current = undefined;
  }, []);
  // What is under way right now, for a timer that fires later.
  const underWay = useRef({ isRecording, isTranscribing });
  underWay.current = { isRecording, isTranscribing };
  // A card that folds (its collapse timer, or the suggestion's Accept and
  // Dismiss) goes back to the pill of what is under way: a recording or a
  // transcription keeps its look (meter, timer, "Processing...") and its end
  // brings the compact pill.
  const foldToPill = useCallback(() => {
    const now = underWay.current;
    const pill: IslandState = now.isRecording ? "recording" : now.isTranscribing ? "transcribing" : "compact";
    if (pill === "compact" || stateRef.current !== pill) enter(pill);
  }, [enter]);
  const collapseAfter = useCallback(
    (ms: number, before?: () => void) => {
      cancelCollapse();
      collapseTimer.current = setTimeout(() => {
        collapseTimer.current = undefined;
        before?.();
        foldToPill();
      }, ms);
    },
    [cancelCollapse, foldToPill],
  );

  useEffect(() => cancelCollapse, [cancelCollapse]);

  useEffect(() => {
    if (isRecording) {
      setSuggestion(null);
      setQuestion(null);
      enter("recording");
      cancelCollapse();
    } else if (isTranscribing) {
      enter("transcribing");
    } else if (stateRef.current === "recording" || stateRef.current === "transcribing") {
      enter("compact");
    }
  }, [isRecording, isTranscribing, enter, cancelCollapse]);

  const openChat = (first: Message) => {
    setMessages([first]);
    setWaiting(true);
    enter("chat");
    cancelCollapse();
  };

  useListeners([
    ["agent-user-message", (p) => openChat({ sender: "user", text: str(p) })],
    [
      "agent-selection-context",
      (p) => {
        const c = (typeof p === "object" && p !== null ? p : {}) as Record<string, unknown>;
        openChat({ sender: "context", text: str(c.voiceCommand), selectedText: str(c.selectedText) });
      },
    ],
    [
      "agent-brix-response",
      (p) => {
        const reply = str(p);
        setMessages((m) => [...m, { sender: "brix", text: reply }]);
        setWaiting(false);
        collapseAfter(REPLY_COLLAPSE_MS);
        void readAloud(reply);
      },
    ],
    [
      "grammar-suggestion",
      (p) => {
        const s = (typeof p === "object" && p !== null ? p : {}) as Record<string, unknown>;
        setSuggestion({ original: str(s.original), corrected: str(s.corrected) });
        enter("suggestion");
        collapseAfter(CARD_COLLAPSE_MS, () => setSuggestion(null));
      },
    ],
    [
      "agent-clarification",
      (p) => {
        setQuestion(str(p));
        enter("clarification");
        collapseAfter(CARD_COLLAPSE_MS, () => setQuestion(null));
      },
    ],
  ]);

  useEffect(() => {
    const el = body.current;
    el?.scrollTo?.({ top: el.scrollHeight, behavior: "smooth" });
  }, [messages, waiting]);

  const closeSuggestion = async (accept: boolean) => {
    if (accept && suggestion) {
      try {
        await acceptGrammarSuggestion(suggestion.corrected);
      } catch (err) {
        console.error("Failed to paste grammar correction:", err);
      }
    }
    setSuggestion(null);
    foldToPill();
    cancelCollapse();
  };

  const click = () => emit("float-icon-clicked").catch((err) => console.error("Failed to emit float-icon-clicked:", err));

  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    e.currentTarget.setPointerCapture?.(e.pointerId);
    drag.current = { captured: true, lastScreenX: e.screenX, lastScreenY: e.screenY, hasMoved: false };
  };
  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d.captured) return;
    const dx = e.screenX - d.lastScreenX;
    const dy = e.screenY - d.lastScreenY;
    if (Math.abs(dx) > ISLAND_DRAG_THRESHOLD || Math.abs(dy) > ISLAND_DRAG_THRESHOLD) d.hasMoved = true;
    if (d.hasMoved) {
      d.lastScreenX = e.screenX;
      d.lastScreenY = e.screenY;
      dragIslandWindow(dx, dy);
    }
  };
  const onPointerUp = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d.captured) return;
    d.captured = false;
    e.currentTarget.releasePointerCapture?.(e.pointerId);
    if (d.hasMoved) dragEnd();
    else void click();
    d.hasMoved = false;
  };
  const onPointerCancel = () => {
    const d = drag.current;
    if (d.captured && d.hasMoved) dragEnd();
    d.captured = false;
    d.hasMoved = false;
  };

  const card = (state === "chat") || (state === "suggestion" && suggestion !== null) || (state === "clarification" && question !== null);
  const label = "text-[10px] font-semibold uppercase tracking-wide";
  const cardClass = "w-full animate-island-expand overflow-hidden rounded-2xl bg-gray-900/95 shadow-lg backdrop-blur";
  const header = "flex items-center gap-2 border-b border-white/10 px-3 py-2";
  const roundButton = "ml-auto flex h-7 w-7 items-center justify-center rounded-full text-white";

  let content;
  if (card && state === "chat") {
    content = (
      <div data-card="chat" className={`${cardClass} flex h-full flex-col`}>
        <div className={header}>
          <span className="h-2 w-2 rounded-full bg-green-500" />
          <span className="text-xs font-semibold text-green-400">Agent Mode</span>
          <button type="button" title="Record" onClick={() => void click()} className={`${roundButton} bg-green-600`}>
            <MicIcon size={14} />
          </button>
        </div>
        <div ref={body} className="flex-1 space-y-3 overflow-y-auto px-3 py-2 text-sm text-white">
          {messages.map((m, i) =>
            m.sender === "context" ? (
              <div key={i}>
                <div className={`${label} text-purple-400`}>Edit Request</div>
                <div>“{m.text}”</div>
                {m.selectedText ? (
                  <div className="mt-1 border-l-2 border-purple-400 pl-2">
                    <div className="text-[9px] font-semibold uppercase tracking-wide text-gray-400">Selected text</div>
                    <div className="line-clamp-3 text-gray-300">{m.selectedText}</div>
                  </div>
                ) : null}
              </div>
            ) : (
              <div key={i}>
                <div className={`${label} ${m.sender === "user" ? "text-blue-400" : "text-green-400"}`}>{m.sender === "user" ? "You" : "Brix"}</div>
                <div className="whitespace-pre-wrap break-words">{m.text}</div>
              </div>
            ),
          )}
          {waiting && (
            <div data-waiting="">
              <div className={`${label} text-green-400`}>Brix</div>
              <div className="flex gap-1 pt-1">
                {[0, 150, 300].map((delay) => (
                  <span key={delay} className="h-1.5 w-1.5 animate-bounce rounded-full bg-green-400" style={{ animationDelay: `${delay}ms` }} />
                ))}
              </div>
            </div>
          )}
        </div>
      </div>
    );
  } else if (card && state === "suggestion" && suggestion) {
    content = (
      <div data-card="suggestion" className={`${cardClass} flex max-h-[290px] flex-col`}>
        <div className={header}>
          <AlertTriangleIcon size={14} className="text-amber-400" />
          <span className="text-xs font-semibold text-amber-400">Grammar Suggestion</span>
          <button type="button" title="Dismiss" onClick={() => void closeSuggestion(false)} className="ml-auto text-gray-400 hover:text-white">
            <CloseIcon size={14} />
          </button>
        </div>
        <div className="flex-1 space-y-2 overflow-y-auto px-3 py-2 text-sm">
          <div className="text-[9px] font-semibold uppercase tracking-wide text-red-400">Original</div>
          <div className="text-gray-400 line-through">{suggestion.original}</div>
          <div className="text-[9px] font-semibold uppercase tracking-wide text-green-400">Corrected</div>
          <div className="text-white">{suggestion.corrected}</div>
        </div>
        <div className="flex gap-2 px-3 pb-3 pt-1">
          <button
            type="button"
            onClick={() => void closeSuggestion(true)}
            className="flex flex-1 items-center justify-center gap-1 rounded-lg bg-green-600 py-1.5 text-xs font-medium text-white"
          >
            <CheckIcon size={14} />
            Accept
          </button>
          <button type="button" onClick={() => void closeSuggestion(false)} className="flex-1 rounded-lg bg-gray-700 py-1.5 text-xs font-medium text-gray-200">
            Dismiss
          </button>
        </div>
      </div>
    );
  } else if (card && state === "clarification") {
    content = (
      <div data-card="clarification" className={cardClass}>
        <div className={header}>
          <QuestionIcon size={14} className="text-blue-400" />
          <span className="text-xs font-semibold text-blue-400">What would you like?</span>
          <button type="button" title="Answer by voice" onClick={() => void click()} className={`${roundButton} bg-blue-600`}>
            <MicIcon size={14} />
          </button>
        </div>
        <div className="px-3 py-2 text-sm text-white">{question}</div>
      </div>
    );
  } else {
    const colour = hasError ? "bg-red-500" : state === "recording" ? "bg-red-600" : state === "transcribing" ? "bg-amber-600" : "bg-gray-900";
    content = (
      <div
        data-pill={state}
        title={state === "recording" ? "Stop Recording" : "Start Recording (Cmd+M)"}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={onPointerCancel}
        className={`flex h-10 cursor-grab select-none items-center gap-2.5 rounded-full px-4 shadow-lg backdrop-blur transition-all duration-300 ${colour}${
          state === "recording" ? " animate-pulse-red" : ""
        }`}
      >
        {state === "recording" ? (
          <>
            <span className="h-4 w-4 shrink-0 rounded bg-white" />
            <LevelMeter heights={heights} />
            <span data-timer="" className="font-mono text-sm tabular-nums text-white">
              {formattedTime}
            </span>
          </>
        ) : state === "transcribing" ? (
          <>
            <Spinner size={16} className="text-white" />
            <span className="text-sm font-medium text-white">Processing...</span>
          </>
        ) : (
          <>
            <SparkleIcon size={16} className="text-green-400" />
            <span className="text-sm font-medium text-white">Agent Mode</span>
            <MicIcon size={16} className="text-gray-400" />
          </>
        )}
      </div>
    );
  }

  return (
    <div data-view="island" data-state={state} className="flex h-full items-start justify-center bg-transparent p-1">
      {content}
    </div>
  );
}
