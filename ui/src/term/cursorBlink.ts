// The cursor's blink for the widget's DOM renderer, driven by a timer. The renderer's own blink is a
// CSS animation of the cursor's colours, which the browser services on every display refresh: while a
// terminal has focus the page's thread draws a frame sixty times a second, and a key's echo that comes
// during one of those frames waits for it. A class toggled twice a second draws two frames instead.
import type { Terminal } from "@xterm/xterm";

/** Half a blink period (the cursor shows, then hides, for this long each), as the renderer's own. */
export const CURSOR_BLINK_MS = 500;
/** The class on the widget's container that hides the focused cursor (see styles.css). */
export const CURSOR_OFF_CLASS = "cursor-off";

/**
 * Blinks `t`'s cursor by toggling CURSOR_OFF_CLASS on `el` (the widget's container) every half
 * period while the widget has focus and `enabled()` holds; every draw of the widget shows the cursor
 * and starts the period again, so a cursor that moves stays visible. `update` takes a new `enabled()`
 * at once; `dispose` stops the timer and leaves the cursor shown.
 */
export function startCursorBlink(
  t: Terminal,
  el: HTMLElement,
  enabled: () => boolean,
): { update(): void; dispose(): void } {
  let timer: ReturnType<typeof setInterval> | null = null;
  const show = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
    el.classList.remove(CURSOR_OFF_CLASS);
  };
  const restart = () => {
    show();
    if (!enabled() || document.activeElement !== t.textarea) return;
    timer = setInterval(() => {
      if (enabled()) el.classList.toggle(CURSOR_OFF_CLASS);
      else show();
    }, CURSOR_BLINK_MS);
  };
  const area = t.textarea;
  area?.addEventListener("focus", restart);
  area?.addEventListener("blur", show);
  const drawn = t.onRender(restart);
  restart();
  return {
    update: restart,
    dispose() {
      area?.removeEventListener("focus", restart);
      area?.removeEventListener("blur", show);
      drawn.dispose();
      show();
    },
  };
}
