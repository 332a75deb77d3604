// Control-channel client: request numbering, reply routing and the connection runs.

export type SidecarReady = { port: number; token: string };
export type Status = "connecting" | "connected" | "error";

/** The error object of a failed reply, as the backend sent it. */
export type RpcErrorObject = { code: number; message: string; data?: unknown };

export const NOT_CONNECTED = "sidecar not connected";
export const DISCONNECTED = "sidecar desconectado";

/** The part of a WebSocket the client uses (the browser's WebSocket fits it). */
export interface SocketLike {
  readyState: number;
  send(data: string): void;
  close(): void;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
}

const OPEN = 1;

type Pending = { resolve: (v: unknown) => void; reject: (e: unknown) => void };

/**
 * One per page life: numbers requests from 1 (never reset, not even by a reconnection), keeps the
 * pending table and routes replies to their callers by id.
 */
export class RpcChannel {
  private nextId = 1;
  private pending = new Map<number, Pending>();
  socket: SocketLike | null = null;

  call<T = unknown>(method: string, params: Record<string, unknown> = {}): Promise<T> {
    const sock = this.socket;
    if (!sock || sock.readyState !== OPEN) return Promise.reject(new Error(NOT_CONNECTED));
    const id = this.nextId++;
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      try {
        sock.send(JSON.stringify({ id, method, params }));
      } catch {
        this.pending.delete(id);
        reject(new Error(NOT_CONNECTED));
      }
    });
  }

  /** Handles one text frame; answers "connected" for the backend's connected event. */
  handleFrame(text: unknown): "connected" | undefined {
    if (typeof text !== "string") return undefined;
    let msg: unknown;
    try {
      msg = JSON.parse(text);
    } catch {
      return undefined;
    }
    if (typeof msg !== "object" || msg === null || Array.isArray(msg)) return undefined;
    const obj = msg as Record<string, unknown>;
    if (obj.event === "connected") return "connected";
    if (typeof obj.id !== "number") return undefined;
    const entry = this.pending.get(obj.id);
    if (!entry) return undefined;
    this.pending.delete(obj.id);
    if ("error" in obj) entry.reject(obj.error);
    else entry.resolve(obj.result);
    return undefined;
  }

  /** Fails every pending call with the given text. */
  failAll(text: string = DISCONNECTED): void {
    const entries = [...this.pending.values()];
    this.pending.clear();
    for (const e of entries) e.reject(new Error(text));
  }

  get pendingCount(): number {
    return this.pending.size;
  }
}

export const RETRIES = 3;
export const RETRY_DELAY_MS = 1000;

export interface ConnectorDeps {
  channel: RpcChannel;
  discover: () => Promise<SidecarReady | null>;
  openSocket: (url: string) => SocketLike;
  onStatus: (s: Status) => void;
}

type Run = {
  cancelled: boolean;
  retries: number;
  connected: boolean;
  timer: ReturnType<typeof setTimeout> | null;
  socket: SocketLike | null;
};

/**
 * Connection runs: discovery, the socket with its token message, up to three retries 1 s apart
 * before the first "connected", and no silent reopening once a channel has worked.
 */
export class Connector {
  private run: Run | null = null;

  constructor(private deps: ConnectorDeps) {}

  start(): void {
    this.cancel();
    const run: Run = { cancelled: false, retries: RETRIES, connected: false, timer: null, socket: null };
    this.run = run;
    this.deps.onStatus("connecting");
    void this.attempt(run);
  }

  cancel(): void {
    const old = this.run;
    if (!old) return;
    old.cancelled = true;
    if (old.timer !== null) clearTimeout(old.timer);
    old.timer = null;
    if (old.socket) {
      try {
        old.socket.close();
      } catch {
        /* already closed */
      }
    }
    this.run = null;
  }

  private async attempt(run: Run): Promise<void> {
    const { channel, onStatus } = this.deps;
    let info: SidecarReady | null = null;
    try {
      info = await this.deps.discover();
    } catch {
      info = null;
    }
    if (run.cancelled) return;
    if (!info) {
      channel.failAll(DISCONNECTED);
      onStatus("error");
      return;
    }
    let ws: SocketLike;
    try {
      ws = this.deps.openSocket(`ws://127.0.0.1:${info.port}`);
    } catch {
      this.failed(run);
      return;
    }
    run.socket = ws;
    channel.socket = ws;
    const token = info.token;
    let failedOnce = false;
    ws.onopen = () => {
      if (run.cancelled) return;
      ws.send(JSON.stringify({ token }));
    };
    ws.onmessage = (ev) => {
      if (channel.handleFrame(ev.data) === "connected" && !run.cancelled) {
        run.connected = true;
        onStatus("connected");
      }
    };
    const onFail = () => {
      if (failedOnce) return;
      failedOnce = true;
      if (channel.socket === ws) channel.socket = null;
      channel.failAll(DISCONNECTED);
      if (run.cancelled) return;
      this.failed(run);
    };
    ws.onerror = onFail;
    ws.onclose = onFail;
  }

  private failed(run: Run): void {
    const { onStatus } = this.deps;
    if (run.connected) {
      onStatus("error");
    } else if (run.retries > 0) {
      run.retries -= 1;
      onStatus("connecting");
      run.timer = setTimeout(() => {
        run.timer = null;
        if (!run.cancelled) void this.attempt(run);
      }, RETRY_DELAY_MS);
    } else {
      onStatus("error");
    }
  }
}
