import { useCallback, useEffect, useRef, useState, type PointerEvent } from "react";
import { dragEnd, dragFloatWindow, resizeFloatWindow } from "../bridge/commands";
import { emit } from "../bridge/event";
import { isAiMode } from "../lib/mode";
import { ChatIcon, MicIcon, SparkleIcon, Spinner } from "./icons";
import { useTransparentPage } from "./useTransparentPage";

export const FLOAT_WIDTH = 64;
export const FLOAT_COLLAPSED_HEIGHT = 64;
export const FLOAT_EXPANDED_HEIGHT = 160;
export const FLOAT_DRAG_THRESHOLD = 3;
export const FLOAT_AUTO_COLLAPSE_MS = 3000;

interface Props {
  isRecording: boolean;
  isTranscribing: boolean;
  hasError: boolean;
  mode?: string;
}

function send(event: string): void {
  emit(event).catch((err) => console.error(`Failed to emit ${event}:`, err));
}

export default function FloatingButton({ isRecording, isTranscribing, hasError, mode = "stt" }: Props) {
  useTransparentPage();
  const [expanded, setExpanded] = useState(false);
  const drag = useRef({ captured: false, lastScreenX: 0, lastScreenY: 0, hasMoved: false });

  const expand = useCallback(() => {
    setExpanded(true);
    resizeFloatWindow(FLOAT_WIDTH, FLOAT_EXPANDED_HEIGHT);
  }, []);
  // The auto-collapse timer belongs to the expanded state: leaving it cancels it.
  const collapse = useCallback(() => {
    setExpanded(false);
    resizeFloatWindow(FLOAT_WIDTH, FLOAT_COLLAPSED_HEIGHT);
  }, []);

  useEffect(() => {
    if (!expanded) return;
    const id = setTimeout(collapse, FLOAT_AUTO_COLLAPSE_MS);
    return () => clearTimeout(id);
  }, [expanded, collapse]);

  useEffect(() => {
    if (isRecording || isTranscribing) collapse();
  }, [isRecording, isTranscribing, collapse]);

  const onPointerDown = (e: PointerEvent<HTMLButtonElement>) => {
    if (e.button !== 0) return; // a right press is the context menu's
    e.currentTarget.setPointerCapture?.(e.pointerId);
    drag.current = { captured: true, lastScreenX: e.screenX, lastScreenY: e.screenY, hasMoved: false };
  };

  const onPointerMove = (e: PointerEvent<HTMLButtonElement>) => {
    const d = drag.current;
    if (!d.captured) return;
    const dx = e.screenX - d.lastScreenX;
    const dy = e.screenY - d.lastScreenY;
    if (!d.hasMoved && (Math.abs(dx) > FLOAT_DRAG_THRESHOLD || Math.abs(dy) > FLOAT_DRAG_THRESHOLD)) d.hasMoved = true;
    if (d.hasMoved && (dx !== 0 || dy !== 0)) {
      dragFloatWindow(dx, dy);
      d.lastScreenX = e.screenX;
      d.lastScreenY = e.screenY;
    }
  };

  const onPointerUp = (e: PointerEvent<HTMLButtonElement>) => {
    const d = drag.current;
    if (!d.captured) return;
    d.captured = false;
    e.currentTarget.releasePointerCapture?.(e.pointerId);
    if (d.hasMoved) dragEnd();
    else if (mode === "ai_chat" && !isRecording && !isTranscribing && !expanded) expand();
    else if (expanded) collapse();
    else send("float-icon-clicked");
    d.hasMoved = false;
  };

  const onPointerCancel = () => {
    const d = drag.current;
    if (d.captured && d.hasMoved) dragEnd();
    d.captured = false;
    d.hasMoved = false;
  };

  const colour = hasError ? "bg-red-500" : isTranscribing ? "bg-amber-600" : mode === "ai_paste" ? "bg-green-600" : "bg-primary";
  const title = isRecording
    ? "Stop Recording"
    : isTranscribing
      ? mode === "stt"
        ? "Transcribing..."
        : "AI Thinking..."
      : mode === "ai_paste"
        ? "Agent Mode (Cmd+M)"
        : "Start Recording (Cmd+M)";

  let icon;
  if (isTranscribing) icon = <Spinner size={20} className="text-white" />;
  else if (isRecording) icon = <span data-icon="stop" className="h-5 w-5 rounded bg-white" />;
  else if (isAiMode(mode)) icon = <SparkleIcon size={24} className="text-white" />;
  else icon = <img src="/logo-icon.png" alt="Quorvelin" width={28} height={28} className="pointer-events-none h-7 w-7" draggable={false} />;

  const extra = "flex h-9 w-9 items-center justify-center rounded-full bg-blue-500 text-white shadow";
  return (
    <div data-view="float" className="flex h-full flex-col items-center justify-center gap-2 bg-transparent">
      {expanded && (
        <button
          type="button"
          title="Type to AI"
          className={extra}
          onClick={() => {
            collapse();
            send("float-icon-chat-clicked");
          }}
        >
          <ChatIcon size={16} />
        </button>
      )}
      <button
        type="button"
        data-main-button=""
        title={title}
        className={`flex h-11 w-11 touch-none items-center justify-center rounded-full shadow-lg transition-colors duration-200 ${colour}${
          isRecording ? " animate-pulse-red" : ""
        }`}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={onPointerCancel}
        onContextMenu={(e) => {
          e.preventDefault();
          send("float-icon-right-clicked");
        }}
      >
        {icon}
      </button>
      {expanded && (
        <button
          type="button"
          title="Speak to AI"
          className={extra}
          onClick={() => {
            collapse();
            send("float-icon-clicked");
          }}
        >
          <MicIcon size={16} />
        </button>
      )}
    </div>
  );
}
