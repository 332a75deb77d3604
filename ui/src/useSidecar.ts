import { useCallback, useEffect, useState } from "react";
import { isStub } from "./bridge";
import { ControlChannel } from "./controlChannel";

/**
 * The control channel of the page: its status, `call` and `reconnect`. It takes over `early`, a
 * channel the page's entry opened before React was evaluated, or else opens its own when it mounts;
 * unmounting cancels the channel's run.
 */
export function useSidecar(early: ControlChannel | null = null) {
  const [cc] = useState(() => early ?? new ControlChannel());
  const [status, setStatus] = useState(cc.status);

  useEffect(() => {
    const unwatch = cc.watch(setStatus);
    cc.start();
    return () => {
      unwatch();
      cc.stop();
    };
  }, [cc]);

  const call = useCallback(
    <T = unknown>(method: string, params: Record<string, unknown> = {}) => cc.channel.call<T>(method, params),
    [cc],
  );
  // In a plain browser the tests reach the page's one client to see how pending calls end.
  if (isStub()) window.__qvCall = call;
  const reconnect = useCallback(() => cc.connector.start(), [cc]);

  return { status, call, reconnect };
}
