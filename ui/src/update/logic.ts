// The update's state machine, shared by the banner and the settings view, and the banner's line.
import type { Update } from "./updater";

export type UpdatePhase = "idle" | "checking" | "available" | "uptodate" | "downloading" | "ready";

export type UpdateState = { phase: UpdatePhase; update: Update | null; error: string | null };

export type UpdateEvent =
  | { type: "check" }
  | { type: "checked"; update: Update | null }
  | { type: "check-failed"; error: string }
  | { type: "install" }
  | { type: "installed" }
  | { type: "install-failed"; error: string }
  | { type: "ok" };

export const UPDATE_IDLE: UpdateState = { phase: "idle", update: null, error: null };

/**
 * The next state after an event; events that do not belong to the current phase change nothing
 * (a second click while downloading, an answer that arrives after "OK").
 */
export function updateStep(s: UpdateState, ev: UpdateEvent): UpdateState {
  switch (ev.type) {
    case "check":
      return s.phase === "idle" ? { phase: "checking", update: null, error: null } : s;
    case "checked":
      if (s.phase !== "checking") return s;
      return ev.update ? { phase: "available", update: ev.update, error: null } : { phase: "uptodate", update: null, error: null };
    case "check-failed":
      return s.phase === "checking" ? { phase: "idle", update: null, error: ev.error } : s;
    case "install":
      return s.phase === "available" && s.update ? { ...s, phase: "downloading", error: null } : s;
    case "installed":
      return s.phase === "downloading" ? { ...s, phase: "ready" } : s;
    case "install-failed":
      return s.phase === "downloading" ? { ...s, phase: "available", error: ev.error } : s;
    case "ok":
      return s.phase === "uptodate" ? { ...s, phase: "idle" } : s;
  }
}

/** The release notes' share of the banner: " — " and their first 100 characters, or nothing. */
export function notesLine(body: string): string {
  if (!body) return "";
  return ` — ${Array.from(body).slice(0, NOTES_SHOWN).join("")}`;
}

/** How many characters of the release notes the banner shows. */
export const NOTES_SHOWN = 100;

/** The banner waits this long after it mounts before its one check, so the start stays quick. */
export const BANNER_CHECK_DELAY_MS = 4000;
