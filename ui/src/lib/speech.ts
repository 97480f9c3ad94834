import { getSettings, speakText } from "../bridge/commands";
import { isAiMode } from "./mode";

// Reads a shown AI reply aloud in the AI modes, while read-aloud is on. The
// settings are read at this moment, so a switch flipped or a mode saved in
// another window counts at once.
export async function readAloud(text: string): Promise<void> {
  if (text.trim() === "") return;
  try {
    const settings = await getSettings();
    if (!isAiMode(settings?.app_mode) || settings?.tts_enabled === false) return;
    const voice = typeof settings?.tts_voice === "string" && settings.tts_voice !== "" ? settings.tts_voice : "Samantha";
    await speakText(text, voice);
  } catch (err) {
    console.error("Read aloud failed:", err);
  }
}
