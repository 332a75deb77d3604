// @vitest-environment jsdom
// The timer blink against a stand-in widget in jsdom: which steps hide the cursor, which show it.
import type { Terminal } from "@xterm/xterm";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CURSOR_BLINK_MS, CURSOR_OFF_CLASS, startCursorBlink } from "./cursorBlink";

type Step = "focus" | "blur" | "tick" | "draw" | "disable" | "enable" | "update" | "dispose";

function widget() {
  const textarea = document.createElement("textarea");
  document.body.append(textarea);
  const drawFns: (() => void)[] = [];
  const t = {
    textarea,
    onRender(fn: () => void) {
      drawFns.push(fn);
      return { dispose: () => drawFns.splice(drawFns.indexOf(fn), 1) };
    },
  };
  return { t: t as unknown as Terminal, textarea, draw: () => drawFns.forEach((f) => f()), drawFns };
}

describe("startCursorBlink", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    document.body.replaceChildren();
  });

  it.each<[string, Step[], boolean[]]>([
    ["focused: hides and shows every half period", ["focus", "tick", "tick", "tick"], [false, true, false, true]],
    ["not focused: never hides", ["tick", "tick"], [false, false]],
    ["a draw shows the cursor and starts the period again", ["focus", "tick", "draw", "tick"], [false, true, false, true]],
    ["a blur shows the cursor and stops", ["focus", "tick", "blur", "tick"], [false, true, false, false]],
    ["disabled: never hides", ["disable", "focus", "tick", "tick"], [false, false, false, false]],
    ["disabled while hidden: shown at the next tick", ["focus", "tick", "disable", "tick", "tick"], [false, true, true, false, false]],
    ["enabled again: blinks after an update", ["disable", "focus", "tick", "enable", "update", "tick"], [false, false, false, false, false, true]],
    ["disposed while hidden: shown, and stays", ["focus", "tick", "dispose", "tick", "draw"], [false, true, false, false, false]],
  ])("%s", (_name, steps, hidden) => {
    const w = widget();
    const el = document.createElement("div");
    let on = true;
    const blink = startCursorBlink(w.t, el, () => on);
    const seen = steps.map((s) => {
      if (s === "focus") w.textarea.focus();
      else if (s === "blur") w.textarea.blur();
      else if (s === "tick") vi.advanceTimersByTime(CURSOR_BLINK_MS);
      else if (s === "draw") w.draw();
      else if (s === "disable") on = false;
      else if (s === "enable") on = true;
      else if (s === "update") blink.update();
      else blink.dispose();
      return el.classList.contains(CURSOR_OFF_CLASS);
    });
    expect(seen).toEqual(hidden);
    blink.dispose();
    expect(w.drawFns).toHaveLength(0);
    expect(vi.getTimerCount()).toBe(0);
  });
});
