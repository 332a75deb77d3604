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
