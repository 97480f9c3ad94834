// One-line wrappers over the application's native commands, named by purpose.
import { invoke } from "./core";

export interface ChatMessage {
  role: string;
  content: string;
}

export interface UserInfo {
  email: string;
  subscriptionPlan?: string | null;
}

// The settings record as the native side sends it; the interface keeps the
// object it was given (key order included) and changes single keys.
export type Settings = Record<string, unknown> & {
  recording_mode?: string;
  language?: string;
  launch_at_login?: boolean;
  show_widget?: boolean;
  api_url?: string;
  hotkey?: string;
  app_mode?: string;
  tts_enabled?: boolean;
  tts_voice?: string;
  openclaw_url?: string;
  openclaw_token?: string;
  openclaw_agent_id?: string;
};

// For the calls nobody waits on: a failure is a console note, never an
// unhandled rejection.
function unawaited(cmd: string, args: Record<string, unknown> = {}): void {
  invoke(cmd, args).catch((err) => console.error(`${cmd} failed:`, err));
}

export const startRecording = () => invoke<null>("start_recording_cmd");
export const stopRecording = () => invoke<unknown>("stop_recording_cmd");
export const stopAndTranscribe = () => invoke<string>("stop_and_transcribe_cmd");
export const previewTranscribe = () => invoke<string>("preview_transcribe_cmd");
export const pasteText = (text: string) => invoke<null>("paste_text", { text });
export const hasAuthTokenMarker = () => invoke<boolean>("has_auth_token_marker");
export const getAuthToken = () => invoke<string | null>("get_auth_token");
export const saveAuthToken = (token: string) => invoke<null>("save_auth_token", { token });
export const logout = () => invoke<null>("logout");
export const getSettings = () => invoke<Settings>("get_settings_cmd");
export const saveSettings = (settings: Settings) => invoke<null>("save_settings_cmd", { settings });
export const getUserInfo = () => invoke<UserInfo | null>("get_user_info").catch(() => null);
export const aiChat = (message: string, history: ChatMessage[], systemPrompt: string | null = null) =>
  invoke<string>("ai_chat_cmd", { message, history, systemPrompt });
export const getSelectedText = () => invoke<string | null>("get_selected_text_cmd");
export const getActiveApp = () => invoke<string>("get_active_app");
export const takeScreenshot = () => invoke<string>("take_screenshot_cmd");
export const speakText = (text: string, voice: string | null) => invoke<null>("speak_text_cmd", { text, voice });
export const acceptGrammarSuggestion = (correctedText: string) => invoke<null>("accept_grammar_suggestion", { correctedText });

export const resizeFloatWindow = (width: number, height: number) => unawaited("resize_float_window", { width, height });
export const dragFloatWindow = (dx: number, dy: number) => unawaited("drag_float_window", { dx, dy });
export const dragIslandWindow = (dx: number, dy: number) => unawaited("drag_island_window", { dx, dy });
export const dragEnd = () => unawaited("drag_end");
export const resizeIsland = (width: number, height: number) => unawaited("resize_island", { width, height });
