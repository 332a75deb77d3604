// The conversation with the assistant: the provider, the log with its code blocks, the proposal
// with its danger marks, the host it runs on, approval and denial, and the message box. The
// thread belongs to the frame's current scope; every reply goes to the scope that asked for it.
import { useEffect, useRef, useState } from "react";
import { VELQA_SIGNUP_URL } from "../../settings";
import type { Reader } from "../../term/TerminalPane";
import type { Call } from "../../useAuth";
import { Message } from "./ChatMessage";
import { BlockedBanner, ChatHead, ReadHint } from "./PanelParts";
import {
  UNATTACHED,
  applyReply,
  decideAttachment,
  errorLine,
  isLocked,
  sendParams,
  type AttachDecision,
  type ChatMessage,
  type ChatThread,
  type RpcFailure,
  type TurnReply,
} from "./logic";
import { ProposalCard, type Resolution } from "./ProposalCard";
import { useProviders } from "./useProviders";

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

export function AgentPanel(p: AgentPanelProps) {
  const { call, scope, thread, update } = p;
  const { providers, readLines, hosts } = useProviders(call, p.selected, p.setSelected);
  const [blocked, setBlocked] = useState<{ text: string; labels: string[] } | null>(null);
  const log = useRef<HTMLDivElement | null>(null);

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

  const resolve = async (answer: Resolution) => {
    const pr = thread.proposal;
    if (!pr || thread.busy) return;
    const s = scope;
    const params: Record<string, unknown> = { chat_id: pr.chat_id, tool_use_id: pr.tool_use_id };
    if (answer.method === "agent.approve") params.host_id = Number(answer.hostId);
    else params.reason = answer.reason;
    update(s, (t) => ({ ...t, busy: "run", error: "" }));
    try {
      const r = await call<TurnReply>(answer.method, params);
      update(s, (t) => ({ ...applyReply(t, r ?? {}), busy: null }));
    } catch (e) {
      fail(s, e);
    }
  };

  return (
    <div className="agent-panel" data-scope={scope}>
      <ChatHead
        hostLabel={p.hostLabel}
        providers={providers}
        selected={p.selected}
        onSelect={p.setSelected}
        locked={locked}
        onNewChat={p.onNewChat && thread.msgs.length > 0 ? p.onNewChat : undefined}
      />
      <div className="chat-log" ref={log}>
        {thread.msgs.length === 0 && (
          <div className="chat-empty muted">
            L0/L1/L2: o agente conversa, pode <b>ler</b> as últimas linhas do terminal focado (ligue o 👁, com redação de segredos) e
            pode <b>propor comandos</b> — mas <b>nada roda sem você aprovar</b> e escolher o host.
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
          <ProposalCard
            key={`${scope}\u0000${proposal.tool_use_id}`}
            proposal={proposal}
            hosts={hosts}
            running={running}
            onResolve={(r) => void resolve(r)}
          />
        )}
      </div>
      {thread.error && <div className="chat-error">{thread.error}</div>}
      {blocked && (
        <BlockedBanner
          labels={blocked.labels}
          onCancel={() => setBlocked(null)}
          onSendBare={() => !locked && void sendNow(blocked.text, { kind: "none", seal: UNATTACHED })}
        />
      )}
      {!blocked && !proposal && (
        <ReadHint readSource={p.readSource} canEnableRead={p.canEnableRead} onEnableRead={p.onEnableRead} readLines={readLines} />
      )}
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
