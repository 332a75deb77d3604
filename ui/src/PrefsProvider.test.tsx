// @vitest-environment jsdom
import { act } from "react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { DEFAULT_PREFS, type PrefsPatch } from "./prefs";
import { PrefsProvider, usePrefs, useSidecarCall } from "./PrefsProvider";
import type { Call } from "./useAuth";
import { mountBox, unmountBox } from "./mountBox.testing";

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let box: HTMLDivElement;
let seen: ReturnType<typeof usePrefs> | null;

function Probe() {
  seen = usePrefs();
  return <span>{seen.prefs.appearance.theme}</span>;
}

beforeEach(() => {
  seen = null;
  ({ box, root } = mountBox());
});
afterEach(() => {
  unmountBox({ box, root });
});

const settle = () => act(() => new Promise((r) => setTimeout(r, 5)));

describe("preferences provider", () => {
  it("keeps the factory copy when the backend is down, and loading ends", async () => {
    const call = (async () => {
      throw new Error("sidecar not connected");
    }) as Call;
    await act(async () => root.render(<PrefsProvider call={call}><Probe /></PrefsProvider>));
    await settle();
    expect(seen!.loading).toBe(false);
    expect(seen!.prefs).toEqual(DEFAULT_PREFS);
    expect(seen!.account).toBeNull();
  });

  it("takes the backend's document, account and sync flag, and what save answers", async () => {
    const sent: unknown[] = [];
    const stored = { ...DEFAULT_PREFS, appearance: { ...DEFAULT_PREFS.appearance, theme: "solarized-dark" } };
    const call = (async (method: string, params: Record<string, unknown>) => {
      if (method === "settings.get") return { prefs: stored, account: { a: 1 }, sync_available: 1 };
      if (method === "settings.set") {
        sent.push(params);
        const b = (params.prefs as PrefsPatch).behavior!;
        // the backend's rule: never wins over always
        return { prefs: { ...stored, behavior: { ...stored.behavior, ...b, always_save_passwords: b.never_save_passwords ? false : b.always_save_passwords } } };
      }
      if (method === "settings.reset") return { prefs: DEFAULT_PREFS };
      throw new Error(method);
    }) as Call;
    await act(async () => root.render(<PrefsProvider call={call}><Probe /></PrefsProvider>));
    await settle();
    expect(box.textContent).toBe("solarized-dark");
    expect(seen!.account).toEqual({ a: 1 });
    expect(seen!.syncAvailable).toBe(true);
    const patch = { behavior: { never_save_passwords: true, always_save_passwords: true } };
    await act(async () => void (await seen!.save(patch)));
    expect(sent).toEqual([{ prefs: patch }]);
    expect(seen!.prefs.behavior.always_save_passwords).toBe(false);
    expect(seen!.prefs.behavior.never_save_passwords).toBe(true);
    await act(async () => void (await seen!.reset()));
    expect(box.textContent).toBe("quorvane-dark");
  });

  it("a failed save reaches the caller and changes nothing", async () => {
    const call = (async (method: string) => {
      if (method === "settings.get") return { prefs: DEFAULT_PREFS };
      throw { code: -32602, message: "invalid_params" };
    }) as Call;
    await act(async () => root.render(<PrefsProvider call={call}><Probe /></PrefsProvider>));
    await settle();
    await expect(seen!.save({ appearance: { font_size: 99 } })).rejects.toMatchObject({ message: "invalid_params" });
    expect(seen!.prefs).toEqual(DEFAULT_PREFS);
  });

  it("reload reads the stored document again; a failed reload keeps the last one", async () => {
    let theme = "solarized-dark";
    let down = false;
    const call = (async (method: string) => {
      if (method !== "settings.get") throw new Error(method);
      if (down) throw { code: -32603, message: "internal_error" };
      return { prefs: { ...DEFAULT_PREFS, appearance: { ...DEFAULT_PREFS.appearance, theme } } };
    }) as Call;
    await act(async () => root.render(<PrefsProvider call={call}><Probe /></PrefsProvider>));
    await settle();
    expect(box.textContent).toBe("solarized-dark");
    theme = "high-contrast";
    let got: string | undefined;
    await act(async () => void (got = (await seen!.reload()).appearance.theme));
    expect(got).toBe("high-contrast");
    expect(box.textContent).toBe("high-contrast");
    down = true;
    await expect(seen!.reload()).rejects.toMatchObject({ message: "internal_error" });
    expect(box.textContent).toBe("high-contrast");
  });

  it.each([
    [() => usePrefs(), "usePrefs precisa estar dentro de <PrefsProvider>"],
    [() => useSidecarCall(), "useSidecarCall precisa estar dentro de <PrefsProvider>"],
  ])("outside the provider fails with its text (%#)", async (hook, text) => {
    let err: unknown = null;
    function Bad() {
      try {
        hook();
      } catch (e) {
        err = e;
      }
      return null;
    }
    await act(async () => root.render(<Bad />));
    expect((err as Error).message).toBe(text);
  });
});
