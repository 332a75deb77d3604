// A terminal pane: the widget, its session, the overlay of the session's state, the bar and the
// toolbar. The session and the widget are created on mount and disposed on unmount.
import { useEffect, useRef, useState } from "react";
import type { Dir, Host } from "../model/host";
import { usePrefs } from "../PrefsProvider";
import type { Call } from "../useAuth";
import { PaneBar, PaneToolbar, hasToolbar, useSnippets } from "./PaneBar";
import { PaneOverlay } from "./PaneOverlay";
import { readTail } from "./logic";
import { TerminalSession, initialSnapshot, type SessionSnapshot } from "./session";
import { useXterm } from "./useXterm";

export type Sender = (text: string) => void;
/** A pane's reader: the last n lines of its terminal as one text (what the assistant may read). */
export type Reader = (n: number) => string;

export type TerminalPaneProps = {
  paneId: string;
  host: Host;
  call: Call;
  visible: boolean;
  focused: boolean;
  broadcasting: boolean;
  member: boolean;
  multi: boolean;
  canSplit: boolean;
  /** The assistant may read this tab. */
  agentRead: boolean;
  onSender: (paneId: string, fn: Sender | null) => void;
  onReader: (paneId: string, fn: Reader | null) => void;
  onToggleRead: () => void;
  onBroadcastInput: (paneId: string, data: string) => void;
  onFocus: (paneId: string) => void;
  onSplit: (paneId: string, dir: Dir) => void;
  onClose: (paneId: string) => void;
  onToggleMember: (paneId: string) => void;
  /** A saved host's session opened (its id), or the pane went (null); the SFTP view lists these. */
  onSession?: (paneId: string, sessionId: string | null, host: Host) => void;
};

export function TerminalPane(p: TerminalPaneProps) {
  const { prefs } = usePrefs();
  const live = useRef(p);
  live.current = p;
  const prefsRef = useRef(prefs);
  prefsRef.current = prefs;
  const session = useRef<TerminalSession | null>(null);
  const [snap, setSnap] = useState<SessionSnapshot>(() => initialSnapshot(p.host));
  const snippets = useSnippets(p.call, p.visible);

  const xterm = useXterm(p.paneId, {
    onData(d) {
      session.current?.send(d);
      const q = live.current;
      if (q.broadcasting && q.member) q.onBroadcastInput(q.paneId, d);
    },
    onFit: (cols, rows) => session.current?.resize(cols, rows),
  });
  const closePane = () => live.current.onClose(live.current.paneId);

  useEffect(() => {
    const s = new TerminalSession(p.host, p.call, {
      size: () => (xterm.term.current ? { cols: xterm.term.current.cols, rows: xterm.term.current.rows } : null),
      fit: xterm.fit,
      write: xterm.write,
      connected: () => {
        if (live.current.focused) xterm.term.current?.focus();
      },
      behavior: () => prefsRef.current.behavior,
      closePane,
      changed: setSnap,
      opened: (sid) => live.current.onSession?.(p.paneId, sid, p.host),
    });
    session.current = s;
    const sender: Sender = (text) => s.send(text);
    live.current.onSender(p.paneId, sender);
    const reader: Reader = (n) => {
      const t = xterm.term.current;
      if (!t) return "";
      const b = t.buffer.active;
      return readTail((i) => b.getLine(i)?.translateToString(true) ?? "", b.baseY + b.cursorY, n);
    };
    live.current.onReader(p.paneId, reader);
    if (s.snapshot.state !== "need-plaintext-ack") void s.open(false);
    return () => {
      live.current.onSender(p.paneId, null);
      live.current.onReader(p.paneId, null);
      live.current.onSession?.(p.paneId, null, p.host);
      s.dispose();
      session.current = null;
    };
    // The session lives as long as the pane.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Visible: refit.
  useEffect(() => {
    if (p.visible) xterm.fit();
  }, [p.visible, xterm]);

  // The pane that becomes the focused one hands the keyboard to its widget only while connected:
  // before that its overlay's dialog holds it (the field or button drawn with autoFocus), and the
  // session's `connected` hands it over once the dialog goes.
  useEffect(() => {
    if (p.focused && session.current?.snapshot.state === "connected") xterm.term.current?.focus();
  }, [p.focused, xterm]);

  const s = session.current;
  const state = snap.state;
  const classes = ["term-pane"];
  if (p.focused) classes.push("focused");
  if (p.broadcasting && p.member) classes.push("broadcast-armed");
  else if (p.member) classes.push("broadcast-member");
  const forwards = snap.forwards;

  return (
    <div className={classes.join(" ")} data-pane={p.paneId} data-state={state} onMouseDown={() => p.onFocus(p.paneId)}>
      <PaneBar
        host={p.host}
        multi={p.multi}
        member={p.member}
        canSplit={p.canSplit}
        agentRead={p.agentRead}
        onToggleRead={p.onToggleRead}
        onToggleMember={() => p.onToggleMember(p.paneId)}
        onSplit={(dir) => p.onSplit(p.paneId, dir)}
        onClose={closePane}
      />
      {state === "connected" && hasToolbar(p.host, snippets, forwards) && (
        <PaneToolbar
          host={p.host}
          snippets={snippets}
          forwards={forwards}
          onSnippet={(sn) => {
            s?.sendSnippet(sn.script ?? "");
            xterm.term.current?.focus();
          }}
        />
      )}
      <div className="term-host" ref={xterm.box} />
      {state !== "connected" && (
        <div className="term-overlay">
          <PaneOverlay
            host={p.host}
            state={state}
            attempt={snap.attempt}
            prompt={snap.prompt}
            promptId={snap.promptId}
            neverSavePasswords={!!prefs.behavior.never_save_passwords}
            onClose={closePane}
            onRetry={() => s?.retry()}
            onReconnect={() => s?.reconnectNow()}
            onAcceptPlaintext={() => s?.acceptPlaintext()}
            onTrustKey={() => s?.trustHostKey()}
            onSecret={(v, r) => s?.submitSecret(v, r)}
          />
        </div>
      )}
    </div>
  );
}
