import type { Bridge } from "./bridge";
import type { SidecarReady } from "./rpc";

export const DISCOVERY_DEADLINE_MS = 60_000;
export const DISCOVERY_STEP_MS = 400;

function usable(v: unknown): SidecarReady | null {
  if (typeof v !== "object" || v === null) return null;
  const r = v as { port?: unknown; token?: unknown };
  if (typeof r.port !== "number" || r.port === 0) return null;
  return { port: r.port, token: typeof r.token === "string" ? r.token : "" };
}

/**
 * Finds the backend's port and token: asks the desktop program every 400 ms, and takes the
 * "sidecar-ready" event's payload when the command has nothing yet (the event ends the wait at
 * once); gives up after 60 s or on any failure of the bridge.
 * The first ask is the one the desktop program's script sent as the document started, when the
 * bridge still holds it; otherwise it goes out with the listener's registration, without waiting for
 * its reply (the program handles page commands in the order they were sent, so the listener is in
 * place before the answer). The usual start (the backend ready before the page) thus waits for no
 * round trip to the program, or for one instead of two.
 */
export async function discoverSidecar(bridge: Bridge, now: () => number = Date.now): Promise<SidecarReady | null> {
  let fromEvent: unknown = null;
  let unlisten: (() => void) | null = null;
  let wake: (() => void) | null = null;
  let asking: Promise<unknown> | null = null;
  try {
    const listening = bridge.listen("sidecar-ready", (payload) => {
      fromEvent = payload;
      wake?.();
    });
    asking = bridge.takeStartInfo?.() ?? bridge.invoke("get_sidecar_info");
    // Its failure is met where it is awaited, or not at all when the listener failed first.
    asking.catch(() => undefined);
    unlisten = await listening;
    const start = now();
    while (now() - start < DISCOVERY_DEADLINE_MS) {
      const info = usable(await (asking ?? bridge.invoke("get_sidecar_info")));
      asking = null;
      if (info) return info;
      const ev = usable(fromEvent);
      if (ev) return ev;
      await new Promise<void>((res) => {
        wake = res;
        setTimeout(res, DISCOVERY_STEP_MS);
      });
      wake = null;
    }
    return null;
  } catch {
    return null;
  } finally {
    if (unlisten) {
      try {
        unlisten();
      } catch {
        /* ignore */
      }
    }
  }
}
