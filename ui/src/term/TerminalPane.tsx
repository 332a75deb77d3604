import { FitAddon } from "@xterm/addon-fit";
import { WebglAddon } from "@xterm/addon-webgl";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { useCallback, useEffect, useRef, useState } from "react";
import { isStub } from "../bridge";
import { hostName, type Dir, type Host } from "../frame/panes";
import { usePrefs } from "../PrefsProvider";
import { themeColors } from "../prefs";
import type { Call } from "../useAuth";
import {
  MAX_ATTEMPTS,
  RESIZE_DEBOUNCE_MS,
  STABLE_MS,
  acceptHostKey,
  isLinuxWebKit,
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
  type Prompt,
} from "./logic";

export type Sender = (text: string) => void;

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
  onSender: (paneId: string, fn: Sender | null) => void;
  onBroadcastInput: (paneId: string, data: string) => void;
  onFocus: (paneId: string) => void;
  onSplit: (paneId: string, dir: Dir) => void;
  onClose: (paneId: string) => void;
  onToggleMember: (paneId: string) => void;
};

type OpenReply = { session_id: string; ws_url: string; ws_token: string; forwards?: Forward[] };
type Forward = { type?: string; label?: string; ok?: boolean; error?: string };
type Snippet = { id: number; label?: string; script?: string };

declare global {
  interface Window {
    __qvTerms?: Record<string, Terminal>;
  }
}

const EMPTY_PROMPT: Prompt = { hop: "dest", remember: false, error: "", hint: "", hostKey: null, mismatch: null };
const encoder = new TextEncoder();

/** Closes a data socket that no longer reports to the pane. */
function dropSocket(ws: WebSocket | null): void {
  if (!ws) return;
  ws.onopen = ws.onmessage = ws.onclose = ws.onerror = null;
  try {
    ws.close();
  } catch {
    /* already closed */
  }
}

