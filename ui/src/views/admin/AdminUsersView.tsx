import { useCallback, useEffect, useRef, useState } from "react";
import type { ViewApi } from "../api";
import { useSidecarCall } from "../../PrefsProvider";
import {
  LatestLoad,
  badges,
  canCreate,
  deleteConfirmed,
  detailLine,
  emptyText,
  failureText,
  resetQuestion,
  rowButtons,
  usersOf,
  type AdminUser,
  type RowAction,
} from "./logic";
import { askConfirm } from "../../ask/ask";
import { useMounted } from "../../hooks/useMounted";

/** The cloud accounts, active or in the trash, and what an administrator may do with each. */
export function AdminUsersView({ api }: { api: ViewApi }) {
  const call = useSidecarCall();
  const currentEmail = api.currentEmail;
  const [users, setUsers] = useState<AdminUser[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [newEmail, setNewEmail] = useState("");
  const [creating, setCreating] = useState(false);
  const [runningId, setRunningId] = useState<number | null>(null);
  const [toDelete, setToDelete] = useState<AdminUser | null>(null);
  const [trashed, setTrashed] = useState(false);
  const trashedRef = useRef(trashed);
  const latest = useRef(new LatestLoad());
  const alive = useMounted();

  /** Loads the list shown now; an answer overtaken by a newer load is dropped. */
  const load = useCallback(async () => {
    const ticket = latest.current.begin();
    const showing = () => alive.current && latest.current.current(ticket);
    setLoading(true);
    try {
      const r = await call("admin.users_list", { trashed: trashedRef.current });
      if (!showing()) return;
      setUsers(usersOf(r));
      setError(null);
    } catch (e) {
      if (!showing()) return;
      setError(failureText(e));
    }
    setLoading(false);
  }, [call]);

  useEffect(() => {
    void load();
  }, [load]);

  const switchTo = (t: boolean) => {
    if (t === trashedRef.current) return;
    trashedRef.current = t;
    setTrashed(t);
    setError(null);
    void load();
  };

  const rowAction = async (u: AdminUser, method: string, params: Record<string, unknown>) => {
    setRunningId(u.id);
    setError(null);
    try {
      await call(method, params);
      if (alive.current) await load();
    } catch (e) {
      if (alive.current) setError(failureText(e));
    }
    if (alive.current) setRunningId(null);
  };

  const onAction = async (u: AdminUser, action: RowAction) => {
    if (action === "reset") {
      if (await askConfirm(resetQuestion(u.email))) void rowAction(u, "admin.user_reset_password", { id: u.id });
    } else if (action === "toggle") void rowAction(u, "admin.user_set_active", { id: u.id, active: u.is_active === false });
    else if (action === "restore") void rowAction(u, "admin.user_restore", { id: u.id });
    else setToDelete(u);
  };

  const create = async () => {
    if (!canCreate(newEmail, creating)) return;
    setCreating(true);
    setError(null);
    try {
      await call("admin.user_create", { email: newEmail.trim() });
      if (!alive.current) return;
      setNewEmail("");
      await load();
    } catch (e) {
      if (alive.current) setError(failureText(e));
    }
    if (alive.current) setCreating(false);
  };

  const confirmDelete = async (u: AdminUser) => {
    setToDelete(null);
    setError(null);
    try {
      await call("admin.user_delete", { id: u.id, confirm: u.email });
      if (alive.current) await load();
    } catch (e) {
      if (alive.current) setError(failureText(e));
    }
  };

  return (
    <div className="view admin-view">
      <div className="view-header">
        <h2>Administração de usuários</h2>
        <div className="view-actions">
          {[false, true].map((t) => (
            <button
              key={String(t)}
              className={`btn small${trashed === t ? " primary" : ""}`}
              aria-pressed={trashed === t}
              onClick={() => switchTo(t)}
            >
              {t ? "Lixeira" : "Ativos"}
            </button>
          ))}
        </div>
      </div>
      {!trashed && (
        <form
          className="quick-add admin-create"
          noValidate
          onSubmit={(e) => {
            e.preventDefault();
            void create();
          }}
        >
          <input
            type="email"
            aria-label="E-mail da nova conta"
            placeholder="nome@exemplo.com"
            value={newEmail}
            onChange={(e) => setNewEmail(e.target.value)}
          />
          <button type="submit" className="btn primary" disabled={!canCreate(newEmail, creating)}>
            {creating ? "Criando…" : "Criar conta"}
          </button>
        </form>
      )}
      {error && <div className="error-line">{error}</div>}
      <div className="view-body">
        {loading && <div className="muted">Carregando…</div>}
        {!loading && users.length === 0 && <div className="empty-state">{emptyText(trashed)}</div>}
        {!loading &&
          users.map((u) => (
            <div className="record-row admin-user" key={u.id} data-user={u.email}>
              <div className="record-main">
                <div className="admin-user-line">
                  <span className="admin-email">{u.email}</span>
                  {badges(u, currentEmail, trashed).map((b) => (
                    <span key={b.kind} className={`admin-badge ${b.kind}`}>
                      {b.text}
                    </span>
                  ))}
                </div>
                <div className="muted small admin-detail">{detailLine(u, trashed)}</div>
              </div>
              {rowButtons(u, currentEmail, trashed, runningId === u.id).map((b) => (
                <button
                  key={b.action}
                  className={`btn small${b.action === "delete" ? " danger" : ""}`}
                  disabled={b.disabled}
                  title={b.title}
                  onClick={() => onAction(u, b.action)}
                >
                  {b.text}
                </button>
              ))}
            </div>
          ))}
      </div>
      {toDelete && <DeleteDialog user={toDelete} onCancel={() => setToDelete(null)} onConfirm={() => void confirmDelete(toDelete)} />}
    </div>
  );
}

/** The typed confirmation before an account goes to the trash; a click outside cancels it. */
function DeleteDialog({ user, onCancel, onConfirm }: { user: AdminUser; onCancel: () => void; onConfirm: () => void }) {
  const [typed, setTyped] = useState("");
  const ok = deleteConfirmed(typed, user.email);
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div className="modal danger" role="dialog" aria-label="Excluir conta">
        <h3>Excluir conta</h3>
        <p>
          Isso move a conta <b>{user.email}</b> para a lixeira: o login e o sync são bloqueados imediatamente, mas a
          conta pode ser <b>restaurada</b> depois — os dados não são apagados. Digite o e-mail para confirmar.
        </p>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            if (ok) onConfirm();
          }}
        >
          <input
            autoFocus
            className="admin-confirm"
            aria-label="E-mail para confirmar"
            placeholder={user.email}
            value={typed}
            onChange={(e) => setTyped(e.target.value)}
          />
          <div className="row-buttons">
            <button type="button" className="btn" onClick={onCancel}>
              Cancelar
            </button>
            <button type="submit" className="btn danger" disabled={!ok}>
              Excluir
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}
