// The administration view: the cloud accounts, active or in the trash, the new account, and what an
// administrator may do with each account.
import { useState } from "react";
import type { ViewApi } from "../api";
import { useSidecarCall } from "../../PrefsProvider";
import { askConfirm } from "../../ask/ask";
import { DeleteDialog } from "./DeleteDialog";
import { canCreate, emptyText, failureText, resetQuestion, type AdminUser, type RowAction } from "./logic";
import { useAdminUsers } from "./useAdminUsers";
import { UserRow } from "./UserRow";

/** The cloud accounts, active or in the trash, and what an administrator may do with each. */
export function AdminUsersView({ api }: { api: ViewApi }) {
  const call = useSidecarCall();
  const currentEmail = api.currentEmail;
  const list = useAdminUsers(call);
  const { alive, users, loading, error, setError, trashed, runningId, rowAction, load } = list;
  const [newEmail, setNewEmail] = useState("");
  const [creating, setCreating] = useState(false);
  const [toDelete, setToDelete] = useState<AdminUser | null>(null);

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

  const confirmDelete = (u: AdminUser) => {
    setToDelete(null);
    void list.remove(u);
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
              onClick={() => list.switchTo(t)}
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
            <UserRow
              key={u.id}
              user={u}
              currentEmail={currentEmail}
              trashed={trashed}
              running={runningId === u.id}
              onAction={(action) => onAction(u, action)}
            />
          ))}
      </div>
      {toDelete && <DeleteDialog user={toDelete} onCancel={() => setToDelete(null)} onConfirm={() => confirmDelete(toDelete)} />}
    </div>
  );
}
