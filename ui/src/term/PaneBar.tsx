// A pane's bar (always shown) and its toolbar (while connected, when it has something to show).
import { useEffect, useState } from "react";
import { hostName, type Dir, type Host } from "../model/host";
import type { Call } from "../useAuth";
import type { Forward } from "./session";

export type PaneBarProps = {
  host: Host;
  multi: boolean;
  member: boolean;
  canSplit: boolean;
  agentRead: boolean;
  onToggleRead(): void;
  onToggleMember(): void;
  onSplit(dir: Dir): void;
  onClose(): void;
};

export function PaneBar(p: PaneBarProps) {
  const splitTitle = (t: string) => (p.canSplit ? t : "Limite de painéis atingido");
  return (
    <div className="pane-bar">
      {p.host.protocol === "telnet" && (
        <span className="badge-telnet" title="Telnet: sem criptografia — credenciais e sessão trafegam em claro">
          ⚠ TELNET — inseguro
        </span>
      )}
      <span className="dim pane-label">{hostName(p.host)}</span>
      <button
        className={`btn small${p.agentRead ? " agent-read-on" : ""}`}
        title={
          p.agentRead
            ? "Leitura do Agente LIGADA nesta aba — clique p/ desligar"
            : "Permitir que o Agente leia as últimas linhas deste terminal (opt-in)"
        }
        onClick={p.onToggleRead}
      >
        👁
      </button>
      {p.multi && (
        <button
          className={`btn small${p.member ? " broadcast-on" : ""}`}
          title={p.member ? "Sair do grupo de broadcast" : "Incluir este painel no broadcast"}
          onClick={p.onToggleMember}
        >
          ⇉
        </button>
      )}
      <button className="btn small" disabled={!p.canSplit} title={splitTitle("Dividir lado a lado")} onClick={() => p.onSplit("row")}>
        ⬌
      </button>
      <button className="btn small" disabled={!p.canSplit} title={splitTitle("Dividir empilhado")} onClick={() => p.onSplit("col")}>
        ⬍
      </button>
      <button className="btn small" title="Fechar painel" onClick={p.onClose}>
        ✕
      </button>
    </div>
  );
}

export type Snippet = { id: number; label?: string; script?: string };

/** The snippets, loaded each time the pane becomes visible (failures leave the last list). */
export function useSnippets(call: Call, visible: boolean): Snippet[] {
  const [snippets, setSnippets] = useState<Snippet[]>([]);
  useEffect(() => {
    if (!visible) return;
    let alive = true;
    call<{ items?: Snippet[] } | Snippet[]>("vault.list", { set_name: "snippet_set" })
      .then((r) => {
        const items = Array.isArray(r) ? r : Array.isArray(r?.items) ? r.items : [];
        if (alive) setSnippets(items);
      })
      .catch(() => undefined);
    return () => {
      alive = false;
    };
  }, [call, visible]);
  return snippets;
}

export type PaneToolbarProps = {
  host: Host;
  snippets: Snippet[];
  forwards: Forward[];
  onSnippet(s: Snippet): void;
};

/** True when the toolbar has something to show. */
export function hasToolbar(host: Host, snippets: Snippet[], forwards: Forward[]): boolean {
  return !!host.has_wg_config || !!jumpLabel(host) || snippets.length > 0 || forwards.length > 0;
}

function jumpLabel(host: Host): string {
  return typeof host.jump_host_label === "string" ? host.jump_host_label : "";
}

export function PaneToolbar({ host, snippets, forwards, onSnippet }: PaneToolbarProps) {
  const jump = jumpLabel(host);
  const started = forwards.filter((f) => f.ok).length;
  const failed = forwards.some((f) => !f.ok);
  return (
    <div className="pane-toolbar">
      {!!host.has_wg_config && <span title="Conexão pelo túnel WireGuard (fail-closed)">🔒 WireGuard</span>}
      {jump && <span title={`Conexão via bastião ${jump}`}>{`⤳ via ${jump}`}</span>}
      {snippets.length > 0 && (
        <label>
          Snippet:{" "}
          <select
            value=""
            onChange={(e) => {
              const s = snippets.find((x) => String(x.id) === e.target.value);
              if (s) onSnippet(s);
            }}
          >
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
        <span title={forwards.map((f) => `${f.type ?? ""} ${f.label ?? ""}: ${f.ok ? "ok" : (f.error ?? "")}`).join("\n")}>
          {`⇄ ${started}/${forwards.length} túneis`}
          {failed && <span style={{ color: "var(--danger, #e05d5d)" }}> ⚠</span>}
        </span>
      )}
    </div>
  );
}
