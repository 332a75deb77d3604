// The conversation with the assistant: the provider, the log with its code blocks, the proposal
// with its danger marks, the host it runs on, approval and denial, and the message box. The
// thread belongs to the frame's current scope; every reply goes to the scope that asked for it.
import { Fragment, useEffect, useRef, useState, type ReactNode } from "react";
import { hostName, type Host } from "../../model/host";
import { VELQA_SIGNUP_URL } from "../../settings";
import type { Reader } from "../../term/TerminalPane";
import type { Call } from "../../useAuth";
import {
  DEFAULT_READ_LINES,
  UNATTACHED,
  applyReply,
  canApprove,
  decideAttachment,
  errorLine,
  inlineParts,
  isLocked,
  nextSelection,
  providerOption,
  runHosts,
  sealLine,
  sendParams,
  splitMessage,
  type AttachDecision,
  type ChatMessage,
  type ChatThread,
  type ProviderInfo,
  type ProvidersReply,
  type RpcFailure,
  type TurnReply,
} from "./logic";

/** The window event on which the provider list is read again. */
export const PREFS_CHANGED_EVENT = "quorvane:agent-prefs-changed";

export type ReadSource = { paneId: string; hostLabel: string };

export type AgentPanelProps = {
  call: Call;
  /** The thread's scope: replies and errors go to it, whatever scope is shown when they arrive. */
  scope: string;
  thread: ChatThread;
  update: (scope: string, fn: (t: ChatThread) => ChatThread) => void;
  selected: string;
  setSelected: (name: string) => void;
  readSource: ReadSource | null;
  readers: Map<string, Reader>;
  canEnableRead: boolean;
  onEnableRead?: () => void;
  hostLabel: string | null;
  onNewChat?: () => void;
};

const COPIED_MS = 1500;

function CodeBlock({ lang, code }: { lang: string; code: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(t);
  }, [copied]);
  return (
    <div className="chat-code">
      <div className="chat-code-head">
        <span>{lang || "code"}</span>
        <button
          className="link"
          onClick={() => {
            navigator.clipboard
              ?.writeText(code)
              .then(() => setCopied(true))
              .catch(() => undefined);
          }}
        >
          {copied ? "✓ Copiado" : "Copiar"}
        </button>
      </div>
      <pre>{code}</pre>
    </div>
  );
}

function MessageText({ text }: { text: string }) {
  return (
    <>
      {splitMessage(text).map((part, i) =>
        part.kind === "code" ? (
          <CodeBlock key={i} lang={part.lang} code={part.code} />
        ) : (
          <div key={i} className="chat-text">
            {inlineParts(part.text).map((s, j) => (s.code ? <code key={j}>{s.text}</code> : <Fragment key={j}>{s.text}</Fragment>))}
          </div>
        ),
      )}
    </>
  );
}

function Message({ m }: { m: ChatMessage }) {
  if (m.note) return <div className="chat-msg note">{m.text}</div>;
  return (
    <div className={`chat-msg ${m.role}`}>
      <div className="chat-role">{m.role === "user" ? "Você" : "Agente"}</div>
      <MessageText text={m.text} />
      {m.role === "user" && <div className="chat-seal">{sealLine(m.seal)}</div>}
    </div>
  );
}

