import { useEffect, useState } from "react";
import type { ChatMessage } from "../bridge/commands";
import { exit } from "../bridge/process";
import { LANGUAGES } from "../lib/config";
import { isWarning } from "../lib/errors";
import { isAiMode } from "../lib/mode";
import ChatView from "./ChatView";
import { Frame, SectionLabel, Switch } from "./Frame";
import { AlertCircleIcon, GearIcon, LogOutIcon, MicIcon, PowerIcon, Spinner, StopIcon, UserIcon } from "./icons";
import LoginView from "./LoginView";
import SettingsView from "./SettingsView";

export interface MainPanelProps {
  isRecording: boolean;
  isTranscribing: boolean;
  isLoggedIn: boolean;
  userEmail: string | null;
  language: string;
  errorMessage: string | null;
  isSigningIn: boolean;
  mode: string;
  ttsEnabled: boolean;
  chatHistory: ChatMessage[];
  chatViewRequested: boolean;
  onLanguageChange: (code: string) => void;
  onRecordingToggle: () => void;
  onModeChange: (mode: string) => void;
  onTtsToggle: () => void;
  onClearChat: () => void;
  onSendTextMessage: (text: string) => void;
  onLogout: () => void;
  onLoginStarted: () => void;
  onChatViewHandled: () => void;
}

type SubView = "main" | "settings" | "chat";

function quit(): void {
  exit(0).catch((err) => console.error("Failed to quit:", err));
}

function status(p: MainPanelProps): { text: string; color: string; dot: string } {
  if (p.isTranscribing) return { text: p.mode === "stt" ? "Transcribing..." : "AI Thinking...", color: "text-yellow-500", dot: "bg-yellow-500" };
  if (p.isRecording) return { text: "Recording", color: "text-primary", dot: "bg-primary animate-pulse" };
  return { text: p.mode === "ai_paste" ? "Agent Ready" : "Ready", color: "text-green-500", dot: "bg-green-500" };
}

function RecordButton(p: MainPanelProps) {
  const idleColor = p.mode === "ai_paste" ? "bg-green-600" : "bg-primary";
  let body;
  if (p.isRecording) {
    body = (
      <>
        <StopIcon size={16} />
        Stop Recording
      </>
    );
  } else if (p.isTranscribing) {
    body = (
      <>
        <Spinner size={16} />
        {p.mode === "stt" ? "Transcribing..." : "AI Thinking..."}
      </>
    );
  } else {
    body = (
      <>
        <MicIcon size={16} />
        {p.mode === "stt" ? "Start Recording" : "Ask AI"}
      </>
    );
  }
  return (
    <button
      type="button"
      data-record=""
      disabled={p.isTranscribing}
      onClick={p.onRecordingToggle}
      className={`flex w-full items-center justify-center gap-2 rounded-xl py-2.5 text-sm font-semibold text-white shadow transition-transform active:scale-[0.98] disabled:opacity-50 ${
        p.isRecording ? "bg-red-500" : idleColor
      }`}
    >
      {body}
    </button>
  );
}