/** One terminal widget bound to one backend session, with its prompts and overlays. */
export function TerminalPane(p: TerminalPaneProps) {
  const { prefs } = usePrefs();
  const host = p.host;
  const label = hostName(host);
  const isTelnet = host.protocol === "telnet";
  const hasWg = !!host.has_wg_config;
  const jumpLabel = typeof host.jump_host_label === "string" ? host.jump_host_label : "";

  const [state, setStateRaw] = useState<PaneState>(isTelnet ? "need-plaintext-ack" : "connecting");
  const [prompt, setPrompt] = useState<Prompt>(EMPTY_PROMPT);
  const [secret, setSecret] = useState("");
  const [attempt, setAttemptView] = useState(0);
  const [snippets, setSnippets] = useState<Snippet[]>([]);
  const [forwards, setForwards] = useState<Forward[]>([]);

  const box = useRef<HTMLDivElement | null>(null);
  const termRef = useRef<Terminal | null>(null);
  const fitRef = useRef<FitAddon | null>(null);
  const stateRef = useRef(state);
  const creds = useRef<Creds>({ accepted_hosts: [] });
  const savePw = useRef(false);
  const sid = useRef<string | null>(null);
  const sock = useRef<WebSocket | null>(null);
  const attemptRef = useRef(0);
  const reconTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const stableTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const inFlight = useRef(false);
  const mounted = useRef(true);
  const live = useRef(p);
  live.current = p;
  const prefsRef = useRef(prefs);
  prefsRef.current = prefs;

  const setState = useCallback((s: PaneState) => {
    stateRef.current = s;
    setStateRaw(s);
  }, []);
  const write = (text: string) => termRef.current?.write(text);

  const fit = useCallback(() => {
    const t = termRef.current;
    if (!t || !fitRef.current || !box.current || box.current.clientWidth === 0) return;
    try {
      fitRef.current.fit();
    } catch {
      return;
    }
    if (sid.current)
      live.current.call("term.resize", { session_id: sid.current, cols: t.cols, rows: t.rows }).catch(() => undefined);
  }, []);

  const clearTimer = (r: { current: ReturnType<typeof setTimeout> | null }) => {
    if (r.current !== null) clearTimeout(r.current);
    r.current = null;
  };

  // Declared through refs so that callbacks of sockets and timers always reach the current ones.
  const openRef = useRef<(auto: boolean) => Promise<void>>(async () => undefined);
  const reconnectStep = useCallback(() => {
    clearTimer(reconTimer);
    attemptRef.current += 1;
    const n = attemptRef.current;
    setAttemptView(n);
    if (n > MAX_ATTEMPTS) {
      setState("reconnect-failed");
      write(statusLine("[não foi possível reconectar automaticamente]"));
      return;
    }
    setState("reconnecting");
    const delay = reconnectDelay(n, Math.random());
    write(statusLine(`[conexão perdida — reconectando… ${n}/${MAX_ATTEMPTS}]`));
    reconTimer.current = setTimeout(() => {
      reconTimer.current = null;
      void openRef.current(true);
    }, delay);
  }, [setState]);

  const attach = useCallback(
    (r: OpenReply) => {
      dropSocket(sock.current);
      clearTimer(stableTimer);
      const ws = new WebSocket(r.ws_url);
      ws.binaryType = "arraybuffer";
      sock.current = ws;
      ws.onopen = () => {
        ws.send(JSON.stringify({ session_id: r.session_id, ws_token: r.ws_token }));
        clearTimer(reconTimer);
        setState("connected");
        if (live.current.focused) termRef.current?.focus();
        stableTimer.current = setTimeout(() => {
          if (sock.current === ws) attemptRef.current = 0;
        }, STABLE_MS);
      };
      ws.onmessage = (ev) => {
        const t = termRef.current;
        if (!t) return;
        if (typeof ev.data === "string") t.write(ev.data);
        else t.write(new Uint8Array(ev.data as ArrayBuffer));
      };
      ws.onclose = (ev) => {
        if (!mounted.current || sock.current !== ws) return;
        clearTimer(stableTimer);
        const a = onChannelClose(ev.code, ev.reason, stateRef.current);
        if (a.kind === "close-pane") live.current.onClose(live.current.paneId);
        else if (a.kind === "ended") setState("session-ended");
        else if (a.kind === "reconnect") {
          if (a.line) write(statusLine(a.line));
          reconnectStep();
        } else if (a.kind === "line") write(statusLine(a.line));
      };
      ws.onerror = () => undefined;
    },
    [reconnectStep, setState],
  );

  const open = useCallback(
    async (auto: boolean) => {
      const t = termRef.current;
      if (!t || inFlight.current) return;
      inFlight.current = true;
      setState(auto ? "reconnecting" : "connecting");
      setPrompt((x) => ({ ...x, error: "" }));
      fit();
      const { call } = live.current;
      try {
        const r = host.local
          ? await call<OpenReply>("term.open_local", { cols: t.cols, rows: t.rows })
          : await call<OpenReply>("term.open", openParams(host.id, t.cols, t.rows, creds.current));
        if (!mounted.current) {
          call("term.close", { session_id: r.session_id }).catch(() => undefined);
          return;
        }
        sid.current = r.session_id;
        const pw = creds.current.password;
        if (savePw.current && pw !== undefined && !host.local) {
          savePw.current = false;
          call("vault.save_host_password", { host_id: host.id, password: pw, username: host.username || "" }).catch(
            () => undefined,
          );
        }
        setForwards(Array.isArray(r.forwards) ? r.forwards : []);
        attach(r);
      } catch (err) {
        if (!mounted.current) return;
        if (auto && isNetworkFailure(rpcError(err).message)) {
          reconnectStep();
        } else {
          const res = onOpenError(err, creds.current, prefsRef.current.behavior);
          creds.current = res.creds;
          setSecret("");
          setPrompt(res.prompt);
          setState(res.state);
        }
      } finally {
        inFlight.current = false;
      }
    },
    [attach, fit, host, reconnectStep, setState],
  );
  openRef.current = open;

  const retry = () => {
    inFlight.current = false;
    void open(false);
  };
  const reconnectNow = () => {
    clearTimer(reconTimer);
    attemptRef.current = 0;
    setAttemptView(0);
    inFlight.current = false;
    void open(true);
  };
  const closePane = () => live.current.onClose(live.current.paneId);

  // Widget set-up and teardown.
  useEffect(() => {
    mounted.current = true;
    const pr = prefsRef.current;
    const t = new Terminal({
      fontFamily: pr.appearance.font_family,
      fontSize: pr.appearance.font_size,
      cursorBlink: pr.appearance.cursor_blink,
      cursorStyle: pr.appearance.cursor_style as "block" | "underline" | "bar",
      scrollback: pr.behavior.scrollback,
      theme: themeColors(pr.appearance.theme),
      allowProposedApi: true,
    });
    const fa = new FitAddon();
    t.loadAddon(fa);
    termRef.current = t;
    fitRef.current = fa;
    const disposers: (() => void)[] = [];
    const webkit = isLinuxWebKit(navigator.userAgent);
    if (webkit) {
      t.attachCustomKeyEventHandler((e) => !(e.type === "keydown" && e.key === "Unidentified" && e.keyCode === 0 && !e.code));
    }
    t.open(box.current!);
    if (!webkit) {
      try {
        const gl = new WebglAddon();
        gl.onContextLoss(() => gl.dispose());
        t.loadAddon(gl);
      } catch {
        /* the default renderer stays */
      }
    }
    if (isStub()) (window.__qvTerms ??= {})[p.paneId] = t;
    fit();

    const sender: Sender = (text) => {
      const ws = sock.current;
      if (ws && ws.readyState === WebSocket.OPEN && stateRef.current === "connected") ws.send(encoder.encode(text));
    };
    live.current.onSender(p.paneId, sender);
    disposers.push(
      t.onData((d) => {
        sender(d);
        if (live.current.broadcasting && live.current.member) live.current.onBroadcastInput(live.current.paneId, d);
      }).dispose,
    );
    disposers.push(
      t.onSelectionChange(() => {
        if (!prefsRef.current.behavior.copy_on_select) return;
        const s = t.getSelection();
        if (s) navigator.clipboard?.writeText(s).catch(() => undefined);
      }).dispose,
    );
    const el = box.current!;
    const onContext = (e: MouseEvent) => {
      if (!prefsRef.current.behavior.paste_on_right_click) return;
      e.preventDefault();
      navigator.clipboard
        ?.readText()
        .then((txt) => txt && t.paste(txt))
        .catch(() => undefined);
    };
    el.addEventListener("contextmenu", onContext);
    disposers.push(() => el.removeEventListener("contextmenu", onContext));
    if (webkit) {
      // WebKitGTK does not scroll while a selection is dragged past the edge: do it here.
      let last = 0;
      const onMove = (e: MouseEvent) => {
        if ((e.buttons & 1) === 0) return;
        const r = el.getBoundingClientRect();
        const now = Date.now();
        if (now - last < 80) return;
        if (e.clientY - r.top < 35) t.scrollLines(-1);
        else if (r.bottom - e.clientY < 35) t.scrollLines(1);
        else return;
        last = now;
      };
      el.addEventListener("mousemove", onMove);
      disposers.push(() => el.removeEventListener("mousemove", onMove));
    }
    let resizeTimer: ReturnType<typeof setTimeout> | null = null;
    const ro = new ResizeObserver(() => {
      if (resizeTimer !== null) clearTimeout(resizeTimer);
      resizeTimer = setTimeout(() => {
        resizeTimer = null;
        fit();
      }, RESIZE_DEBOUNCE_MS);
    });
    ro.observe(el);
    disposers.push(() => {
      ro.disconnect();
      if (resizeTimer !== null) clearTimeout(resizeTimer);
    });

    if (!isTelnet) void openRef.current(false);

    return () => {
      mounted.current = false;
      clearTimer(reconTimer);
      clearTimer(stableTimer);
      live.current.onSender(p.paneId, null);
      for (const d of disposers) d();
      dropSocket(sock.current);
      sock.current = null;
      if (sid.current) live.current.call("term.close", { session_id: sid.current }).catch(() => undefined);
      sid.current = null;
      if (window.__qvTerms?.[p.paneId] === t) delete window.__qvTerms[p.paneId];
      t.dispose();
      termRef.current = null;
    };
    // The widget lives as long as the pane.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Preferences applied live.
  const ap = prefs.appearance;
  useEffect(() => {
    const t = termRef.current;
    if (!t) return;
    t.options.fontFamily = ap.font_family;
    t.options.fontSize = ap.font_size;
    t.options.cursorStyle = ap.cursor_style as "block" | "underline" | "bar";
    t.options.cursorBlink = ap.cursor_blink;
    t.options.theme = themeColors(ap.theme);
    t.options.scrollback = prefs.behavior.scrollback;
    fit();
  }, [ap.font_family, ap.font_size, ap.cursor_style, ap.cursor_blink, ap.theme, prefs.behavior.scrollback, fit]);

  // Visibility: refit and load the snippets.
  useEffect(() => {
    if (!p.visible) return;
    fit();
    let alive = true;
    p.call<{ items?: Snippet[] } | Snippet[]>("vault.list", { set_name: "snippet_set" })
      .then((r) => {
        const items = Array.isArray(r) ? r : Array.isArray(r?.items) ? r.items : [];
        if (alive) setSnippets(items);
      })
      .catch(() => undefined);
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [p.visible]);

  useEffect(() => {
    if (p.focused) termRef.current?.focus();
  }, [p.focused]);

  const sendSnippet = (id: string) => {
    const s = snippets.find((x) => String(x.id) === id);
    const ws = sock.current;
    if (!s || !ws || ws.readyState !== WebSocket.OPEN) return;
    ws.send(encoder.encode(snippetInput(s.script ?? "")));
    termRef.current?.focus();
  };

  const submitSecret = (e: React.FormEvent) => {
    e.preventDefault();
    if (state === "need-password") {
      if (prompt.hop === "dest") savePw.current = prompt.remember;
      creds.current = withSecret(creds.current, "password", prompt.hop, secret);
    } else {
      creds.current = withSecret(creds.current, "passphrase", prompt.hop, secret);
    }
    setSecret("");
    setPrompt((x) => ({ ...x, remember: false }));
    retry();
  };

  const trustKey = () => {
    creds.current = acceptHostKey(creds.current, prompt.hostKey);
    retry();
  };

  const hopName = prompt.hop === "jump" ? "bastião" : "destino";
  const keyHost = (d: Record<string, unknown> | null) =>
    (d?.host as string) || (d?.host_spec as string) || (prompt.hop === "dest" ? (host.address as string) : "") || "";

  let overlay: React.ReactNode = null;
  switch (state) {
    case "need-plaintext-ack":
      overlay = (
        <div className="dialog">
          <h3 className="danger-title">⚠ Conexão Telnet — sem criptografia</h3>
          <p>
            <b>{label}</b> usa <b>Telnet</b>: não há criptografia. Tudo — inclusive{" "}
            {host.username ? (
              <>
                <b>login e senha</b> de <b>{host.username}</b>
              </>
            ) : (
              <b>credenciais</b>
            )}{" "}
            — trafega <b>em texto puro</b> e pode ser lido ou alterado por quem estiver na rede. Conecte apenas em redes
            confiáveis.
          </p>
          <div className="row-buttons">
            <button className="btn" onClick={closePane}>
              Cancelar
            </button>
            <button
              className="btn danger"
              onClick={() => {
                setState("connecting");
                void open(false);
              }}
            >
              Conectar mesmo assim
            </button>
          </div>
        </div>
      );
      break;
    case "connecting":
      overlay = (
        <div className="dialog">
          <span className="spinner" /> {`Conectando a ${label}${hasWg ? " pelo túnel WireGuard" : ""}…`}
        </div>
      );
      break;
    case "reconnecting":
      overlay = (
        <div className="dialog">
          <h3>Conexão perdida</h3>
          <p>{`Reconectando a ${label}…${attempt > 0 ? ` (tentativa ${attempt}/${MAX_ATTEMPTS})` : ""}`}</p>
          <div className="row-buttons">
            <button className="btn" onClick={closePane}>
              Fechar
            </button>
            <button className="btn primary" onClick={reconnectNow}>
              Reconectar agora
            </button>
          </div>
        </div>
      );
      break;
    case "session-ended":
      overlay = (
        <div className="dialog">
          <h3>Sessão encerrada</h3>
          <p>{`A sessão com ${label} foi encerrada. Reconectar abre uma shell nova no host (não retoma a anterior).`}</p>
          <div className="row-buttons">
            <button className="btn" onClick={closePane}>
              Fechar
            </button>
            <button className="btn primary" onClick={reconnectNow}>
              Reconectar
            </button>
          </div>
        </div>
      );
      break;
    case "reconnect-failed":
      overlay = (
        <div className="dialog">
          <h3 className="danger-title">Não foi possível reconectar</h3>
          <p>{`${label} não respondeu após ${MAX_ATTEMPTS} tentativas.`}</p>
          <div className="row-buttons">
            <button className="btn" onClick={closePane}>
              Fechar
            </button>
            <button className="btn primary" onClick={reconnectNow}>
              Tentar de novo
            </button>
          </div>
        </div>
      );
      break;
    case "need-hostkey":
      overlay = (
        <div
          className="dialog"
          onKeyDown={(e) => {
            if (e.key === "Escape") closePane();
          }}
        >
          <h3>Confiar neste host?</h3>
          <p>
            {`Primeira conexão com o ${hopName} ${keyHost(prompt.hostKey)}.`} Verifique o fingerprint da chave do servidor
            antes de confiar.
          </p>
          <p className="fingerprint">
            <code>{String(prompt.hostKey?.key_type ?? "")}</code> <code>{String(prompt.hostKey?.fingerprint ?? "")}</code>
          </p>
          <div className="row-buttons">
            <button className="btn" onClick={closePane}>
              Cancelar
            </button>
            <button className="btn primary" autoFocus onClick={trustKey}>
              Confiar e conectar <span className="dim">⏎</span>
            </button>
          </div>
        </div>
      );
      break;
    case "mismatch":
      overlay = (
        <div className="dialog">
          <h3 className="danger-title">⚠ Chave do host mudou!</h3>
          <p>{`A chave do ${hopName} ${keyHost(prompt.mismatch)} não confere com a confiada. Isto pode indicar um ataque man-in-the-middle. A conexão foi bloqueada.`}</p>
          <p>
            <code>{`esperada: ${String(prompt.mismatch?.expected_fp ?? "")}`}</code>
            <br />
            <code>{`recebida: ${String(prompt.mismatch?.got_fp ?? "")}`}</code>
          </p>
          <div className="row-buttons">
            <button className="btn" onClick={closePane}>
              Fechar
            </button>
          </div>
        </div>
      );
      break;
    case "need-password":
    case "need-passphrase": {
      const pw = state === "need-password";
      const jump = prompt.hop === "jump";
      const user = host.username ? `${host.username}@` : "";
      overlay = (
        <form className="dialog" onSubmit={submitSecret}>
          <h3>{(pw ? "Senha SSH" : "Senha da chave") + (jump ? " — bastião" : "")}</h3>
          <p>
            {pw
              ? jump
                ? "Senha do bastião (jump host)."
                : `Senha para ${user}${host.address ?? ""}`
              : jump
                ? "A chave privada do bastião está protegida por senha."
                : "A chave privada está protegida por senha."}
          </p>
          <input type="password" autoFocus value={secret} onChange={(e) => setSecret(e.target.value)} />
          {pw && !jump && !prefs.behavior.never_save_passwords && (
            <label>
              <input
                type="checkbox"
                checked={prompt.remember}
                onChange={(e) => setPrompt((x) => ({ ...x, remember: e.target.checked }))}
              />{" "}
              Lembrar senha (salvar no cofre)
            </label>
          )}
          {prompt.error && <div className="error-line">{prompt.error}</div>}
          <div className="row-buttons">
            <button type="button" className="btn" onClick={closePane}>
              Cancelar
            </button>
            <button type="submit" className="btn primary">
              Conectar
            </button>
          </div>
        </form>
      );
      break;
    }
    case "error":
      overlay = (
        <div className="dialog">
          <h3 className="danger-title">Falha na conexão</h3>
          <div className="error-line">{prompt.error}</div>
          {prompt.hint && <p className="muted">{prompt.hint}</p>}
          {hasWg && <p className="muted">Este host usa WireGuard (fail-closed): se o túnel não subir, não há conexão direta.</p>}
          <div className="row-buttons">
            <button className="btn" onClick={closePane}>
              Fechar
            </button>
            <button className="btn primary" autoFocus onClick={retry}>
              Tentar de novo <span className="dim">⏎</span>
            </button>
          </div>
        </div>
      );
      break;
  }

  const started = forwards.filter((f) => f.ok).length;
  const failedFw = forwards.some((f) => !f.ok);
  const showToolbar = state === "connected" && (hasWg || !!jumpLabel || snippets.length > 0 || forwards.length > 0);
  const classes = ["term-pane"];
  if (p.focused) classes.push("focused");
  if (p.broadcasting && p.member) classes.push("broadcast-armed");
  else if (p.member) classes.push("broadcast-member");

  return (
    <div className={classes.join(" ")} data-pane={p.paneId} data-state={state} onMouseDown={() => p.onFocus(p.paneId)}>
      <div className="pane-bar">
        {isTelnet && (
          <span className="badge-telnet" title="Telnet: sem criptografia — credenciais e sessão trafegam em claro">
            ⚠ TELNET — inseguro
          </span>
        )}
        <span className="dim">{label}</span>
        <span style={{ flex: 1 }} />
        {p.multi && (
          <button
            className={`btn small${p.member ? " broadcast-on" : ""}`}
            title={p.member ? "Sair do grupo de broadcast" : "Incluir este painel no broadcast"}
            onClick={() => p.onToggleMember(p.paneId)}
          >
            ⇉
          </button>
        )}
        <button
          className="btn small"
          disabled={!p.canSplit}
          title={p.canSplit ? "Dividir lado a lado" : "Limite de painéis atingido"}
          onClick={() => p.onSplit(p.paneId, "row")}
        >
          ⬌
        </button>
        <button
          className="btn small"
          disabled={!p.canSplit}
          title={p.canSplit ? "Dividir empilhado" : "Limite de painéis atingido"}
          onClick={() => p.onSplit(p.paneId, "col")}
        >
          ⬍
        </button>
        <button className="btn small" title="Fechar painel" onClick={closePane}>
          ✕
        </button>
      </div>
      {showToolbar && (
        <div className="pane-toolbar">
          {hasWg && <span title="Conexão pelo túnel WireGuard (fail-closed)">🔒 WireGuard</span>}
          {jumpLabel && <span title={`Conexão via bastião ${jumpLabel}`}>{`⤳ via ${jumpLabel}`}</span>}
          {snippets.length > 0 && (
            <label>
              Snippet:{" "}
              <select value="" onChange={(e) => sendSnippet(e.target.value)}>
                <option value="">— rodar… —</option>
                {snippets.map((s) => (
                  <option key={s.id} value={String(s.id)}>
                    {s.label || String(s.id)}
                  </option>
                ))}
              </select>
            </label>
          )}
          {forwards.length > 0 && (
            <span
              title={forwards.map((f) => `${f.type ?? ""} ${f.label ?? ""}: ${f.ok ? "ok" : (f.error ?? "")}`).join("\n")}
            >
              {`⇄ ${started}/${forwards.length} túneis`}
              {failedFw && <span style={{ color: "var(--danger, #e05d5d)" }}> ⚠</span>}
            </span>
          )}
        </div>
      )}
      <div className="term-host" ref={box} />
      {overlay && <div className="term-overlay">{overlay}</div>}
    </div>
  );
}
