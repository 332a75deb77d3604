// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { installFileDropGuard } from "./dropGuard";

/** A cancelable drag event carrying `types`, dispatched on `target`; answers whether it was cancelled. */
function drag(target: EventTarget, kind: "dragover" | "drop", types: string[], takenByZone = false): { cancelled: boolean; effect: string } {
  const dataTransfer = { types, dropEffect: "copy" };
  const ev = new Event(kind, { bubbles: true, cancelable: true });
  Object.defineProperty(ev, "dataTransfer", { value: dataTransfer });
  if (takenByZone) ev.preventDefault();
  target.dispatchEvent(ev);
  return { cancelled: ev.defaultPrevented, effect: dataTransfer.dropEffect };
}

describe("window drop guard", () => {
  const inner = () => {
    const el = document.createElement("div");
    document.body.appendChild(el);
    return el;
  };
  it.each([
    ["file dragged over the page", "dragover", ["Files"], false, true, "none"],
    ["file dropped on the page", "drop", ["Files"], false, true, "none"],
    ["file taken by a drop zone keeps its effect", "drop", ["Files"], true, true, "copy"],
    ["text dragged into a field is left alone", "drop", ["text/plain"], false, false, "copy"],
    ["link dragged over is left alone", "dragover", ["text/uri-list"], false, false, "copy"],
  ] as const)("%s", (_name, kind, types, zone, cancelled, effect) => {
    const dispose = installFileDropGuard(window);
    try {
      expect(drag(inner(), kind, [...types], zone)).toEqual({ cancelled, effect });
    } finally {
      dispose();
    }
  });

  it("is gone once disposed", () => {
    const dispose = installFileDropGuard(window);
    expect(drag(inner(), "drop", ["Files"]).cancelled).toBe(true);
    dispose();
    expect(drag(inner(), "drop", ["Files"]).cancelled).toBe(false);
  });
});