function SignedIn(p: MainPanelProps & { openSettings: () => void; openChat: () => void }) {
  const s = status(p);
  const aiMode = isAiMode(p.mode);
  const modeButton = (value: string, label: string, on: string) => (
    <button
      type="button"
      aria-pressed={p.mode === value}
      onClick={() => p.onModeChange(value)}
      className={`flex-1 rounded-lg py-1.5 text-xs font-medium ${p.mode === value ? on : "bg-gray-100 text-gray-600"}`}
    >
      {label}
    </button>
  );
  // Sized so that every state (each mode, an error banner, a recording)
  // fits the 320 x 480 panel without scrolling; the bottom bar stays
  // outside the scrolling part, so it is never pushed below the edge.
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="flex min-h-0 flex-1 flex-col overflow-y-auto">
        <div className="flex items-center gap-2 px-4 py-2">
          <span data-status-dot="" className={`h-2 w-2 rounded-full ${s.dot}`} />
          <span data-status="" className={`text-sm font-medium ${s.color}`}>
            {s.text}
          </span>
          {p.isRecording && <span className="ml-auto text-xs text-gray-400">Cmd+M to stop</span>}
        </div>
        {p.errorMessage && (
          <div
            role="alert"
            className={`mx-4 mb-2 flex items-center gap-2 rounded-lg px-3 py-1.5 text-xs ${
              isWarning(p.errorMessage) ? "bg-amber-50 text-amber-700" : "bg-gray-100 text-gray-600"
            }`}
          >
            <AlertCircleIcon size={14} className="shrink-0" />
            {p.errorMessage}
          </div>
        )}
        <div className="h-px bg-gray-200" />
        <div className="space-y-2.5 px-4 py-2.5">
          <div>
            <SectionLabel>Mode</SectionLabel>
            <div className="flex gap-2">
              {modeButton("stt", "STT", "bg-primary text-white")}
              {modeButton("ai_paste", "Agent Mode", "bg-green-600 text-white")}
            </div>
          </div>
          <RecordButton {...p} />
          {aiMode && (
            <div className="flex items-center justify-between">
              <span className="text-sm text-gray-700">Read aloud (TTS)</span>
              <Switch on={p.ttsEnabled} onToggle={p.onTtsToggle} label="Read aloud (TTS)" onClass="bg-blue-600" />
            </div>
          )}
          {p.mode === "ai_chat" && (
            <button type="button" onClick={p.openChat} className="text-xs font-medium text-blue-600 hover:underline">
              View Chat ({p.chatHistory.length} messages)
            </button>
          )}
        </div>
        <div className="h-px bg-gray-200" />
        <div className="px-4 py-2.5">
          <SectionLabel>Language</SectionLabel>
          <div className="flex flex-wrap gap-1.5">
            {LANGUAGES.map((l) => (
              <button
                key={l.code}
                type="button"
                aria-pressed={p.language === l.code}
                onClick={() => p.onLanguageChange(l.code)}
                className={`rounded-md px-2 py-1 text-xs font-medium ${p.language === l.code ? "bg-primary text-white" : "bg-gray-100 text-gray-600 hover:bg-gray-200"}`}
              >
                {l.code.toUpperCase()}
              </button>
            ))}
          </div>
        </div>
        <div className="h-px bg-gray-200" />
        <div className="flex items-center gap-2 px-4 py-2">
          <span className="flex h-7 w-7 shrink-0 items-center justify-center rounded-full bg-primary/10 text-primary">
            <UserIcon size={14} />
          </span>
          <span data-email="" className="flex-1 truncate text-sm text-gray-700">
            {p.userEmail ?? ""}
          </span>
          <button type="button" title="Logout" onClick={p.onLogout} className="rounded p-1 text-gray-400 hover:bg-gray-100 hover:text-gray-600">
            <LogOutIcon size={16} />
          </button>
        </div>
      </div>
      <div data-bottom-bar="" className="flex shrink-0 items-center border-t border-gray-200">
        <button type="button" onClick={p.openSettings} className="flex flex-1 items-center justify-center gap-1.5 py-2.5 text-xs text-gray-600 hover:bg-gray-50">
          <GearIcon size={14} />
          Settings
        </button>
        <div className="h-5 w-px bg-gray-200" />
        <button type="button" onClick={quit} className="flex flex-1 items-center justify-center gap-1.5 py-2.5 text-xs text-gray-600 hover:bg-gray-50">
          <PowerIcon size={14} />
          Quit
        </button>
      </div>
    </div>
  );
}

function SignedOut({ isSigningIn, onLoginStarted }: { isSigningIn: boolean; onLoginStarted: () => void }) {
  return (
    <div className="flex flex-1 flex-col">
      <div className="flex-1">
        {isSigningIn ? (
          <div className="flex h-full flex-col items-center justify-center gap-3 text-sm text-gray-500">
            <Spinner size={32} className="text-primary" />
            Signing in...
          </div>
        ) : (
          <LoginView onLoginStarted={onLoginStarted} />
        )}
      </div>
      <div data-bottom-bar="" className="shrink-0">
        <button
          type="button"
          onClick={quit}
          className="flex w-full items-center justify-center gap-1.5 border-t border-gray-200 py-2.5 text-xs text-gray-600 hover:bg-gray-50"
        >
          <PowerIcon size={14} />
          Quit Quorvelin
        </button>
      </div>
    </div>
  );
}

export default function MainPanel(props: MainPanelProps) {
  const [sub, setSub] = useState<SubView>("main");
  const { chatViewRequested, onChatViewHandled } = props;

  useEffect(() => {
    if (!chatViewRequested) return;
    setSub("chat");
    onChatViewHandled();
  }, [chatViewRequested, onChatViewHandled]);

  const back = () => setSub("main");
  let body;
  if (sub === "settings") body = <SettingsView onBack={back} />;
  else if (sub === "chat")
    body = <ChatView chatHistory={props.chatHistory} onBack={back} onClearChat={props.onClearChat} onSendTextMessage={props.onSendTextMessage} />;
  else if (props.isLoggedIn) body = <SignedIn {...props} openSettings={() => setSub("settings")} openChat={() => setSub("chat")} />;
  else body = <SignedOut isSigningIn={props.isSigningIn} onLoginStarted={props.onLoginStarted} />;

  return (
    <div data-view="main" data-subview={sub} className="h-full">
      <Frame>{body}</Frame>
    </div>
  );
}
