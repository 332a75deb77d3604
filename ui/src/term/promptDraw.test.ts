// @vitest-environment jsdom
// The draw at once, against the real widget in jsdom with display refreshes run by hand: where the
// refresh comes late a write after a quiet frame is drawn before the refresh comes, a write within a
// frame of a draw waits for it; where it comes on time every write waits for it.
import { Terminal } from "@xterm/xterm";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FRAME_MS, drawWaitingNow, drawsAtOnce, promptWriter } from "./promptDraw";

describe("drawsAtOnce", () => {
  it.each<[string, number, number, boolean]>([
    ["never drawn", 5, -Infinity, true],
    ["drew a frame ago", 100 + FRAME_MS, 100, true],
    ["drew long ago", 1000, 100, true],
    ["drew within the frame", 100 + FRAME_MS - 0.1, 100, false],
    ["drew just now", 100, 100, false],
  ])("%s", (_name, now, last, want) => expect(drawsAtOnce(now, last)).toBe(want));
});

describe("promptWriter on the real widget", () => {
  /** Callbacks waiting for the next display refresh, by request id. */
  let frames: Map<number, FrameRequestCallback>;
  const made: Terminal[] = [];
  beforeEach(() => {
    frames = new Map();
    let next = 1;
    window.requestAnimationFrame = (cb) => {
      frames.set(next, cb);
      return next++;
    };
    window.cancelAnimationFrame = (id) => void frames.delete(id);
    // jsdom has no media queries; the widget only asks for the pixel ratio's.
    window.matchMedia = ((q: string) =>
      ({ matches: false, media: q, addListener() {}, removeListener() {} }) as unknown as MediaQueryList);
  });
  afterEach(() => {
    for (const t of made.splice(0)) t.dispose();
    document.body.replaceChildren();
  });

  /** The display refresh: runs the callbacks that wait for it. */
  function refresh() {
    const due = [...frames.values()];
    frames.clear();
    for (const cb of due) cb(0);
  }

  /** A widget drawn once and quiet, with its draws counted from then on. */
  function widget() {
    const el = document.createElement("div");
    document.body.append(el);
    const t = new Terminal({ cols: 40, rows: 5 });
    made.push(t);
    t.open(el);
    refresh();
    const drawn = { count: 0 };
    t.onRender(() => drawn.count++);
    return { t, drawn };
  }

  /** Resolves once the widget has parsed what was written before (its parse is a timer's, queued first). */
  const parsed = () => new Promise<void>((done) => setTimeout(done, 0));

  it("draws a write after a quiet frame at once, and withdraws the refresh it asked for", async () => {
    const { t, drawn } = widget();
    const w = promptWriter(t, true, () => 1000);
    w.write("echo");
    await parsed();
    expect(drawn.count).toBe(1);
    expect(frames.size).toBe(0);
    expect(t.buffer.active.getLine(0)?.translateToString(true)).toBe("echo");
    w.dispose();
  });

  it("leaves a write within a frame of the last draw to the display refresh", async () => {
    const { t, drawn } = widget();
    let clock = 1000;
    const w = promptWriter(t, true, () => clock);
    w.write("a");
    await parsed();
    expect(drawn.count).toBe(1);
    clock += 5;
    w.write("b");
    await parsed();
    expect([drawn.count, frames.size]).toEqual([1, 1]);
    refresh();
    expect(drawn.count).toBe(2);
    clock += 20;
    w.write("c");
    await parsed();
    expect([drawn.count, frames.size]).toEqual([3, 0]);
    w.dispose();
  });

  it("leaves every write to the display refresh where the refresh comes on time", async () => {
    const { t, drawn } = widget();
    const w = promptWriter(t, false, () => 1000);
    w.write("echo");
    await parsed();
    expect([drawn.count, frames.size]).toEqual([0, 1]);
    refresh();
    expect(drawn.count).toBe(1);
    expect(t.buffer.active.getLine(0)?.translateToString(true)).toBe("echo");
    w.dispose();
  });

  it("without it a write waits for the display refresh; with nothing waiting there is nothing to draw", async () => {
    const { t, drawn } = widget();
    expect(drawWaitingNow(t)).toBe(false);
    t.write("x");
    await parsed();
    expect([drawn.count, frames.size]).toEqual([0, 1]);
    expect(drawWaitingNow(t)).toBe(true);
    expect([drawn.count, frames.size]).toEqual([1, 0]);
  });
});
