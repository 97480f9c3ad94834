import { invoke } from "./core";

interface UpdateRecord {
  rid: number;
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
}

export class Update {
  readonly rid: number;
  readonly version: string;
  readonly currentVersion: string;
  readonly date: string | undefined;
  readonly body: string | undefined;

  constructor(record: UpdateRecord) {
    this.rid = record.rid;
    this.version = record.version;
    this.currentVersion = record.currentVersion;
    this.date = record.date ?? undefined;
    this.body = record.body ?? undefined;
  }

  async downloadAndInstall(): Promise<void> {
    await invoke("plugin:updater|download_and_install", { rid: this.rid });
  }
}

function isUpdateRecord(value: unknown): value is UpdateRecord {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  const optionalText = (x: unknown) => x === undefined || x === null || typeof x === "string";
  return (
    typeof v.rid === "number" &&
    typeof v.version === "string" &&
    typeof v.currentVersion === "string" &&
    optionalText(v.date) &&
    optionalText(v.body)
  );
}

// null means the running version is current.
export async function check(): Promise<Update | null> {
  const value = await invoke("plugin:updater|check");
  if (value === null) return null;
  if (!isUpdateRecord(value)) throw `Invalid update check answer: ${JSON.stringify(value)}`;
  return new Update(value);
}
