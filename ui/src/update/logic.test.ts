import { describe, expect, it } from "vitest";
import { UPDATE_IDLE, notesLine, updateStep, type UpdateEvent, type UpdateState } from "./logic";
import { toUpdate, type Update } from "./updater";

const U: Update = {
  rid: 3,
  currentVersion: "0.5.53",
  version: "0.5.54",
  date: "2026-12-01T00:00:00Z",
  body: "Novidades",
  rawJson: { version: "0.5.54" },
  available: true,
};
const st = (phase: UpdateState["phase"], update: Update | null = null, error: string | null = null): UpdateState => ({
  phase,
  update,
  error,
});

describe("update state machine", () => {
  it.each<[string, UpdateState, UpdateEvent, UpdateState]>([
    ["check from idle clears the error", st("idle", null, "old"), { type: "check" }, st("checking")],
    ["an update makes it available", st("checking"), { type: "checked", update: U }, st("available", U)],
    ["nothing means up to date", st("checking"), { type: "checked", update: null }, st("uptodate")],
    ["a failed check returns to idle with the error", st("checking"), { type: "check-failed", error: "offline" }, st("idle", null, "offline")],
    ["OK returns to idle", st("uptodate"), { type: "ok" }, st("idle")],
    ["install starts the download", st("available", U, "before"), { type: "install" }, st("downloading", U)],
    ["installed is ready", st("downloading", U), { type: "installed" }, st("ready", U)],
    ["a failed install is available again with the error", st("downloading", U), { type: "install-failed", error: "bad signature" }, st("available", U, "bad signature")],
    // Events that do not belong to the phase change nothing.
    ["check while checking", st("checking"), { type: "check" }, st("checking")],
    ["check while downloading", st("downloading", U), { type: "check" }, st("downloading", U)],
    ["check when ready", st("ready", U), { type: "check" }, st("ready", U)],
    ["install twice", st("downloading", U), { type: "install" }, st("downloading", U)],
    ["install without an update", st("available"), { type: "install" }, st("available")],
    ["install from idle", st("idle"), { type: "install" }, st("idle")],
    ["a late answer after idle", st("idle"), { type: "checked", update: U }, st("idle")],
    ["a late failure while available", st("available", U), { type: "check-failed", error: "x" }, st("available", U)],
    ["installed while available", st("available", U), { type: "installed" }, st("available", U)],
    ["install failure when ready", st("ready", U), { type: "install-failed", error: "x" }, st("ready", U)],
    ["OK while available", st("available", U), { type: "ok" }, st("available", U)],
  ])("%s", (_name, from, ev, to) => {
    expect(updateStep(from, ev)).toEqual(to);
  });

  it("starts idle", () => {
    expect(UPDATE_IDLE).toEqual(st("idle"));
  });
});

describe("banner notes", () => {
  const long = "a".repeat(100) + "b".repeat(200);
  it.each([
    ["", ""],
    ["Correções", " — Correções"],
    [long, ` — ${"a".repeat(100)}`],
    ["ç".repeat(150), ` — ${"ç".repeat(100)}`],
    ["😀".repeat(101), ` — ${"😀".repeat(100)}`],
  ])("%j", (body, line) => {
    expect(notesLine(body)).toBe(line);
  });
});

describe("the check's answer", () => {
  it.each<[string, unknown, Update | null]>([
    ["none", null, null],
    ["not an object", "0.5.54", null],
    ["no resource id", { version: "0.5.54" }, null],
    [
      "a record",
      { rid: 3, currentVersion: "0.5.53", version: "0.5.54", date: "2026-12-01T00:00:00Z", body: "Novidades", rawJson: { version: "0.5.54" } },
      U,
    ],
    [
      "a record without notes",
      { rid: 4, currentVersion: "0.5.53", version: "0.6.0", date: null, body: null, rawJson: {} },
      { rid: 4, currentVersion: "0.5.53", version: "0.6.0", date: "", body: "", rawJson: {}, available: true },
    ],
  ])("%s", (_n, v, u) => {
    expect(toUpdate(v)).toEqual(u);
  });
});
