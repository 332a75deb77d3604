import { describe, expect, it } from "vitest";
import { desktopBridge, stubBridge } from "./bridge";

describe("bridge", () => {
  it("over the desktop API: commands pass through and events hand over their payload", async () => {
    const seen: unknown[] = [];
    let deliver: ((ev: { event: string; id: number; payload: unknown }) => void) | null = null;
    let unlistened = 0;
    const b = desktopBridge({
      invoke: async (cmd, args) => ({ cmd, args }),
      listen: async (_e, fn) => {
        deliver = fn;
        return async () => {
          unlistened++;
        };
      },
      openUrl: async () => null,
    });
    expect(await b.invoke("get_sidecar_info")).toEqual({ cmd: "get_sidecar_info", args: undefined });
    const un = await b.listen("sidecar-ready", (p) => seen.push(p));
    deliver!({ event: "sidecar-ready", id: 1, payload: { port: 1, token: "t" } });
    un();
    expect(seen).toEqual([{ port: 1, token: "t" }]);
    expect(unlistened).toBe(1);
  });

  it("over the desktop API: the document start's answer is handed over as the API hands it (nothing without it)", async () => {
    const api = { invoke: async () => null, listen: async () => () => null, openUrl: async () => null };
    let held: Promise<unknown> | null = Promise.resolve({ port: 3, token: "s" });
    const b = desktopBridge({
      ...api,
      takeStartSidecarInfo: () => {
        const p = held;
        held = null;
        return p;
      },
    });
    expect(await b.takeStartInfo!()).toEqual({ port: 3, token: "s" });
    expect(b.takeStartInfo!()).toBeNull();
    expect(desktopBridge(api).takeStartInfo!()).toBeNull();
  });

  it("the stub answers what the test configured and delivers emitted events", async () => {
    const win = { __QV_STUB_BRIDGE__: { info: { port: 7, token: "k" } } } as unknown as Window;
    const b = stubBridge(win);
    expect(await b.invoke("get_sidecar_info")).toEqual({ port: 7, token: "k" });
    await expect(b.invoke("open_external", { url: "https://x" })).rejects.toThrow();
    const got: unknown[] = [];
    const un = await b.listen("sidecar-ready", (p) => got.push(p));
    win.__qvStubEmit!("sidecar-ready", 1);
    un();
    win.__qvStubEmit!("sidecar-ready", 2);
    expect(got).toEqual([1]);
    (win as unknown as { __QV_STUB_BRIDGE__: unknown }).__QV_STUB_BRIDGE__ = undefined;
    expect(await b.invoke("get_sidecar_info")).toBeNull();
  });
});
