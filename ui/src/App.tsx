import { useCallback, useEffect, useRef, useState } from "react";
import {
  aiChat,
  getAuthToken,
  getSettings,
  getUserInfo,
  hasAuthTokenMarker,
  logout,
  pasteText,
  saveAuthToken,
  saveSettings,
  startRecording,
  stopAndTranscribe,
  type ChatMessage,
  type Settings,
} from "./bridge/commands";
import { relaunch } from "./bridge/process";
import { check } from "./bridge/updater";
import { getCurrentWindow } from "./bridge/window";
import { checkMicrophone, MIC_CHECK_DELAY_MS, reportSilentMicrophone, runGrammarCheck, runIslandAgentFlow, runPanelAgentFlow } from "./lib/agent";
import { classifyError } from "./lib/errors";
import { announceMode, isAiMode } from "./lib/mode";
import { readAloud } from "./lib/speech";
import { isTokenExpired } from "./lib/token";
import { useListeners } from "./lib/useListeners";
import FloatingButton from "./views/FloatingButton";
import IslandView from "./views/IslandView";
import MainPanel from "./views/MainPanel";
import { chatRequestedBySearch, viewFromSearch } from "./views/view";

export const HAS_ERROR_MS = 1500;
export const ERROR_MESSAGE_MS = 8000;

async function updateCheck(): Promise<void> {
  try {
    const update = await check();
    if (!update) return;
    console.log(`Update available: ${update.version}`);
    await update.downloadAndInstall();
    await relaunch();
  } catch (err) {
    console.error("Update check failed:", err);
  }
}

// Writes one key of the stored settings; the rest goes back as it was loaded.
async function saveSetting(key: string, value: unknown): Promise<boolean> {
  try {
    const settings: Settings = await getSettings();
    await saveSettings({ ...settings, [key]: value });
    return true;
  } catch {
    return false;
  }
}

