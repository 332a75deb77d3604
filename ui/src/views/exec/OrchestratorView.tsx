// The "Orquestrador" view: one non-interactive command on many saved hosts, with a parallelism, a
// confirmation (with a typed word for a dangerous command) and one result card per host that follows
// the backend's job.
import { useEffect, useState } from "react";
import { useMounted } from "../../hooks/useMounted";
import { useSidecarCall } from "../../PrefsProvider";
import { toggled } from "../../sets";
import { ConfirmRun } from "./ConfirmRun";
import {
  DEFAULT_PARALLELISM,
  MAX_PARALLELISM,
  canRun,
  commandDanger,
  hostName,
  isTelnet,
  parallelismValue,
  runnerHosts,
  selectedIds,
  type RunnerHost,
} from "./logic";
import { ResultCards } from "./ResultCards";
import { useExecJob } from "./useExecJob";

export function OrchestratorView() {
  const call = useSidecarCall();
  const [hosts, setHosts] = useState<RunnerHost[]>([]);
  const [selected, setSelected] = useState<Set<number>>(new Set());
  const [command, setCommand] = useState("");
  const [parallelism, setParallelism] = useState(DEFAULT_PARALLELISM);
  const [confirming, setConfirming] = useState(false);
  const [word, setWord] = useState("");
  const exec = useExecJob(call);
  const alive = useMounted();

  useEffect(() => {
    call<unknown>("vault.list", { set_name: "host_set" })
      .then((r) => alive.current && setHosts(runnerHosts(r)))
      .catch(() => undefined);
  }, [alive, call]);

  const ids = selectedIds(hosts, selected);
  const danger = commandDanger(command);
  const ready = canRun(command, ids.length, exec.running);

  const run = () => {
    setConfirming(false);
    setWord("");
    void exec.run({ command, host_ids: ids, parallelism });
  };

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
              <input type="checkbox" checked={selected.has(h.id)} onChange={() => setSelected((s) => toggled(s, h.id))} />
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
          {exec.running && (
            <button type="button" className="btn" onClick={exec.cancel}>
              Cancelar restantes
            </button>
          )}
        </div>
        {exec.notice && <div className="warn-line">{exec.notice}</div>}
        <ResultCards rows={exec.rows} open={exec.open} onToggle={exec.toggleCard} />
      </div>
      {confirming && (
        <ConfirmRun
          command={command}
          targets={targets}
          danger={danger}
          word={word}
          onWord={setWord}
          onCancel={() => setConfirming(false)}
          onRun={run}
        />
      )}
    </div>
  );
}
