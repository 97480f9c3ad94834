import { emit } from "../bridge/event";
import {
  aiChat,
  getActiveApp,
  getSelectedText,
  pasteText,
  previewTranscribe,
  stopRecording,
  takeScreenshot,
} from "../bridge/commands";
import { routeAgent, runAgent, type AgentContext } from "./api";

export const GRAMMAR_PROMPT =
  "You are a grammar and spelling checker. Analyze the following text for grammar, spelling, punctuation, and clarity issues. If the text has errors, return ONLY the corrected version of the text with no explanation. If the text is already correct, return exactly the string: __NO_CHANGES__";

export const MIC_CHECK_DELAY_MS = 10_000;
export const MIC_CHECK_MIN_WORDS = 3;
export const MIC_CHECK_MESSAGE = "Mic not detecting audio. Check your microphone and try again.";

// Each piece of context is optional: a command that fails leaves its key out.
async function buildContext(withScreenshot: boolean): Promise<AgentContext> {
  const context: AgentContext = {};
  try {
    context.selected_text = await getSelectedText();
  } catch {
    /* no selection available */
  }
  try {
    context.active_app = await getActiveApp();
  } catch {
    /* no application name */
  }
  if (withScreenshot) await addScreenshot(context);
  return context;
}

async function addScreenshot(context: AgentContext): Promise<void> {
  try {
    context.screen_image = await takeScreenshot();
  } catch {
    /* no screenshot */
  }
}

function selectionOf(context: AgentContext): string | null {
  return typeof context.selected_text === "string" && context.selected_text !== "" ? context.selected_text : null;
}

async function announce(transcript: string, context: AgentContext): Promise<void> {
  const selectedText = selectionOf(context);
  if (selectedText !== null) await emit("agent-selection-context", { voiceCommand: transcript, selectedText });
  else await emit("agent-user-message", transcript);
}

function replyText(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

// Shows the agent's reply (and pastes it when the agent asks); false when the
// router asked a question instead.
async function routeAndRun(transcript: string, context: AgentContext, beforeRun?: (slug: unknown) => Promise<void>) {
  const route = await routeAgent(transcript, context);
  if (route.action === "clarify") {
    await emit("agent-clarification", route.question);
    return;
  }
  await beforeRun?.(route.agent_slug);
  const run = await runAgent(route.agent_slug, transcript, context);
  const text = replyText(run.text);
  if (text === null) return;
  await emit("agent-brix-response", text);
  if (run.output_type === "paste") await pasteText(text);
}

// The main panel's flow after its own record button's stop. A failure of the
// fallback is the caller's to log.
export async function runPanelAgentFlow(transcript: string): Promise<void> {
  const context = await buildContext(true);
  await announce(transcript, context);
  try {
    await routeAndRun(transcript, context);
  } catch (err) {
    console.warn("Agent runtime failed, falling back to direct AI:", err);
    const reply = await aiChat(transcript, [], null);
    await emit("agent-brix-response", reply);
    if (selectionOf(context) !== null) await pasteText(reply);
  }
}

// The island's flow for a dictation of the trigger path; it never fails.
export async function runIslandAgentFlow(transcript: string): Promise<void> {
  try {
    const context = await buildContext(false);
    await announce(transcript, context);
    // The screen is only worth its upload to the agent that studies it.
    await routeAndRun(transcript, context, async (slug) => {
      if (slug === "study") await addScreenshot(context);
    });
  } catch (err) {
    console.error("Agent mode processing failed:", err);
    try {
      const reply = await aiChat(transcript, [], null);
      await emit("agent-brix-response", reply);
    } catch (fallbackErr) {
      console.error("Fallback AI chat also failed:", fallbackErr);
    }
  }
}

export async function runGrammarCheck(selected: string, mode: string): Promise<void> {
  if (mode !== "ai_paste") return;
  try {
    const corrected = (await aiChat(selected, [], GRAMMAR_PROMPT)).trim();
    if (corrected === "__NO_CHANGES__" || corrected === selected.trim()) return;
    await emit("grammar-suggestion", { original: selected, corrected });
  } catch (err) {
    console.error("Grammar check failed:", err);
  }
}

export function countWords(text: string): number {
  return text
    .trim()
    .split(/\s+/)
    .filter((w) => w !== "").length;
}

// Runs when a recording has gone on for the check's delay. `stillCurrent`
// tells whether the recording it was armed for is still running once the
// preview is back; true when it stopped the recording.
export async function checkMicrophone(stillCurrent: () => boolean): Promise<boolean> {
  let text: string;
  try {
    text = await previewTranscribe();
  } catch {
    return false;
  }
  if (!stillCurrent() || countWords(typeof text === "string" ? text : "") >= MIC_CHECK_MIN_WORDS) return false;
  try {
    await stopRecording();
  } catch {
    /* another window's check may have stopped it first */
  }
  return true;
}

export async function reportSilentMicrophone(): Promise<void> {
  try {
    await emit("transcription-error", MIC_CHECK_MESSAGE);
  } catch (err) {
    console.error("Microphone check failed:", err);
  }
}
