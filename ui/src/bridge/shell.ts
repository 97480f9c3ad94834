import { invoke } from "./core";

export async function open(url: string): Promise<void> {
  if (typeof url !== "string" || url === "") throw "open needs an address";
  await invoke("plugin:shell|open", { path: url });
}
