// The assistant's proposed command: the command and why, its danger marks, the host it would run
// on (the user's explicit choice), the confirmation word for a dangerous one, and approve or deny.
// Mounted afresh for each proposal and scope, so every choice starts clean.
import { useState } from "react";
import { hostName, type Host } from "../../model/host";
import { canApprove, type CommandProposal } from "./logic";

/** The user's answer: approve on a host, or deny with an optional reason. */
export type Resolution = { method: "agent.approve"; hostId: string } | { method: "agent.deny"; reason: string };

export type ProposalCardProps = {
  proposal: CommandProposal;
  hosts: Host[];
  /** A run is in progress: the choices are frozen. */
  running: boolean;
  onResolve: (r: Resolution) => void;
};

export function ProposalCard({ proposal, hosts, running, onResolve }: ProposalCardProps) {
  const [hostId, setHostId] = useState("");
  const [confirm, setConfirm] = useState("");
  const [reason, setReason] = useState("");
  const dangerous = !!proposal.danger?.danger;
  const approveOk = canApprove(proposal, running, hostId, confirm);
  return (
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
      <input value={reason} placeholder="motivo da recusa (opcional)" disabled={running} onChange={(e) => setReason(e.target.value)} />
      <div className="row-buttons">
        <button className="btn" disabled={running} onClick={() => onResolve({ method: "agent.deny", reason })}>
          Negar
        </button>
        <button
          className={`btn ${dangerous ? "danger" : "primary"}`}
          disabled={!approveOk}
          onClick={() => onResolve({ method: "agent.approve", hostId })}
        >
          Aprovar e rodar
        </button>
      </div>
    </div>
  );
}
