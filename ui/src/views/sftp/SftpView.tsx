// The SFTP view: the file browser over an open terminal's SSH connection, with its transfers.
import { useEffect, useState } from "react";
import { useSidecarCall } from "../../PrefsProvider";
import { toggled } from "../../sets";
import type { Call } from "../../useAuth";
import type { ViewApi } from "../api";
import { EntryRow } from "./EntryRow";
import { CHOOSE_SESSION, DEFAULT_DOWNLOAD_DIR, localName, parentPath, placeholder, type Entry } from "./logic";
import { TransferList } from "./TransferList";
import { useEntryActions } from "./useEntryActions";
import { useListing } from "./useListing";
import { useTransfers } from "./useTransfers";

/** An open terminal of a saved host whose SSH connection the view may browse. */
export type SftpSession = { sessionId: string; hostLabel: string };

export type SftpViewProps = { call: Call; sessions: SftpSession[] };

/** The file browser over an open terminal's SSH connection, with its transfers. */
export function SftpView({ call, sessions }: SftpViewProps) {
  const nav = useListing(call);
  const { sessionId, path, entries, loading, error, selected, setSelected, list } = nav;
  const xfer = useTransfers(call, sessionId, nav.refresh);
  const [downloadDir, setDownloadDir] = useState(DEFAULT_DOWNLOAD_DIR);
  const [localPath, setLocalPath] = useState("");
  const refresh = () => nav.refresh(sessionId);
  const act = useEntryActions({ call, sessionId, path, refresh, setError: nav.setError });

  const { choose } = nav;
  const { reset } = xfer;
  // The chosen terminal closed: back to no session.
  useEffect(() => {
    if (sessionId && !sessions.some((s) => s.sessionId === sessionId)) {
      choose("");
      reset();
    }
  }, [sessions, sessionId, choose, reset]);

  const download = async (e: Entry) => {
    const dir = downloadDir.trim();
    try {
      const r = await call<{ transfer_id: string }>("sftp.download", {
        session_id: sessionId,
        remote_path: e.path,
        ...(dir ? { local_dir: dir } : {}),
      });
      xfer.accepted(placeholder(r.transfer_id, "download", e.is_dir ? "dir" : "file", e.name));
    } catch (err) {
      act.fail(err);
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
      xfer.accepted(placeholder(r.transfer_id, "upload", "file", localName(local)));
      setLocalPath("");
    } catch (err) {
      act.fail(err);
    }
  };

  return (
    <div className="sftp-view">
      <div className="sftp-head">
        <h2>SFTP</h2>
        <select value={sessionId} onChange={(e) => {
            choose(e.target.value);
            reset();
          }}>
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
            <button className="btn small" disabled={loading || !path} onClick={act.newFolder}>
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
                <EntryRow
                  key={e.path}
                  entry={e}
                  checked={selected.has(e.path)}
                  onToggle={() => setSelected((s) => toggled(s, e.path))}
                  onOpen={() => void list(sessionId, e.path)}
                  onDownload={() => void download(e)}
                  onRename={() => act.rename(e)}
                  onPermissions={() => act.permissions(e)}
                  onRemove={() => act.remove(e)}
                />
              ))}
            </div>
          )}
          <TransferList transfers={xfer.transfers} speeds={xfer.speeds} onCancel={xfer.cancel} onDismiss={xfer.dismiss} />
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
