// The page's control channel with its connection run, free of React so that the page's entry can
// start it before React and the screens are evaluated: the discovery's first requests then reach the
// desktop program while the rest of the page's modules are still being evaluated and drawn.
import { getBridge } from "./bridge";
import { discoverSidecar } from "./discover";
import { Connector, RpcChannel, type SocketLike, type Status } from "./rpc";
import { START_MARKS, markStart } from "./startMarks";

/**
 * One per page life: the channel, the connector that runs its connections and the last status.
 * Owned by the page's main thread; `watch` hands the status to one listener (the root component).
 */
export class ControlChannel {
  readonly channel = new RpcChannel();
  status: Status = "connecting";
  private listener: ((s: Status) => void) | null = null;
  private started = false;
  readonly connector = new Connector({
    channel: this.channel,
    discover: () => discoverSidecar(getBridge()),
    openSocket: (url) => new WebSocket(url) as unknown as SocketLike,
    onStatus: (s) => {
      if (s === "connected") markStart(START_MARKS.connected);
      this.status = s;
      this.listener?.(s);
    },
  });

  /** Starts the first connection run; a second call does nothing (`reconnect` starts later runs). */
  start(): void {
    if (this.started) return;
    this.started = true;
    this.connector.start();
  }

  /** Cancels the run (its socket closed, its retry dropped); a later `start` begins a new one. */
  stop(): void {
    this.started = false;
    this.connector.cancel();
  }

  /** Hands every status from now on to `fn`, starting with the current one; the undo function. */
  watch(fn: (s: Status) => void): () => void {
    this.listener = fn;
    fn(this.status);
    return () => {
      if (this.listener === fn) this.listener = null;
    };
  }
}
