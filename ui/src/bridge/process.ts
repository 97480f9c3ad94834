import { invoke } from "./core";

export async function exit(code = 0): Promise<void> {
  if (!Number.isInteger(code)) throw `exit needs an integer code, got ${String(code)}`;
  await invoke("plugin:process|exit", { code });
}

export async function relaunch(): Promise<void> {
  await invoke("plugin:process|restart");
}
