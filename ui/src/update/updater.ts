// The desktop program's updater, its version and its restart, as the page calls them. One client for
// the update banner and the settings view; in a plain browser (the stub bridge) there is no updater.
import { getBridge, isStub } from "../bridge";

/** An update the update server offers, as the updater's check describes it. */
export type Update = {
  rid: number;
  currentVersion: string;
  version: string;
  date: string;
  body: string;
  rawJson: unknown;
  available: true;
};

/** Whether the page runs inside the desktop program, whose updater it can call. */
export function updaterPresent(): boolean {
  return !isStub();
}

const text = (v: unknown): string => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));

/** The check's answer as an update, or none when nothing newer exists. */
export function toUpdate(v: unknown): Update | null {
  if (!v || typeof v !== "object") return null;
  const r = v as Record<string, unknown>;
  if (typeof r.rid !== "number") return null;
  return {
    rid: r.rid,
    currentVersion: text(r.currentVersion),
    version: text(r.version),
    date: text(r.date),
    body: text(r.body),
    rawJson: r.rawJson ?? null,
    available: true,
  };
}

/** Asks the update server once; a failure reaches the caller. */
export async function checkForUpdate(): Promise<Update | null> {
  return toUpdate(await getBridge().invoke("plugin:updater|check"));
}

/** Downloads the update, verifies its signature and installs it; a failure reaches the caller. */
export async function downloadAndInstall(u: Update): Promise<void> {
  await getBridge().invoke("plugin:updater|download_and_install", { rid: u.rid });
}

/** Restarts the program (the page goes away). */
export async function restartProgram(): Promise<void> {
  await getBridge().invoke("plugin:process|restart");
}

/** The installed version, as the program reports it. */
export async function installedVersion(): Promise<string> {
  return text(await getBridge().invoke("plugin:app|version"));
}
