// The macro dialog: a saved snippet or ad-hoc text typed into the chosen panes of a tab, with the
// confirmation word for destructive text.
import { useEffect, useState } from "react";
import { dangerCheck } from "../model/safety";
import type { Sender } from "../term/TerminalPane";
import type { Call } from "../useAuth";
import { canRunMacro, chosenInOrder, initialChosen, macroPayload, macroTargets } from "./macro";
import type { Leaf } from "./panes";

type Snippet = { id: number; label?: string | null; script?: string | null };

export type MacroDialogProps = {
  call: Call;
  panes: Leaf[];
  senders: Map<string, Sender>;
  onClose: () => void;
};

export function MacroDialog({ call, panes, senders, onClose }: MacroDialogProps) {
  const [mode, setMode] = useState<"snippet" | "adhoc">("snippet");
  const [snippets, setSnippets] = useState<Snippet[]>([]);
  const [snippetId, setSnippetId] = useState("");
  const [adhoc, setAdhoc] = useState("");
  const [confirm, setConfirm] = useState("");
  const [targets] = useState(() => macroTargets(panes));
  const [chosen, setChosen] = useState<string[]>(() => initialChosen(panes));

  useEffect(() => {
    let alive = true;
    call<Snippet[] | { items?: Snippet[] }>("vault.list", { set_name: "snippet_set" })
      .then((r) => {
        const list = Array.isArray(r) ? r : Array.isArray(r?.items) ? r.items : [];
        if (!alive) return;
        setSnippets(list);
        if (list.length) setSnippetId(String(list[0].id));
      })
      .catch(() => undefined);
    return () => {
      alive = false;
    };
  }, [call]);

  const text = mode === "snippet" ? (snippets.find((s) => String(s.id) === snippetId)?.script ?? "") : adhoc;
  const danger = dangerCheck(text);
  const n = chosen.length;
  const ok = canRunMacro(text, n, danger.danger, confirm);

  const run = () => {
    if (!ok) return;
    const payload = macroPayload(text);
    for (const id of chosenInOrder(targets, chosen)) senders.get(id)?.(payload);
    onClose();
  };

  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className={`modal macro${danger.danger ? " danger" : ""}`}>
        <h3>⚡ Macro</h3>
        <div className="row-buttons macro-modes">
          <label>
            <input type="radio" checked={mode === "snippet"} onChange={() => setMode("snippet")} /> Snippet salvo
          </label>
          <label>
            <input type="radio" checked={mode === "adhoc"} onChange={() => setMode("adhoc")} /> Texto ad-hoc
          </label>
        </div>
        {mode === "snippet" ? (
          <select value={snippetId} onChange={(e) => setSnippetId(e.target.value)}>
            {snippets.length === 0 ? (
              <option value="">— nenhum snippet salvo —</option>
            ) : (
              snippets.map((s) => (
                <option key={s.id} value={String(s.id)}>
                  {s.label || String(s.id)}
                </option>
              ))
            )}
          </select>
        ) : (
          <label className="macro-field">
            Script
            <textarea
              rows={5}
              value={adhoc}
              placeholder="ex.: sudo apt update && sudo apt list --upgradable"
              onChange={(e) => setAdhoc(e.target.value)}
            />
          </label>
        )}
        <div className="macro-field">
          <span className="muted">Pré-visualização (vai exatamente assim para cada sessão)</span>
          <pre className="macro-preview">{text.trim()}</pre>
        </div>
        <div className="macro-field">
          <span className="muted">Alvos (lista explícita — §7)</span>
          {targets.map((t) => (
            <label key={t.paneId} className="check">
              <input
                type="checkbox"
                checked={chosen.includes(t.paneId)}
                onChange={() =>
                  setChosen((c) => (c.includes(t.paneId) ? c.filter((x) => x !== t.paneId) : [...c, t.paneId]))
                }
              />{" "}
              {t.label}
            </label>
          ))}
        </div>
        {danger.danger && (
          <div className="banner warning macro-danger">
            <div>
              <b>⚠ Comando potencialmente destrutivo</b> em {n} host(s): {danger.matched.join(", ")}.
            </div>
            <div>
              Isto roda <b>ao vivo</b> e <b>não tem desfazer</b>. Para confirmar, digite <code>CONFIRMAR</code>
              <input value={confirm} placeholder="CONFIRMAR" onChange={(e) => setConfirm(e.target.value)} />
            </div>
          </div>
        )}
        <div className="row-buttons">
          <button className="btn" onClick={onClose}>
            Cancelar
          </button>
          <button
            className={`btn ${danger.danger ? "danger" : "primary"}`}
            disabled={!ok}
            title={`Rodar macro em ${n} sessão(ões)`}
            onClick={run}
          >
            {`Rodar em ${n} sessão(ões)`}
          </button>
        </div>
      </div>
    </div>
  );
}