export default function App() {
  // Read once: a window never changes its view while its page lives.
  const [view] = useState(() => viewFromSearch(window.location.search));

  const [isRecording, setIsRecording] = useState(false);
  const [isTranscribing, setIsTranscribing] = useState(false);
  const [isLoggedIn, setIsLoggedIn] = useState(false);
  const [userEmail, setUserEmail] = useState<string | null>(null);
  const [language, setLanguage] = useState("en");
  const [mode, setMode] = useState("stt");
  const [ttsEnabled, setTtsEnabled] = useState(true);
  const [, setTtsVoice] = useState("Samantha");
  const [chatHistory, setChatHistoryState] = useState<ChatMessage[]>([]);
  const [errorMessage, setErrorMessage] = useState<string | null>(null);
  const [hasError, setHasError] = useState(false);
  const [isSigningIn, setIsSigningIn] = useState(false);
  // A main panel made fresh for a chat click is asked for the chat in its
  // address: the "open-chat-view" sent with it comes before the page listens.
  const [chatViewRequested, setChatViewRequested] = useState(() => chatRequestedBySearch(window.location.search));

  // Handlers and callbacks read the current values here, never a copy
  // captured by an older render.
  const current = useRef({ mode, isRecording, isTranscribing, ttsEnabled, chatHistory });
  current.current.isRecording = isRecording;
  current.current.isTranscribing = isTranscribing;
  current.current.ttsEnabled = ttsEnabled;

  // The mode is written to the reference where it changes, not at the next
  // render: two events in one task ("mode-changed", then a transcript or a
  // grammar request) must see the new mode.
  const setCurrentMode = useCallback((next: string) => {
    current.current.mode = next;
    setMode(next);
  }, []);

  const setChatHistory = useCallback((update: (old: ChatMessage[]) => ChatMessage[]) => {
    current.current.chatHistory = update(current.current.chatHistory);
    setChatHistoryState(current.current.chatHistory);
  }, []);

  // Every error's timers run to the end on their own; all die with the page.
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const later = useCallback((ms: number, fn: () => void) => {
    const id = setTimeout(() => {
      timers.current.delete(id);
      fn();
    }, ms);
    timers.current.add(id);
  }, []);

  useEffect(() => {
    const pending = timers.current;

    const signInCheck = async () => {
      let token: string | null;
      try {
        if (!(await hasAuthTokenMarker())) return;
        token = await getAuthToken();
      } catch (err) {
        console.error("Auth check failed:", err);
        return;
      }
      if (typeof token !== "string" || token === "" || isTokenExpired(token)) return;
      setIsLoggedIn(true);
      const info = await getUserInfo();
      if (info) setUserEmail(info.email);
    };

    const loadSettings = async () => {
      try {
        const s = await getSettings();
        if (typeof s.language === "string") setLanguage(s.language);
        setCurrentMode(typeof s.app_mode === "string" && s.app_mode !== "" ? s.app_mode : "stt");
        setTtsEnabled(typeof s.tts_enabled === "boolean" ? s.tts_enabled : true);
        setTtsVoice(typeof s.tts_voice === "string" && s.tts_voice !== "" ? s.tts_voice : "Samantha");
      } catch {
        /* the initial values stay */
      }
    };

    void signInCheck();
    void updateCheck();
    void loadSettings();

    return () => {
      for (const id of pending) clearTimeout(id);
      pending.clear();
    };
  }, [setCurrentMode]);

  const onToken = async (token: unknown) => {
    // Only a token signs the window in; anything else would be stored as
    // its text ("null", "42") and pass for one.
    if (typeof token !== "string" || token === "") {
      console.warn("Ignored an auth-token-received without a token");
      return;
    }
    try {
      await saveAuthToken(token);
    } catch (err) {
      console.error("Failed to save auth token:", err);
      setIsSigningIn(false);
      return;
    }
    setIsLoggedIn(true);
    setIsSigningIn(false);
    const info = getUserInfo();
    if (view === "main") getCurrentWindow().hide().catch((err) => console.error("Failed to hide window:", err));
    const record = await info;
    if (record) setUserEmail(record.email);
  };

  const onError = (payload: unknown) => {
    setIsTranscribing(false);
    setHasError(true);
    later(HAS_ERROR_MS, () => setHasError(false));
    const message = classifyError(payload);
    if (message === null) {
      setIsLoggedIn(false);
      setIsSigningIn(false);
    }
    setErrorMessage(message);
    later(ERROR_MESSAGE_MS, () => setErrorMessage(null));
  };

  // The window's listeners, registered after the start-up calls above, in this order.
  const handlers: Array<[string, (payload: unknown) => void]> = [
    [
      "recording-started",
      () => {
        setIsRecording(true);
        setIsTranscribing(false);
        setErrorMessage(null);
      },
    ],
    ["recording-stopped", () => setIsRecording(false)],
    ["transcribing-started", () => setIsTranscribing(true)],
    [
      "transcription-result",
      (payload) => {
        setIsTranscribing(false);
        const m = current.current.mode;
        if (view === "island" && typeof payload === "string" && payload !== "" && isAiMode(m)) {
          void runIslandAgentFlow(payload);
        }
      },
    ],
    ...(view === "island"
      ? [["grammar-check-request", (payload: unknown) => void runGrammarCheck(String(payload ?? ""), current.current.mode)] as [string, (p: unknown) => void]]
      : []),
    ["transcription-error", onError],
    ["auth-token-received", (payload) => void onToken(payload)],
    ["mode-changed", (payload) => typeof payload === "string" && payload !== "" && setCurrentMode(payload)],
    ["open-chat-view", () => setChatViewRequested(true)],
  ];

  useListeners(handlers);

  // The microphone check: a dictation whose first seconds give almost no
  // words is stopped. Re-armed by every change of the recording or the mode.
  useEffect(() => {
    if (!isRecording || mode !== "stt") return;
    let armed = true;
    const id = setTimeout(async () => {
      if (await checkMicrophone(() => armed)) {
        setIsRecording(false);
        await reportSilentMicrophone();
      }
    }, MIC_CHECK_DELAY_MS);
    return () => {
      armed = false;
      clearTimeout(id);
    };
  }, [isRecording, mode]);

  const starting = useRef(false);
  const onRecordingToggle = useCallback(async () => {
    const now = current.current;
    // A second press while the start is still on its way is the same press.
    if (now.isTranscribing || starting.current) return;
    if (!now.isRecording) {
      starting.current = true;
      try {
        await startRecording();
        now.isRecording = true;
        setIsRecording(true);
      } catch (err) {
        console.error("Failed to start recording:", err);
      } finally {
        starting.current = false;
      }
      return;
    }
    const stopMode = now.mode;
    now.isRecording = false;
    now.isTranscribing = true;
    setIsRecording(false);
    setIsTranscribing(true);
    try {
      const transcript = await stopAndTranscribe();
      if (stopMode === "stt") await pasteText(transcript);
      else if (isAiMode(stopMode)) await runPanelAgentFlow(transcript);
    } catch (err) {
      console.error("Recording/transcription/AI failed:", err);
    } finally {
      setIsTranscribing(false);
    }
  }, []);

  const onModeChange = useCallback(
    async (next: string) => {
      setCurrentMode(next);
      if (await saveSetting("app_mode", next)) announceMode(next);
    },
    [setCurrentMode],
  );

  const onLanguageChange = useCallback((code: string) => {
    setLanguage(code);
    void saveSetting("language", code);
  }, []);

  const onTtsToggle = useCallback(() => {
    const next = !current.current.ttsEnabled;
    current.current.ttsEnabled = next;
    setTtsEnabled(next);
    void saveSetting("tts_enabled", next);
  }, []);

  const onSendTextMessage = useCallback(
    async (text: string) => {
      if (text.trim() === "") return;
      const before = current.current.chatHistory;
      setChatHistory((h) => [...h, { role: "user", content: text }]);
      try {
        const reply = await aiChat(text, before, null);
        setChatHistory((h) => [...h, { role: "assistant", content: reply }]);
        void readAloud(reply);
      } catch (err) {
        console.error("AI chat failed:", err);
      }
    },
    [setChatHistory],
  );

  const onClearChat = useCallback(() => setChatHistory(() => []), [setChatHistory]);

  const onLogout = useCallback(async () => {
    try {
      await logout();
      setIsLoggedIn(false);
      setUserEmail(null);
    } catch (err) {
      console.error("Logout failed:", err);
    }
  }, []);

  const onLoginStarted = useCallback(() => setIsSigningIn(true), []);
  const onChatViewHandled = useCallback(() => setChatViewRequested(false), []);

  let content: JSX.Element;
  if (view === "float") {
    content = <FloatingButton isRecording={isRecording} isTranscribing={isTranscribing} hasError={hasError} mode={mode} />;
  } else if (view === "island") {
    content = <IslandView isRecording={isRecording} isTranscribing={isTranscribing} hasError={hasError} mode={mode} />;
  } else {
    content = (
      <MainPanel
        isRecording={isRecording}
        isTranscribing={isTranscribing}
        isLoggedIn={isLoggedIn}
        userEmail={userEmail}
        language={language}
        errorMessage={errorMessage}
        isSigningIn={isSigningIn}
        mode={mode}
        ttsEnabled={ttsEnabled}
        chatHistory={chatHistory}
        chatViewRequested={chatViewRequested}
        onLanguageChange={onLanguageChange}
        onRecordingToggle={onRecordingToggle}
        onModeChange={onModeChange}
        onTtsToggle={onTtsToggle}
        onClearChat={onClearChat}
        onSendTextMessage={onSendTextMessage}
        onLogout={onLogout}
        onLoginStarted={onLoginStarted}
        onChatViewHandled={onChatViewHandled}
      />
    );
  }
  return <div className={view === "island" ? "h-full select-none bg-transparent" : "h-full select-none"}>{content}</div>;
}
