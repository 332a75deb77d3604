// The "Orquestrador" view: one non-interactive command on many saved hosts, with a parallelism, a
// confirmation (with a typed word for a dangerous command) and one result card per host that follows
// the backend's job.
import { useCallback, useEffect, useRef, useState } from "react";
import { useSidecarCall } from "../../PrefsProvider";
import { errorMessage } from "../common";
import {
  CONFIRM_WORD,
  DEFAULT_PARALLELISM,
  FIRST_POLL_MS,
  JOB_GONE,
  MAX_PARALLELISM,
  POLL_MS,
  canRun,
  cardStyle,
  commandDanger,
  confirmReady,
  durationText,
  hasOutput,
  hostName,
  isTelnet,
  parallelismValue,
  pollOutcome,
  runnerHosts,
  selectedIds,
  statusText,
  type ExecRow,
  type RunnerHost,
} from "./logic";
import { useMounted } from "../../hooks/useMounted";

type RunReply = { job_id?: string; rows?: ExecRow[] };

export function OrchestratorView() {
  const call = useSidecarCall();
  const [hosts, setHosts] = useState<RunnerHost[]>([]);
  const [selected, setSelected] = useState<Set<number>>(new Set());
  const [command, setCommand] = useState("");
  const [parallelism, setParallelism] = useState(DEFAULT_PARALLELISM);
  const [confirming, setConfirming] = useState(false);
  const [word, setWord] = useState("");
  const [rows, setRows] = useState<ExecRow[]>([]);
  const [running, setRunning] = useState(false);
  const [open, setOpen] = useState<Set<string>>(new Set());
  const [notice, setNotice] = useState<string | null>(null);
  // The job the view follows (null when none), whether it has reported done, and the next poll.
  const job = useRef<string | null>(null);
  const jobDone = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const alive = useMounted();

  useEffect(() => {
    call<unknown>("vault.list", { set_name: "host_set" })
      .then((r) => alive.current && setHosts(runnerHosts(r)))
      .catch(() => undefined);
    return () => {
      if (timer.current) clearTimeout(timer.current);
      // A finished job's captured output is dropped from the backend with the view; a running one goes on.
      if (job.current && jobDone.current) void call("exec.forget", { job_id: job.current }).catch(() => undefined);
      job.current = null;
    };
  }, [call]);

  const poll = useCallback(
    async (asked: string) => {
      timer.current = null;
      let reply: { ok: true; value: unknown } | { ok: false; message: string };
      try {
        reply = { ok: true, value: await call("exec.status", { job_id: asked }) };
      } catch (e) {
        reply = { ok: false, message: errorMessage(e) };
      }
      if (!alive.current) return;
      const out = pollOutcome(job.current, asked, reply);
      if (out.kind === "stale") return;
      if (out.kind === "gone") {
        job.current = null;
        setRunning(false);
        setNotice(JOB_GONE);
        return;
      }
      if (out.kind === "rows") {
        setRows(out.rows);
        if (out.done) {
          jobDone.current = true;
          setRunning(false);
          return;
        }
      }
      timer.current = setTimeout(() => void poll(asked), POLL_MS);
    },
    [call],
  );

  const ids = selectedIds(hosts, selected);
  const danger = commandDanger(command);
  const ready = canRun(command, ids.length, running);

  const run = async () => {
    setConfirming(false);
    setWord("");
    let r: RunReply;
    try {
      r = await call<RunReply>("exec.run", { command, host_ids: ids, parallelism });
    } catch {
      return;
    }
    if (!alive.current || typeof r?.job_id !== "string") return;
    const previous = job.current;
    if (previous && jobDone.current) void call("exec.forget", { job_id: previous }).catch(() => undefined);
    job.current = r.job_id;
    jobDone.current = false;
    setNotice(null);
    setOpen(new Set());
    setRows(Array.isArray(r.rows) ? r.rows : []);
    setRunning(true);
    const asked = r.job_id;
    timer.current = setTimeout(() => void poll(asked), FIRST_POLL_MS);
  };

  const cancel = () => {
    if (job.current) void call("exec.cancel", { job_id: job.current }).catch(() => undefined);
  };

  const toggleHost = (id: number) =>
    setSelected((s) => {
      const n = new Set(s);
      if (n.has(id)) n.delete(id);
      else n.add(id);
      return n;
    });

  const toggleCard = (key: string) =>
    setOpen((s) => {
      const n = new Set(s);
      if (n.has(key)) n.delete(key);
      else n.add(key);
      return n;
    });

  const targets = hosts.filter((h) => selected.has(h.id));

  return (
    <div className="view exec-view">
      <div className="view-header">
        <h2>⚡ Orquestrador — rodar em N hosts</h2>
      </div>
      <div className="view-body">
        <div className="muted small">
          Comando não-interativo (exec_command) em vários hosts, com grade de resultados. Conexão direta — hosts com jump/WireGuard/Telnet: use a
          sessão interativa.
        </div>
        <label className="field-label" htmlFor="exec-command">
          Comando
        </label>
        <textarea id="exec-command" rows={3} placeholder="ex.: uptime && df -h /" value={command} onChange={(e) => setCommand(e.target.value)} />
        <div className="section-header exec-hosts-head">
          <span>{`Hosts (${ids.length}/${hosts.length})`}</span>
          <button type="button" className="btn small" onClick={() => setSelected(new Set(hosts.map((h) => h.id)))}>
            todos
          </button>
          <button type="button" className="btn small" onClick={() => setSelected(new Set())}>
            limpar
          </button>
        </div>
        <div className="exec-hosts">
          {hosts.length === 0 && <div className="muted">nenhum host cadastrado</div>}
          {hosts.map((h) => (
            <label key={h.id} className="exec-host">
              <input type="checkbox" checked={selected.has(h.id)} onChange={() => toggleHost(h.id)} />
              {hostName(h)}
              {isTelnet(h) && <span className="exec-telnet"> (telnet)</span>}
            </label>
          ))}
        </div>
        <label className="field-label" htmlFor="exec-parallelism">
          Paralelismo
        </label>
        <input
          id="exec-parallelism"
          type="number"
          min={1}
          max={MAX_PARALLELISM}
          value={parallelism}
          onChange={(e) => setParallelism(parallelismValue(e.target.value))}
        />
        <div className="row-buttons exec-actions">
          <button type="button" className="btn primary" disabled={!ready} onClick={() => setConfirming(true)}>
            {`Rodar em ${ids.length} host(s)`}
          </button>
          {running && (
            <button type="button" className="btn" onClick={cancel}>
              Cancelar restantes
            </button>
          )}
        </div>
        {notice && <div className="warn-line">{notice}</div>}
        <div className="exec-results">
          {rows.map((r, i) => {
            const key = `${r.host_id}:${i}`;
            const output = hasOutput(r);
            const isOpen = output && open.has(key);
            return (
              <div key={key} className={`exec-card exec-${cardStyle(r)}`} data-host-id={String(r.host_id)}>
                <div className="exec-card-head" onClick={() => output && toggleCard(key)}>
                  <strong>{r.label}</strong> <span className="exec-status">{statusText(r) + durationText(r)}</span>
                  {output && <span className="exec-arrow">{isOpen ? "▾" : "▸"}</span>}
                </div>
                {isOpen && (
                  <div className="exec-output">
                    {r.stdout && <pre className="exec-stdout">{r.stdout}</pre>}
                    {r.stderr && <pre className="exec-stderr">{r.stderr}</pre>}
                  </div>
                )}
              </div>
            );
          })}
        </div>
      </div>
      {confirming && (
        <div className="modal-backdrop" onClick={() => setConfirming(false)}>
          <div
            className="modal view-modal exec-confirm"
            role="dialog"
            aria-label={`Confirmar execução em ${ids.length} host(s)`}
            onClick={(e) => e.stopPropagation()}
          >
            <h3>{`Confirmar execução em ${ids.length} host(s)`}</h3>
            <div className="field-label">Comando</div>
            <pre className="exec-command-preview">{command.trim()}</pre>
            <div className="field-label">Alvos</div>
            <ul className="exec-targets">
              {targets.map((h) => (
                <li key={h.id}>{hostName(h)}</li>
              ))}
            </ul>
            {danger.danger && (
              <div className="exec-danger">
                <strong>⚠ Comando potencialmente destrutivo</strong>: {danger.labels.join(", ")}. Roda em {ids.length} host(s),{" "}
                <strong>sem desfazer</strong>. Digite <code>{CONFIRM_WORD}</code>:
                <input aria-label="Palavra de confirmação" placeholder={CONFIRM_WORD} value={word} onChange={(e) => setWord(e.target.value)} />
              </div>
            )}
            <div className="row-buttons">
              <button type="button" className="btn" onClick={() => setConfirming(false)}>
                Cancelar
              </button>
              <button
                type="button"
                className={danger.danger ? "btn danger" : "btn primary"}
                disabled={!confirmReady(danger.danger, word)}
                onClick={() => void run()}
              >
                Rodar
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
