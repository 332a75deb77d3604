// One terminal session of a pane: the open with its retries and prompts, the data-channel socket,
// the reconnection and stable-connection timers. It knows no widget and no React: the pane hands it
// a view (size, fit, output, focus) and reads its snapshot; its owner disposes it.
import type { Host } from "../model/host";
import type { Call } from "../useAuth";
import {
  MAX_ATTEMPTS,
  STABLE_MS,
  acceptHostKey,
  isNetworkFailure,
  onChannelClose,
  onOpenError,
  openParams,
  reconnectDelay,
  rpcError,
  snippetInput,
  statusLine,
  withSecret,
  type Creds,
  type PaneState,
  type PrefsForPrompt,
  type Prompt,
} from "./logic";

export type Forward = { type?: string; label?: string; ok?: boolean; error?: string };
type OpenReply = { session_id: string; ws_url: string; ws_token: string; forwards?: Forward[] };

/** What the pane shows of the session; a new object on every change. */
export type SessionSnapshot = {
  state: PaneState;
  /** The automatic reconnection attempt (0 before the first). */
  attempt: number;
  /** The prompt's data. */
  prompt: Prompt;
  /** Counts the prompts: a new failed open is a new prompt even with the same data. */
  promptId: number;
  /** The forwarding rules started by the last open. */
  forwards: Forward[];
};

/** The widget side of the session, provided by the pane. */
export type SessionView = {
  /** The widget's size, or null while there is no widget. */
  size(): { cols: number; rows: number } | null;
  /** Fits the widget to its container. */
  fit(): void;
  write(data: string | Uint8Array): void;
  /** Called when the channel opens: the pane focuses the widget when it is the focused pane. */
  connected(): void;
  /** The preferences that shape the password prompt. */
  behavior(): PrefsForPrompt;
  /** The pane closes (a 4000 close, or the user's "Fechar" / "Cancelar"). */
  closePane(): void;
  changed(s: SessionSnapshot): void;
  /** A saved host's backend session has opened (never called for the local shell). */
  opened?(sessionId: string): void;
};

const EMPTY_PROMPT: Prompt = { hop: "dest", remember: false, error: "", hint: "", hostKey: null, mismatch: null };

/** A new session's snapshot: a Telnet host waits for the plain-text warning, any other connects. */
export function initialSnapshot(host: Host): SessionSnapshot {
  return {
    state: host.protocol === "telnet" ? "need-plaintext-ack" : "connecting",
    attempt: 0,
    prompt: EMPTY_PROMPT,
    promptId: 0,
    forwards: [],
  };
}
const encoder = new TextEncoder();

type Timer = ReturnType<typeof setTimeout>;

/** Closes a data socket that no longer reports to the session. */
function dropSocket(ws: WebSocket | null): void {
  if (!ws) return;
  ws.onopen = ws.onmessage = ws.onclose = ws.onerror = null;
  try {
    ws.close();
  } catch {
    /* already closed */
  }
}

export class TerminalSession {
  private snap: SessionSnapshot;
  private creds: Creds = { accepted_hosts: [] };
  private savePassword = false;
  private sessionId: string | null = null;
  private socket: WebSocket | null = null;
  private reconnectTimer: Timer | null = null;
  private stableTimer: Timer | null = null;
  private inFlight = false;
  private disposed = false;

  constructor(
    private readonly host: Host,
    private readonly call: Call,
    private readonly view: SessionView,
    private readonly random: () => number = Math.random,
  ) {
    this.snap = initialSnapshot(host);
  }

  get snapshot(): SessionSnapshot {
    return this.snap;
  }

  /**
   * Opens (or reopens) the backend session: nothing while there is no widget or another open is in
   * flight; `auto` marks an automatic reconnection, whose network failures only schedule the next.
   */
  async open(auto: boolean): Promise<void> {
    const size = this.view.size();
    if (this.disposed || !size || this.inFlight) return;
    this.inFlight = true;
    this.update({ state: auto ? "reconnecting" : "connecting", prompt: { ...this.snap.prompt, error: "" } });
    this.view.fit();
    const { cols, rows } = this.view.size() ?? size;
    try {
      const r = this.host.local
        ? await this.call<OpenReply>("term.open_local", { cols, rows })
        : await this.call<OpenReply>("term.open", openParams(this.host.id, cols, rows, this.creds));
      if (this.disposed) {
        this.call("term.close", { session_id: r.session_id }).catch(() => undefined);
        return;
      }
      this.sessionId = r.session_id;
      if (!this.host.local) this.view.opened?.(r.session_id);
      const pw = this.creds.password;
      if (this.savePassword && pw !== undefined && !this.host.local) {
        this.savePassword = false;
        this.call("vault.save_host_password", {
          host_id: this.host.id,
          password: pw,
          username: this.host.username || "",
        }).catch(() => undefined);
      }
      this.update({ forwards: Array.isArray(r.forwards) ? r.forwards : [] });
      this.attach(r);
    } catch (err) {
      if (this.disposed) return;
      if (auto && isNetworkFailure(rpcError(err).message)) {
        this.reconnectStep();
      } else {
        const res = onOpenError(err, this.creds, this.view.behavior());
        this.creds = res.creds;
        this.update({ state: res.state, prompt: res.prompt, promptId: this.snap.promptId + 1 });
      }
    } finally {
      this.inFlight = false;
    }
  }

