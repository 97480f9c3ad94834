import { getAuthToken, getSettings } from "../bridge/commands";
import { DEFAULT_SETTINGS } from "./config";

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function nonEmpty(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

// A POST to the product service from the page; yields the answer's `data`.
export async function apiPost(path: string, body: unknown): Promise<unknown> {
  const token = await getAuthToken();
  const settings = await getSettings();
  const base = nonEmpty(settings?.api_url) ?? (DEFAULT_SETTINGS.api_url as string);
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (typeof token === "string" && token !== "") headers.Authorization = `Bearer ${token}`;
  const response = await fetch(base + path, { method: "POST", headers, body: JSON.stringify(body) });
  const text = await response.text();
  if (response.status < 200 || response.status > 299) {
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = { error: { message: response.statusText } };
    }
    const error = isRecord(parsed) && isRecord(parsed.error) ? parsed.error : null;
    throw new Error(
      nonEmpty(error?.message) ?? nonEmpty(isRecord(parsed) ? parsed.detail : null) ?? `API error ${response.status}`,
    );
  }
  const parsed: unknown = JSON.parse(text);
  if (!isRecord(parsed) || !("data" in parsed)) throw new Error("API response has no data");
  return parsed.data;
}

export interface AgentContext {
  selected_text?: string | null;
  active_app?: string;
  screen_image?: string;
}

export interface RouteResult {
  action?: unknown;
  question?: unknown;
  agent_slug?: unknown;
}

export interface RunResult {
  text?: unknown;
  output_type?: unknown;
}

function asRecord(data: unknown, what: string): Record<string, unknown> {
  if (!isRecord(data)) throw new Error(`${what} answer is not an object`);
  return data;
}

export async function routeAgent(message: string, context: AgentContext): Promise<RouteResult> {
  return asRecord(await apiPost("/api/agents/route", { message, context }), "Agent route");
}

export async function runAgent(
  agentSlug: unknown,
  message: string,
  context: AgentContext,
  history: unknown[] = [],
): Promise<RunResult> {
  return asRecord(await apiPost("/api/agents/run", { agent_slug: agentSlug, message, context, history }), "Agent run");
}
