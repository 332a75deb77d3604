import { useCallback, useEffect, useRef, useState } from "react";
import { getBridge, isStub } from "./bridge";
import { discoverSidecar } from "./discover";
import { Connector, RpcChannel, type SocketLike, type Status } from "./rpc";
import { START_MARKS, markStart } from "./startMarks";

/** The control channel of the page: its status, `call` and `reconnect`. */
export function useSidecar() {
  const [status, setStatus] = useState<Status>("connecting");
  const channelRef = useRef<RpcChannel | null>(null);
  if (!channelRef.current) channelRef.current = new RpcChannel();
  const connectorRef = useRef<Connector | null>(null);

  useEffect(() => {
    const connector = new Connector({
      channel: channelRef.current!,
      discover: () => discoverSidecar(getBridge()),
      openSocket: (url) => new WebSocket(url) as unknown as SocketLike,
      onStatus: (s) => {
        if (s === "connected") markStart(START_MARKS.connected);
        setStatus(s);
      },
    });
    connectorRef.current = connector;
    connector.start();
    return () => connector.cancel();
  }, []);

  const call = useCallback(
    <T = unknown>(method: string, params: Record<string, unknown> = {}) => channelRef.current!.call<T>(method, params),
    [],
  );
  // In a plain browser the tests reach the page's one client to see how pending calls end.
  if (isStub()) window.__qvCall = call;
  const reconnect = useCallback(() => connectorRef.current?.start(), []);

  return { status, call, reconnect };
}
