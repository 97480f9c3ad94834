import { useEffect, useRef, useState } from "react";
import { getSettings, saveSettings, type Settings } from "../bridge/commands";
import { DEFAULT_SETTINGS, LANGUAGES, TTS_VOICES } from "../lib/config";
import { announceMode } from "../lib/mode";
import { SectionLabel, Switch, TitleRow } from "./Frame";

const SAVED_MS = 2000;

const field =
  "w-full rounded-lg border border-gray-200 px-2.5 py-1.5 text-sm text-gray-800 focus:border-primary focus:outline-none focus:ring-2 focus:ring-primary/50";

function Choice({ selected, selectedClass, onClick, children }: { selected: boolean; selectedClass: string; onClick: () => void; children: string }) {
  return (
    <button
      type="button"
      aria-pressed={selected}
      onClick={onClick}
      className={`flex-1 rounded-lg border px-2 py-1.5 text-xs font-medium ${selected ? selectedClass : "border-gray-200 text-gray-600 hover:bg-gray-50"}`}
    >
      {children}
    </button>
  );
}

function SwitchRow({ label, on, onToggle, onClass }: { label: string; on: boolean; onToggle: () => void; onClass?: string }) {
  return (
    <div className="flex items-center justify-between">
      <span className="text-sm text-gray-700">{label}</span>
      <Switch on={on} onToggle={onToggle} label={label} onClass={onClass} />
    </div>
  );
}

export default function SettingsView({ onBack }: { onBack: () => void }) {
  const [form, setForm] = useState<Settings>(DEFAULT_SETTINGS);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const savedTimer = useRef<ReturnType<typeof setTimeout>>();

  useEffect(() => {
    let live = true;
    getSettings().then(
      (s) => live && setForm(s),
      (err) => console.error("Failed to load settings:", err),
    );
    return () => {
      live = false;
      clearTimeout(savedTimer.current);
    };
  }, []);

  // Writing a key that exists keeps its place, so the object goes back in
  // the order it came.
  const set = (key: string, value: unknown) => setForm((f) => ({ ...f, [key]: value }));

  const save = async () => {
    setSaving(true);
    setSaved(false);
    try {
      await saveSettings(form);
      // Saved here or with the panel's mode buttons, a mode reaches every window alike.
      announceMode(form.app_mode);
      setSaved(true);
      clearTimeout(savedTimer.current);
      savedTimer.current = setTimeout(() => setSaved(false), SAVED_MS);
    } catch (err) {
      console.error("Failed to save settings:", err);
    } finally {
      setSaving(false);
    }
  };

  const text = (key: string) => (typeof form[key] === "string" ? (form[key] as string) : "");

  return (
    <>
      <TitleRow title="Settings" onBack={onBack} />
      <div className="flex-1 space-y-4 overflow-y-auto px-4 pb-4">
        <div>
          <SectionLabel>App Mode</SectionLabel>
          <div className="flex gap-2">
            <Choice selected={form.app_mode === "stt"} selectedClass="border-primary bg-primary/10 text-primary" onClick={() => set("app_mode", "stt")}>
              STT
            </Choice>
            <Choice
              selected={form.app_mode === "ai_paste"}
              selectedClass="border-green-500 bg-green-500/10 text-green-600"
              onClick={() => set("app_mode", "ai_paste")}
            >
              Agent Mode
            </Choice>
          </div>
        </div>
        <div>
          <SectionLabel>Recording Mode</SectionLabel>
          <div className="flex gap-2">
            <Choice
              selected={form.recording_mode === "toggle"}
              selectedClass="border-primary bg-primary/10 text-primary"
              onClick={() => set("recording_mode", "toggle")}
            >
              Toggle
            </Choice>
            <Choice
              selected={form.recording_mode === "push_to_talk"}
              selectedClass="border-primary bg-primary/10 text-primary"
              onClick={() => set("recording_mode", "push_to_talk")}
            >
              Push-to-Talk
            </Choice>
          </div>
        </div>
        <div>
          <SectionLabel>Language</SectionLabel>
          <select aria-label="Language" className={field} value={text("language")} onChange={(e) => set("language", e.target.value)}>
            {LANGUAGES.map((l) => (
              <option key={l.code} value={l.code}>
                {l.name}
              </option>
            ))}
          </select>
        </div>
        <div className="space-y-3">
          <SwitchRow label="Launch at login" on={form.launch_at_login === true} onToggle={() => set("launch_at_login", !form.launch_at_login)} />
          <SwitchRow label="Show floating widget" on={form.show_widget === true} onToggle={() => set("show_widget", !form.show_widget)} />
          <SwitchRow
            label="Text-to-speech (AI modes)"
            on={form.tts_enabled === true}
            onToggle={() => set("tts_enabled", !form.tts_enabled)}
            onClass="bg-blue-600"
          />
        </div>
        {form.tts_enabled === true && (
          <div>
            <SectionLabel>TTS Voice</SectionLabel>
            <select aria-label="TTS Voice" className={field} value={text("tts_voice")} onChange={(e) => set("tts_voice", e.target.value)}>
              {TTS_VOICES.map((v) => (
                <option key={v.id} value={v.id}>
                  {v.label}
                </option>
              ))}
            </select>
          </div>
        )}
        <div className="space-y-2">
          <SectionLabel>OpenClaw Instance (Optional)</SectionLabel>
          <input className={field} type="text" placeholder="http://127.0.0.1:18789" value={text("openclaw_url")} onChange={(e) => set("openclaw_url", e.target.value)} />
          <input
            className={field}
            type="password"
            placeholder="OpenClaw token (optional)"
            value={text("openclaw_token")}
            onChange={(e) => set("openclaw_token", e.target.value)}
          />
          <input
            className={field}
            type="text"
            placeholder="Agent ID (optional)"
            value={text("openclaw_agent_id")}
            onChange={(e) => set("openclaw_agent_id", e.target.value)}
          />
          <p className="text-xs text-gray-400">Leave empty to use built-in AI. Connect your OpenClaw instance for custom agents.</p>
        </div>
        <div>
          <SectionLabel>API URL (Advanced)</SectionLabel>
          <input className={field} type="text" placeholder={DEFAULT_SETTINGS.api_url} value={text("api_url")} onChange={(e) => set("api_url", e.target.value)} />
        </div>
      </div>
      <div className="shrink-0 border-t border-gray-200 p-3">
        <button
          type="button"
          onClick={save}
          disabled={saving}
          className="w-full rounded-lg bg-primary py-2 text-sm font-medium text-white hover:bg-primary/90 disabled:opacity-50"
        >
          {saving ? "Saving..." : saved ? "Saved!" : "Save Settings"}
        </button>
      </div>
    </>
  );
}
