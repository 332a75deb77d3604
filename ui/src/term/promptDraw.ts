// The widget draws what a write changed on the browser's next display refresh. In WebKitGTK that
// refresh comes from the view's own frame timer, up to a whole frame after the output arrived, while
// a text field's change is painted at once: a key's echo then shows a frame late. There a write that
// comes after the widget has not drawn for a frame is drawn as soon as it is parsed; output that keeps
// coming still draws once a frame, on the display refresh. Elsewhere (Chromium) the refresh the widget
// asks for runs at the start of the very frame that would show a draw made at once, so the draw waits
// for it: drawn at once it would only hold up the parse of a key's echo, and the next key, for nothing.
import type { Terminal } from "@xterm/xterm";

/** One display frame at 60 Hz. */
export const FRAME_MS = 1000 / 60;

/** Whether output parsed at `now` is drawn at once: the widget last drew at `lastDraw`, a frame or more ago. */
export function drawsAtOnce(now: number, lastDraw: number): boolean {
  return now - lastDraw >= FRAME_MS;
}

/** The widget's draw scheduler for the next display refresh (the widget's own, not part of its API). */
type DrawScheduler = { _animationFrame?: number; _innerRefresh?: () => void };

function drawScheduler(t: Terminal): DrawScheduler | null {
  const core = (t as unknown as { _core?: { _renderService?: { _renderDebouncer?: DrawScheduler } } })._core;
  const d = core?._renderService?._renderDebouncer;
  return d && typeof d._innerRefresh === "function" ? d : null;
}

/**
 * Runs the draw `t` has waiting for the next display refresh now and withdraws the refresh request;
 * false when nothing waits (or this build of the widget schedules its draws otherwise).
 */
export function drawWaitingNow(t: Terminal): boolean {
  const d = drawScheduler(t);
  if (!d || d._animationFrame === undefined) return false;
  window.cancelAnimationFrame(d._animationFrame);
  d._innerRefresh!();
  return true;
}

/**
 * Output written into `t`, drawn at once when the display refresh comes late (`lateRefresh`) and the
 * widget has not drawn for a frame. `dispose` stops following the widget's draws; the widget stays its
 * owner's.
 */
export function promptWriter(t: Terminal, lateRefresh: boolean, now: () => number = () => performance.now()) {
  // Where the refresh comes on time every write waits for it: no draw to follow, no callback per write.
  if (!lateRefresh) return { write: (data: string | Uint8Array) => t.write(data), dispose: () => undefined };
  let lastDraw = -Infinity;
  const drawn = t.onRender(() => {
    lastDraw = now();
  });
  return {
    write(data: string | Uint8Array) {
      t.write(data, () => {
        if (drawsAtOnce(now(), lastDraw)) drawWaitingNow(t);
      });
    },
    dispose: () => drawn.dispose(),
  };
}