  /** A user's retry: a normal open, even while an earlier one is still in flight. */
  retry(): void {
    this.inFlight = false;
    void this.open(false);
  }

  /** "Reconectar agora", "Reconectar", "Tentar de novo" after failed reconnection. */
  reconnectNow(): void {
    this.clear("reconnectTimer");
    this.update({ attempt: 0 });
    this.inFlight = false;
    void this.open(true);
  }

  /** "Conectar mesmo assim" of the Telnet warning. */
  acceptPlaintext(): void {
    this.update({ state: "connecting" });
    void this.open(false);
  }

  /** "Confiar e conectar": the shown key's host joins the accepted ones, then a retry. */
  trustHostKey(): void {
    this.creds = acceptHostKey(this.creds, this.snap.prompt.hostKey);
    this.retry();
  }

  /** A typed password (with the remember box) or key passphrase for the prompt's hop, then a retry. */
  submitSecret(value: string, remember: boolean): void {
    const hop = this.snap.prompt.hop;
    if (this.snap.state === "need-password") {
      if (hop === "dest") this.savePassword = remember;
      this.creds = withSecret(this.creds, "password", hop, value);
    } else {
      this.creds = withSecret(this.creds, "passphrase", hop, value);
    }
    this.retry();
  }

  /** Sends input as one binary frame while connected; dropped otherwise. */
  send(text: string): void {
    const ws = this.socket;
    if (ws && ws.readyState === WebSocket.OPEN && this.snap.state === "connected") ws.send(encoder.encode(text));
  }

  /** Sends a snippet's script as typed input. */
  sendSnippet(script: string): void {
    this.send(snippetInput(script));
  }

  /** The widget's new size, sent when a session is held; failures ignored. */
  resize(cols: number, rows: number): void {
    if (this.sessionId)
      this.call("term.resize", { session_id: this.sessionId, cols, rows }).catch(() => undefined);
  }

  /** Ends everything the session holds: timers, the socket and the backend session. */
  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.clear("reconnectTimer");
    this.clear("stableTimer");
    dropSocket(this.socket);
    this.socket = null;
    if (this.sessionId) this.call("term.close", { session_id: this.sessionId }).catch(() => undefined);
    this.sessionId = null;
  }

  private update(patch: Partial<SessionSnapshot>): void {
    if (this.disposed) return;
    this.snap = { ...this.snap, ...patch };
    this.view.changed(this.snap);
  }

  private clear(which: "reconnectTimer" | "stableTimer"): void {
    const t = this[which];
    if (t !== null) clearTimeout(t);
    this[which] = null;
  }

  private reconnectStep(): void {
    this.clear("reconnectTimer");
    const n = this.snap.attempt + 1;
    this.update({ attempt: n });
    if (n > MAX_ATTEMPTS) {
      this.update({ state: "reconnect-failed" });
      this.view.write(statusLine("[não foi possível reconectar automaticamente]"));
      return;
    }
    this.update({ state: "reconnecting" });
    this.view.write(statusLine(`[conexão perdida — reconectando… ${n}/${MAX_ATTEMPTS}]`));
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      void this.open(true);
    }, reconnectDelay(n, this.random()));
  }

  private attach(r: OpenReply): void {
    dropSocket(this.socket);
    this.clear("stableTimer");
    const ws = new WebSocket(r.ws_url);
    ws.binaryType = "arraybuffer";
    this.socket = ws;
    ws.onopen = () => {
      ws.send(JSON.stringify({ session_id: r.session_id, ws_token: r.ws_token }));
      this.clear("reconnectTimer");
      this.update({ state: "connected" });
      this.view.connected();
      this.stableTimer = setTimeout(() => {
        this.stableTimer = null;
        if (this.socket === ws) this.update({ attempt: 0 });
      }, STABLE_MS);
    };
    ws.onmessage = (ev) => {
      this.view.write(typeof ev.data === "string" ? ev.data : new Uint8Array(ev.data as ArrayBuffer));
    };
    ws.onclose = (ev) => {
      if (this.disposed || this.socket !== ws) return;
      this.clear("stableTimer");
      const a = onChannelClose(ev.code, ev.reason, this.snap.state);
      if (a.kind === "close-pane") this.view.closePane();
      else if (a.kind === "ended") this.update({ state: "session-ended" });
      else if (a.kind === "reconnect") {
        if (a.line) this.view.write(statusLine(a.line));
        this.reconnectStep();
      } else if (a.kind === "line") this.view.write(statusLine(a.line));
    };
    ws.onerror = () => undefined;
  }
}
