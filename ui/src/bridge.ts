// The page's bridge to the desktop program: its commands, its events and the URL opener.
// Inside the desktop window the program's own page-side API is used; in a plain browser a stub
// stands in, fed by the test with the backend's port and token.

export interface Bridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  openUrl(url: string): Promise<void>;
  /** The answer of the `get_sidecar_info` asked as the document started, the first time only. */
  takeStartInfo?(): Promise<unknown> | null;
  /** The window's close request: `fn` may call `preventDefault()` on its event to keep the window. */
  onCloseRequested?(fn: (ev: { preventDefault(): void }) => void | Promise<void>): Promise<() => void>;
  /** Asks the window to close (through the close request). */
  closeWindow?(): Promise<void>;
  /** Closes the window without a close request. */
  destroyWindow?(): Promise<void>;
}

type StubConfig = { info?: { port: number; token: string } | null };

/** The desktop program's page-side API (documented in shell/BRIDGE.md). */
type DesktopApi = {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, fn: (ev: { event: string; id: number; payload: unknown }) => void): Promise<() => unknown>;
  openUrl(url: string): Promise<unknown>;
  takeStartSidecarInfo?(): Promise<unknown> | null;
  onCloseRequested?(fn: (ev: { preventDefault(): void }) => unknown): Promise<() => unknown>;
  close?(): Promise<unknown>;
  destroy?(): Promise<unknown>;
};

declare global {
  interface Window {
    __QUORVANE__?: DesktopApi;
    __QV_STUB_BRIDGE__?: StubConfig;
    __qvStubEmit?: (event: string, payload: unknown) => void;
    __qvCall?: (method: string, params?: Record<string, unknown>) => Promise<unknown>;
  }
}

/** The bridge over the desktop program's API. */
export function desktopBridge(api: DesktopApi): Bridge {
  return {
    invoke: (cmd, args) => api.invoke(cmd, args),
    async listen(event, handler) {
      const un = await api.listen(event, (ev) => handler(ev.payload));
      return () => void Promise.resolve(un()).catch(() => undefined);
    },
    async openUrl(url) {
      await api.openUrl(url);
    },
    takeStartInfo: () => api.takeStartSidecarInfo?.() ?? null,
    async onCloseRequested(fn) {
      if (!api.onCloseRequested) return () => undefined;
      const un = await api.onCloseRequested(fn);
      return () => void Promise.resolve(un()).catch(() => undefined);
    },
    async closeWindow() {
      await api.close?.();
    },
    async destroyWindow() {
      await api.destroy?.();
    },
  };
}

/** A stand-in for a plain browser: `get_sidecar_info` answers what the test put in the config. */
export function stubBridge(win: Window = window): Bridge {
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  win.__qvStubEmit = (event, payload) => {
    for (const h of listeners.get(event) ?? []) h(payload);
  };
  return {
    async invoke(cmd) {
      if (cmd === "get_sidecar_info") return win.__QV_STUB_BRIDGE__?.info ?? null;
      throw new Error(`command ${cmd} not found`);
    },
    async listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set!.delete(handler);
    },
    async openUrl(url) {
      win.open(url, "_blank", "noopener");
    },
  };
}

let current: Bridge | null = null;

/** Whether the page runs in a plain browser, on the stub. */
export function isStub(win: Window = window): boolean {
  return !win.__QUORVANE__;
}

export function getBridge(): Bridge {
  if (!current) current = window.__QUORVANE__ ? desktopBridge(window.__QUORVANE__) : stubBridge();
  return current;
}

/** For tests: replaces the bridge. */
export function setBridge(b: Bridge | null): void {
  current = b;
}
