// Finding the backend through the desktop program's bridge, with fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Bridge } from "./bridge";
import { discoverSidecar } from "./discover";

describe("discoverSidecar", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function fakeBridge(answers: (n: number) => unknown) {
    let n = 0;
    let handler: ((p: unknown) => void) | null = null;
    const state = { calls: 0, unlistened: false, emit: (p: unknown) => handler?.(p) };
    const bridge: Bridge = {
      async invoke() {
        state.calls = ++n;
        return answers(n);
      },
      async listen(_e, h) {
        handler = h;
        return () => {
          state.unlistened = true;
        };
      },
      async openUrl() {},
    };
    return { bridge, state };
  }

  it("asks every 400 ms until the command answers a port", async () => {
    const { bridge, state } = fakeBridge((n) => (n < 4 ? null : { port: 5000, token: "t" }));
    const res = discoverSidecar(bridge);
    await vi.advanceTimersByTimeAsync(1199);
    expect(state.calls).toBe(3);
    await vi.advanceTimersByTimeAsync(1);
    await expect(res).resolves.toEqual({ port: 5000, token: "t" });
    expect(state.unlistened).toBe(true);
  });

  it("takes the event's payload at once when the command answers nothing", async () => {
    const { bridge, state } = fakeBridge(() => ({ port: 0, token: "" }));
    let done: unknown = "pending";
    void discoverSidecar(bridge).then((v) => (done = v));
    await vi.advanceTimersByTimeAsync(0);
    state.emit({ port: 6000, token: "ev" });
    await vi.advanceTimersByTimeAsync(0);
    expect(done).toEqual({ port: 6000, token: "ev" });
  });

  it("gives up after 60 s", async () => {
    const { bridge, state } = fakeBridge(() => null);
    let done: unknown = "pending";
    void discoverSidecar(bridge).then((v) => (done = v));
    await vi.advanceTimersByTimeAsync(59_000);
    expect(done).toBe("pending");
    await vi.advanceTimersByTimeAsync(1_400);
    expect(done).toBeNull();
    expect(state.unlistened).toBe(true);
  });

  it("sends the first ask without waiting for the listener's registration to be answered", async () => {
    const order: string[] = [];
    let registered = () => {};
    const bridge: Bridge = {
      invoke: async () => {
        order.push("ask");
        return { port: 7000, token: "x" };
      },
      listen: () => {
        order.push("listen");
        return new Promise((res) => (registered = () => res(() => order.push("unlisten"))));
      },
      openUrl: async () => {},
    };
    const res = discoverSidecar(bridge);
    await vi.advanceTimersByTimeAsync(0);
    expect(order).toEqual(["listen", "ask"]);
    registered();
    await expect(res).resolves.toEqual({ port: 7000, token: "x" });
    expect(order).toEqual(["listen", "ask", "unlisten"]);
  });

  it("takes the answer asked for as the document started as its first ask", async () => {
    const cases: { start: unknown; answers: unknown[]; found: unknown; asked: number }[] = [
      // The backend was ready before the page: no ask of the page's own.
      { start: { port: 8000, token: "early" }, answers: [], found: { port: 8000, token: "early" }, asked: 0 },
      // It was not yet: the page asks again 400 ms later.
      { start: null, answers: [{ port: 8001, token: "later" }], found: { port: 8001, token: "later" }, asked: 1 },
    ];
    for (const c of cases) {
      let asked = 0;
      const bridge: Bridge = {
        invoke: async () => c.answers[asked++] ?? null,
        listen: async () => () => {},
        openUrl: async () => {},
        takeStartInfo: () => Promise.resolve(c.start),
      };
      const res = discoverSidecar(bridge);
      await vi.advanceTimersByTimeAsync(400);
      await expect(res).resolves.toEqual(c.found);
      expect(asked).toBe(c.asked);
    }
  });

  it("answers nothing and leaves no rejection unhandled when the listener and the ask both fail", async () => {
    vi.useRealTimers();
    const unhandled: unknown[] = [];
    const onUnhandled = (reason: unknown) => unhandled.push(reason);
    // The test runner's process (the page's type set has no node types).
    type Emitter = { on(e: string, f: (r: unknown) => void): void; off(e: string, f: (r: unknown) => void): void };
    const proc = (globalThis as unknown as { process: Emitter }).process;
    proc.on("unhandledRejection", onUnhandled);
    try {
      const bridge: Bridge = {
        invoke: async () => {
          throw new Error("no command");
        },
        listen: async () => {
          throw new Error("no listener");
        },
        openUrl: async () => {},
      };
      await expect(discoverSidecar(bridge)).resolves.toBeNull();
      await new Promise((r) => setTimeout(r, 20));
    } finally {
      proc.off("unhandledRejection", onUnhandled);
    }
    expect(unhandled).toEqual([]);
  });

  it("answers nothing when the bridge fails", async () => {
    const bridge: Bridge = {
      invoke: async () => {
        throw new Error("no bridge");
      },
      listen: async () => () => {},
      openUrl: async () => {},
    };
    await expect(discoverSidecar(bridge)).resolves.toBeNull();
  });
});
