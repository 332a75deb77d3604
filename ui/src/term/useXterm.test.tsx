// @vitest-environment jsdom
// The real widget in jsdom: what a pane leaves behind once it is gone. Listeners on the window and
// the document, size observers and the widget itself must all go with the pane, or every tab the user
// closes stays in the page's memory for its whole life.
import { act, useEffect } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PrefsProvider } from "../PrefsProvider";
import { DEFAULT_PREFS } from "../prefs";
import type { Call } from "../useAuth";
import { mountBox, unmountBox, type MountBox } from "../mountBox.testing";
import { useXterm } from "./useXterm";

vi.mock("@xterm/xterm/css/xterm.css", () => ({}));

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// A full collection on demand, from Node's own modules (the page's types know no Node).
const nodeProcess = (globalThis as unknown as { process: { getBuiltinModule(id: string): unknown } }).process;
(nodeProcess.getBuiltinModule("node:v8") as { setFlagsFromString(flags: string): void }).setFlagsFromString("--expose-gc");
const collect = (nodeProcess.getBuiltinModule("node:vm") as { runInNewContext(code: string): unknown }).runInNewContext("gc") as () => void;
/** A widget's own timers (a draw waiting for a frame, a debounce) hold it until they fire: this long at most. */
const SETTLE_MS = 2000;

/** Listeners added and not removed since the call, by target (type, listener and capture of each). */
function listenerLedger(targets: Record<string, EventTarget>) {
  const live: Record<string, Set<string>> = {};
  const ids = new WeakMap<object, number>();
  let next = 0;
  const key = (type: string, fn: unknown, capture: unknown) => {
    const f = fn as object;
    if (!ids.has(f)) ids.set(f, ++next);
    const c = typeof capture === "boolean" ? capture : !!(capture as { capture?: boolean } | undefined)?.capture;
    return `${type}#${ids.get(f)}#${c}`;
  };
  for (const [name, t] of Object.entries(targets)) {
    live[name] = new Set();
    const add = t.addEventListener.bind(t);
    const remove = t.removeEventListener.bind(t);
    vi.spyOn(t, "addEventListener").mockImplementation((type, fn, o) => {
      if (fn) live[name].add(key(type, fn, o));
      add(type, fn, o);
    });
    vi.spyOn(t, "removeEventListener").mockImplementation((type, fn, o) => {
      if (fn) live[name].delete(key(type, fn, o));
      remove(type, fn, o);
    });
  }
  return () => Object.fromEntries(Object.entries(live).map(([n, s]) => [n, [...s]]));
}

let observing: number;
class RO {
  private on = 0;
  observe() {
    this.on++;
    observing++;
  }
  disconnect() {
    observing -= this.on;
    this.on = 0;
  }
}

const call = (async (method: string) => {
  if (method === "settings.get") return { prefs: DEFAULT_PREFS };
  throw { code: -32601, message: "Method not found" };
}) as Call;

/** A pane's widget alone: the hook in a box, its widget handed out as it mounts. */
function Widget({ id, onWidget }: { id: string; onWidget: (t: object) => void }) {
  const x = useXterm(id, { onData: () => undefined, onFit: () => undefined });
  useEffect(() => {
    if (x.term.current) onWidget(x.term.current);
  }, [x, onWidget]);
  return <div className="term-host" ref={x.box} />;
}

let m: MountBox | null;
beforeEach(() => {
  observing = 0;
  (globalThis as unknown as { ResizeObserver: unknown }).ResizeObserver = RO;
  window.matchMedia = ((q: string) => ({ media: q, matches: false, addListener() {}, removeListener() {} })) as never;
  m = null;
});
afterEach(() => {
  if (m) unmountBox(m);
  vi.restoreAllMocks();
});

const pause = (ms: number) => act(() => new Promise((r) => setTimeout(r, ms)));

/** The widgets still reachable after collections, retried while their own timers may still hold them. */
async function survivors(widgets: WeakRef<object>[]): Promise<number> {
  const alive = () => widgets.filter((w) => w.deref() !== undefined).length;
  for (const end = Date.now() + SETTLE_MS; ; ) {
    await pause(50);
    collect();
    await pause(0);
    if (alive() === 0 || Date.now() > end) return alive();
  }
}

describe("a pane's widget once the pane is gone", () => {
  it.each([1, 3])("%i panes mounted and closed leave no listener, observer, element or widget", async (panes) => {
    // The root first: React listens on the document once per page, not per pane.
    m = mountBox();
    const left = listenerLedger({ window, document });
    const widgets: WeakRef<object>[] = [];
    const draw = (n: number) =>
      act(async () => {
        m!.root.render(
          <PrefsProvider call={call}>
            {Array.from({ length: n }, (_v, i) => (
              <Widget key={i} id={`p${i}`} onWidget={(t) => void widgets.push(new WeakRef(t))} />
            ))}
          </PrefsProvider>,
        );
      });
    await draw(panes);
    expect(widgets).toHaveLength(panes);
    expect(m.box.querySelectorAll(".term-host .xterm")).toHaveLength(panes);
    expect(observing).toBe(panes);

    await draw(0);
    expect(m.box.querySelectorAll(".term-host")).toHaveLength(0);
    expect(document.querySelectorAll(".xterm")).toHaveLength(0);
    expect(observing).toBe(0);
    expect(left()).toEqual({ window: [], document: [] });
    expect(await survivors(widgets)).toBe(0);
  });
});
