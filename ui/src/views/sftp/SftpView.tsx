import { useCallback, useEffect, useRef, useState } from "react";
import { askConfirm, askText } from "../../ask/ask";
import type { ViewApi } from "../api";
import { useSidecarCall } from "../../PrefsProvider";
import type { Call } from "../../useAuth";
import {
  CHOOSE_SESSION,
  DEFAULT_DOWNLOAD_DIR,
  INVALID_MODE,
  POLL_MS,
  active,
  applyPoll,
  childPath,
  deleteQuestion,
  errorCode,
  errorText,
  fmtSize,
  localName,
  modeOctal,
  modeQuestion,
  parentPath,
  parseMode,
  permString,
  placeholder,
  renameQuestion,
  renameTarget,
  withTransfer,
  type Entry,
  type Sample,
  type Transfer,
} from "./logic";
import { TransferList } from "./TransferList";

/** An open terminal of a saved host whose SSH connection the view may browse. */
export type SftpSession = { sessionId: string; hostLabel: string };

export type SftpViewProps = { call: Call; sessions: SftpSession[] };

/** The file browser over an open terminal's SSH connection, with its transfers. */
export function SftpView({ call, sessions }: SftpViewProps) {
  const [sessionId, setSessionId] = useState("");
  const [path, setPath] = useState("");
  const [entries, setEntries] = useState<Entry[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const [downloadDir, setDownloadDir] = useState(DEFAULT_DOWNLOAD_DIR);
  const [localPath, setLocalPath] = useState("");
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [transfers, setTransfers] = useState<Transfer[]>([]);
  const [speeds, setSpeeds] = useState<Record<string, number>>({});
  const gen = useRef(0);
  const samples = useRef<Record<string, Sample>>({});
  const dismissed = useRef<Set<string>>(new Set());
  const polling = useRef(false);
  const pathRef = useRef(path);
  pathRef.current = path;
  const sessionRef = useRef(sessionId);
  sessionRef.current = sessionId;

  const list = useCallback(
    async (sid: string, at?: string) => {
      const mine = ++gen.current;
      setLoading(true);
      setError("");
      setSelected(new Set());
      try {
        const r = await call<{ path: string; entries: Entry[] }>("sftp.list", at ? { session_id: sid, path: at } : { session_id: sid });
        if (mine !== gen.current) return;
        setPath(r.path);
        setEntries(r.entries);
      } catch (e) {
        if (mine === gen.current) setError(errorText(errorCode(e)));
      } finally {
        if (mine === gen.current) setLoading(false);
      }
    },
    [call],
  );

  const choose = useCallback(
    (sid: string) => {
      gen.current++;
      setSessionId(sid);
      setPath("");
      setEntries([]);
      setLoading(false);
      setError("");
      setTransfers([]);
      setSpeeds({});
      setSelected(new Set());
      samples.current = {};
      dismissed.current = new Set();
      if (sid) void list(sid);
    },
    [list],
  );

  // The chosen terminal closed: back to no session.
  useEffect(() => {
    if (sessionId && !sessions.some((s) => s.sessionId === sessionId)) choose("");
  }, [sessions, sessionId, choose]);

  const refresh = () => void list(sessionId, path || undefined);
  const fail = (e: unknown) => setError(errorText(errorCode(e)));

  // Polling while a shown transfer is queued or running.
  const hasActive = transfers.some(active);
  useEffect(() => {
    if (!sessionId || !hasActive) return;
    const timer = setInterval(async () => {
      if (polling.current) return;
      polling.current = true;
      const sid = sessionId;
      try {
        const r = await call<{ transfers: Transfer[] }>("sftp.transfers", { session_id: sid });
        if (sessionRef.current !== sid) return;
        const next = applyPoll({ transfers: [], speeds: {}, samples: samples.current, dismissed: dismissed.current }, r.transfers, Date.now());
        samples.current = next.samples;
        dismissed.current = next.dismissed;
        setTransfers(next.transfers);
        setSpeeds(next.speeds);
        if (next.refresh) void list(sid, pathRef.current || undefined);
      } catch {
        /* a failed poll changes nothing */
      } finally {
        polling.current = false;
      }
    }, POLL_MS);
    return () => clearInterval(timer);
  }, [sessionId, hasActive, call, list]);

  // An accepted transfer is shown at once and sampled as queued, so that an upload finished before the
  // first poll still refreshes the listing.
  const accepted = (t: Transfer) => {
    samples.current = { ...samples.current, [t.transfer_id]: { bytes: 0, time: Date.now(), state: t.state } };
    setTransfers((l) => withTransfer(l, t));
  };

  const download = async (e: Entry) => {
    const dir = downloadDir.trim();
    try {
      const r = await call<{ transfer_id: string }>("sftp.download", {
        session_id: sessionId,
        remote_path: e.path,
        ...(dir ? { local_dir: dir } : {}),
      });
      accepted(placeholder(r.transfer_id, "download", e.is_dir ? "dir" : "file", e.name));
    } catch (err) {
      fail(err);
    }
  };

  const downloadSelected = async () => {
    const chosen = entries.filter((e) => selected.has(e.path));
    setSelected(new Set());
    for (const e of chosen) await download(e);
  };

  const upload = async () => {
    const local = localPath.trim();
    try {
      const r = await call<{ transfer_id: string }>("sftp.upload", { session_id: sessionId, local_path: local, remote_dir: path });
      accepted(placeholder(r.transfer_id, "upload", "file", localName(local)));
      setLocalPath("");
    } catch (err) {
      fail(err);
    }
  };

  const change = async (method: string, params: Record<string, unknown>) => {
    try {
      await call(method, { session_id: sessionId, ...params });
      refresh();
    } catch (err) {
      fail(err);
    }
  };

  const newFolder = async () => {
    const name = await askText("Nome da nova pasta:");
    if (name) void change("sftp.mkdir", { path: childPath(path, name) });
  };
  const rename = async (e: Entry) => {
    const name = await askText(renameQuestion(e.name), e.name);
    if (!name || name === e.name) return;
    void change("sftp.rename", { src: e.path, dst: renameTarget(e.path, name) });
  };
  const remove = async (e: Entry) => {
    if (await askConfirm(deleteQuestion(e))) void change("sftp.remove", { path: e.path });
  };
  const permissions = async (e: Entry) => {
    const answer = await askText(modeQuestion(e.name), modeOctal(e.mode));
    if (answer === null) return;
    const mode = parseMode(answer);
    if (mode === null) {
      setError(INVALID_MODE);
      return;
    }
    void change("sftp.chmod", { path: e.path, mode });
  };

  const cancel = (id: string) => void call("sftp.cancel", { session_id: sessionId, transfer_id: id }).catch(() => undefined);
  const dismiss = (id: string) => {
    void call("sftp.dismiss", { session_id: sessionId, transfer_id: id }).catch(() => undefined);
    dismissed.current = new Set(dismissed.current).add(id);
    const rest = { ...samples.current };
    delete rest[id];
    samples.current = rest;
    setTransfers((l) => l.filter((t) => t.transfer_id !== id));
  };

  const toggle = (p: string) =>
    setSelected((s) => {
      const n = new Set(s);
      if (n.has(p)) n.delete(p);
      else n.add(p);
      return n;
    });

  return (
    <div className="sftp-view">
      <div className="sftp-head">
        <h2>SFTP</h2>
        <select value={sessionId} onChange={(e) => choose(e.target.value)}>
          <option value="">— escolher sessão —</option>
          {sessions.map((s) => (
            <option key={s.sessionId} value={s.sessionId}>
              {s.hostLabel}
            </option>
          ))}
        </select>
      </div>
      {sessions.length === 0 && (
        <div className="sftp-empty">
          <div className="sftp-empty-icon">📁</div>
          <div className="muted">Conecte um host primeiro para navegar os arquivos.</div>
        </div>
      )}
      {sessions.length > 0 && !sessionId && (
        <div className="sftp-empty">
          <div className="sftp-empty-icon">📁</div>
          <div className="muted">{CHOOSE_SESSION}</div>
        </div>
      )}
      {sessionId && (
        <>
          <div className="sftp-bar">
            <button className="btn small" title="Subir" disabled={loading || !path || path === "/"} onClick={() => void list(sessionId, parentPath(path))}>
              ↑
            </button>
            <span className="sftp-path">{path || "—"}</span>
            <button className="btn small" disabled={loading} onClick={refresh}>
              ↻
            </button>
            <button className="btn small" disabled={loading || !path} onClick={newFolder}>
              + Pasta
            </button>
          </div>
          <div className="sftp-fields">
            <input value={downloadDir} placeholder="Pasta de download (ex.: ~/Downloads)" onChange={(e) => setDownloadDir(e.target.value)} />
            <input value={localPath} placeholder="Caminho local p/ enviar (arquivo ou pasta)…" onChange={(e) => setLocalPath(e.target.value)} />
            <button className="btn small" disabled={!localPath.trim() || !path} onClick={() => void upload()}>
              Enviar
            </button>
          </div>
          {selected.size > 0 && (
            <div className="sftp-selection">
              <button className="btn small" onClick={() => void downloadSelected()}>
                {`Baixar selecionados (${selected.size})`}
              </button>
              <button className="link" onClick={() => setSelected(new Set())}>
                Limpar seleção
              </button>
            </div>
          )}
          {error && <div className="error-line">{error}</div>}
          {loading ? (
            <div className="muted">Carregando…</div>
          ) : entries.length === 0 ? (
            <div className="muted">Pasta vazia</div>
          ) : (
            <div className="sftp-entries">
              {entries.map((e) => (
                <div key={e.path} className="sftp-row" onDoubleClick={() => e.is_dir && void list(sessionId, e.path)}>
                  {e.is_dir ? (
                    <span className="sftp-check" />
                  ) : (
                    <input type="checkbox" className="sftp-check" title="Selecionar" checked={selected.has(e.path)} onChange={() => toggle(e.path)} />
                  )}
                  <div className="sftp-name">
                    <div>{`${e.is_dir ? "📁" : "📄"} ${e.name}`}</div>
                    <div className="muted small">{`${permString(e.mode)} · ${e.is_dir ? "pasta" : fmtSize(e.size)}`}</div>
                  </div>
                  <div className="sftp-actions">
                    {e.is_dir && (
                      <button className="btn small" onClick={() => void list(sessionId, e.path)}>
                        Abrir
                      </button>
                    )}
                    <button className="btn small" onClick={() => void download(e)}>
                      Baixar
                    </button>
                    <button className="btn small" onClick={() => rename(e)}>
                      Renomear
                    </button>
                    <button className="btn small" title="Permissões" onClick={() => permissions(e)}>
                      Permissões
                    </button>
                    <button className="btn small" onClick={() => remove(e)}>
                      Excluir
                    </button>
                  </div>
                </div>
              ))}
            </div>
          )}
          <TransferList transfers={transfers} speeds={speeds} onCancel={cancel} onDismiss={dismiss} />
        </>
      )}
    </div>
  );
}

/** The view as the frame mounts it: the control channel from the provider, the frame's sessions. */
export function SftpPage({ api }: { api: ViewApi }) {
  const call = useSidecarCall();
  return <SftpView call={call} sessions={api.sessions} />;
}
