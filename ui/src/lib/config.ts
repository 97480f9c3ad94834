import type { Settings } from "../bridge/commands";

// The product service's and the web site's addresses: the native build's
// QV_API_URL and QV_WEB_URL, handed to this page's build (vite.config.ts).
function buildSetting(name: string, value: string | undefined): string {
  if (typeof value !== "string" || value === "") throw new Error(`The page was built without ${name}`);
  return value;
}

export const API_URL = buildSetting("VITE_QV_API_URL", import.meta.env.VITE_QV_API_URL);
export const WEB_URL = buildSetting("VITE_QV_WEB_URL", import.meta.env.VITE_QV_WEB_URL);

// The site's domain as the sign-in note names it, and the sign-in page:
// the root without its trailing "/" followed by the page, as on the native side.
export const WEB_DOMAIN = new URL(WEB_URL).host;
export const LOGIN_URL = `${WEB_URL.replace(/\/+$/, "")}/auth/desktop-callback`;

// What the settings form shows until the stored settings arrive.
export const DEFAULT_SETTINGS: Settings = {
  recording_mode: "toggle",
  hotkey: "CmdOrCtrl+M",
  language: "en",
  launch_at_login: true,
  show_widget: true,
  api_url: API_URL,
  app_mode: "stt",
  tts_enabled: true,
  tts_voice: "Samantha",
  openclaw_url: "",
  openclaw_token: "",
  openclaw_agent_id: "",
};

export const LANGUAGES: ReadonlyArray<{ code: string; name: string }> = [
  { code: "en", name: "English" },
  { code: "es", name: "Spanish" },
  { code: "fr", name: "French" },
  { code: "de", name: "German" },
  { code: "ja", name: "Japanese" },
  { code: "ko", name: "Korean" },
  { code: "zh", name: "Chinese" },
  { code: "pt", name: "Portuguese" },
  { code: "it", name: "Italian" },
  { code: "nl", name: "Dutch" },
  { code: "ru", name: "Russian" },
  { code: "ar", name: "Arabic" },
  { code: "hi", name: "Hindi" },
];

export const TTS_VOICES: ReadonlyArray<{ id: string; label: string }> = [
  { id: "Samantha", label: "Samantha" },
  { id: "Alex", label: "Alex" },
  { id: "Daniel", label: "Daniel (British)" },
  { id: "Karen", label: "Karen (Australian)" },
  { id: "Moira", label: "Moira (Irish)" },
  { id: "Tessa", label: "Tessa (South African)" },
];

export type Mode = "stt" | "ai_paste" | "ai_chat" | string;