export function AgentPanel(p: AgentPanelProps) {
  const { call, scope, thread, update } = p;
  const [providers, setProviders] = useState<ProviderInfo[]>([]);
  const [readLines, setReadLines] = useState(DEFAULT_READ_LINES);
  const [hosts, setHosts] = useState<Host[]>([]);
  const [blocked, setBlocked] = useState<{ text: string; labels: string[] } | null>(null);
  const [hostId, setHostId] = useState("");
  const [confirm, setConfirm] = useState("");
  const [reason, setReason] = useState("");
  const log = useRef<HTMLDivElement | null>(null);
  const selectedRef = useRef(p.selected);
  selectedRef.current = p.selected;
  const setSelectedRef = useRef(p.setSelected);
  setSelectedRef.current = p.setSelected;

  useEffect(() => {
    let alive = true;
    const load = () =>
      call<ProvidersReply>("agent.providers", {})
        .then((r) => {
          if (!alive || !r) return;
          setProviders(Array.isArray(r.providers) ? r.providers : []);
          if (typeof r.read_lines === "number") setReadLines(r.read_lines);
          setSelectedRef.current(nextSelection(selectedRef.current, r));
        })
        .catch(() => undefined);
    void load();
    call<Host[] | { items?: Host[] }>("vault.list", { set_name: "host_set" })
      .then((r) => {
        const list = Array.isArray(r) ? r : Array.isArray(r?.items) ? r.items : null;
        if (alive && list) setHosts(runHosts(list));
      })
      .catch(() => undefined);
    window.addEventListener(PREFS_CHANGED_EVENT, load);
    return () => {
      alive = false;
      window.removeEventListener(PREFS_CHANGED_EVENT, load);
    };
  }, [call]);

  // A new scope or a new proposal starts with a clean choice.
  const proposalId = thread.proposal?.tool_use_id ?? "";
  useEffect(() => {
    setHostId("");
    setConfirm("");
    setReason("");
  }, [scope, proposalId]);
  useEffect(() => setBlocked(null), [scope]);

  useEffect(() => {
    const el = log.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [thread.msgs, thread.busy, thread.proposal]);

  const locked = isLocked(thread);
  const running = thread.busy === "run";
  const proposal = thread.proposal;

  const fail = (s: string, e: unknown) => {
    const line = errorLine(e as RpcFailure, VELQA_SIGNUP_URL);
    update(s, (t) => ({ ...t, busy: null, error: line.text, proposal: line.dropProposal ? null : t.proposal }));
  };

  const sendNow = async (message: string, decision: Exclude<AttachDecision, { kind: "blocked" }>) => {
    const s = scope;
    setBlocked(null);
    const params = sendParams(message, p.selected, thread.msgs, decision.kind === "attach" ? decision.attach : null);
    const mine: ChatMessage = { role: "user", text: message, seal: decision.seal };
    update(s, (t) => ({ ...t, input: "", busy: "send", error: "", msgs: [...t.msgs, mine] }));
    try {
      const r = await call<TurnReply>("agent.send", params);
      update(s, (t) => ({ ...applyReply(t, r ?? {}), busy: null }));
    } catch (e) {
      fail(s, e);
    }
  };

  const send = () => {
    const message = thread.input.trim();
    if (!message || locked) return;
    update(scope, (t) => ({ ...t, error: "" }));
    let decision: AttachDecision = { kind: "none", seal: UNATTACHED };
    if (p.readSource && readLines !== 0) {
      const reader = p.readers.get(p.readSource.paneId);
      decision = decideAttachment(reader ? reader(readLines) : "", p.readSource.hostLabel);
    }
    if (decision.kind === "blocked") {
      setBlocked({ text: message, labels: decision.labels });
      return;
    }
    void sendNow(message, decision);
  };

  const resolve = async (method: "agent.approve" | "agent.deny") => {
    const pr = thread.proposal;
    if (!pr || thread.busy) return;
    const s = scope;
    const params: Record<string, unknown> = { chat_id: pr.chat_id, tool_use_id: pr.tool_use_id };
    if (method === "agent.approve") params.host_id = Number(hostId);
    else params.reason = reason;
    update(s, (t) => ({ ...t, busy: "run", error: "" }));
    try {
      const r = await call<TurnReply>(method, params);
      update(s, (t) => ({ ...applyReply(t, r ?? {}), busy: null }));
    } catch (e) {
      fail(s, e);
    }
  };

  const current = providers.find((x) => x.name === p.selected);
  const dangerous = !!proposal?.danger?.danger;
  const approveOk = canApprove(proposal, running, hostId, confirm);
  const b = (t: string) => <b>{t}</b>;
  let hint: ReactNode = null;
  if (!blocked && !proposal) {
    if (p.readSource)
      hint = (
        <div className="chat-hint">
          👁 ao enviar, anexa até {readLines} linhas de {b(p.readSource.hostLabel)} (com redação).
        </div>
      );
    else if (p.canEnableRead)
      hint = (
        <button className="chat-hint link" onClick={p.onEnableRead}>
          👁 O agente {b("não está lendo")} o terminal — clique aqui para ativar a leitura da aba ativa (até {readLines} linhas;
          segredos são mascarados antes de enviar).
        </button>
      );
  }

  return (
    <div className="agent-panel" data-scope={scope}>
      <div className="chat-head">
        <span className="chat-title">
          {"🤖 "}
          {p.hostLabel !== null ? (
            <>
              {"Agente · "}
              <span className="muted small">{p.hostLabel}</span>
            </>
          ) : (
            "Agente de operações"
          )}
        </span>
        <select value={p.selected} disabled={locked} onChange={(e) => p.setSelected(e.target.value)}>
          {providers.length === 0 ? (
            <option value={p.selected}>— carregando —</option>
          ) : (
            providers.map((x) => (
              <option key={x.name} value={x.name}>
                {providerOption(x)}
              </option>
            ))
          )}
        </select>
        {p.onNewChat && thread.msgs.length > 0 && (
          <button className="btn small" title="Limpar a conversa deste host" disabled={locked} onClick={p.onNewChat}>
            Nova conversa
          </button>
        )}
      </div>
      {current && current.key_present === false && (
        <div className="banner warning chat-nokey">
          ⚠ Sem chave para {b(current.name)}: salve a chave em {b("Settings → Agente")} (fica cifrada no cofre do app — nunca em
          texto puro).
        </div>
      )}
      <div className="chat-log" ref={log}>
        {thread.msgs.length === 0 && (
          <div className="chat-empty muted">
            L0/L1/L2: o agente conversa, pode {b("ler")} as últimas linhas do terminal focado (ligue o 👁, com redação de segredos) e
            pode {b("propor comandos")} — mas {b("nada roda sem você aprovar")} e escolher o host.
          </div>
        )}
        {thread.msgs.map((m, i) => (
          <Message key={i} m={m} />
        ))}
        {thread.busy && (
          <div className="chat-msg assistant busy">
            <div className="chat-role">Agente</div>
            <div className="muted">{thread.busy === "run" ? "executando…" : "pensando…"}</div>
          </div>
        )}
        {proposal && (
          <div className={`chat-proposal${dangerous ? " danger" : ""}`}>
            <div className="chat-proposal-head">
              ⚙ O agente propõe um comando{dangerous ? ` — ⚠ destrutivo: ${proposal.danger.matched.join(", ")}` : ""}
            </div>
            <pre className="chat-command">{proposal.command}</pre>
            {proposal.why && <div className="muted">{proposal.why}</div>}
            <label>
              Rodar em qual host? (escopo explícito — você escolhe)
              <select value={hostId} disabled={running} onChange={(e) => setHostId(e.target.value)}>
                <option value="">— escolha o host —</option>
                {hosts.map((h) => (
                  <option key={h.id} value={String(h.id)}>
                    {hostName(h)}
                  </option>
                ))}
              </select>
            </label>
            {dangerous && (
              <label>
                <span>
                  Comando potencialmente destrutivo. Digite <code>CONFIRMAR</code> para aprovar:
                </span>
                <input value={confirm} placeholder="CONFIRMAR" disabled={running} onChange={(e) => setConfirm(e.target.value)} />
              </label>
            )}
            <input
              value={reason}
              placeholder="motivo da recusa (opcional)"
              disabled={running}
              onChange={(e) => setReason(e.target.value)}
            />
            <div className="row-buttons">
              <button className="btn" disabled={running} onClick={() => void resolve("agent.deny")}>
                Negar
              </button>
              <button
                className={`btn ${dangerous ? "danger" : "primary"}`}
                disabled={!approveOk}
                onClick={() => void resolve("agent.approve")}
              >
                Aprovar e rodar
              </button>
            </div>
          </div>
        )}
      </div>
      {thread.error && <div className="chat-error">{thread.error}</div>}
      {blocked && (
        <div className="banner warning chat-blocked">
          <div>
            {b("⚠ Segredo detectado no terminal")} ({blocked.labels.join(", ")}). Não vou enviar essa tela — segredo claro nunca sai
            (fail-closed). Envie sem anexar, ou cancele e limpe/desligue a leitura.
          </div>
          <div className="row-buttons">
            <button className="btn" onClick={() => setBlocked(null)}>
              Cancelar
            </button>
            <button
              className="btn primary"
              onClick={() => !locked && void sendNow(blocked.text, { kind: "none", seal: UNATTACHED })}
            >
              Enviar sem anexar o terminal
            </button>
          </div>
        </div>
      )}
      {hint}
      <div className="chat-input">
        <textarea
          value={thread.input}
          disabled={locked}
          placeholder={proposal ? "Resolva a proposta acima primeiro…" : "Pergunte algo sobre operar seus hosts… (Enter envia)"}
          onChange={(e) => {
            const v = e.target.value;
            update(scope, (t) => ({ ...t, input: v }));
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              send();
            }
          }}
        />
        <button className="btn primary" disabled={locked} onClick={send}>
          Enviar
        </button>
      </div>
    </div>
  );
}
