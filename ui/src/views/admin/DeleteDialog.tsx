// The typed confirmation before an account goes to the trash.
import { useState } from "react";
import { deleteConfirmed, type AdminUser } from "./logic";

/** The typed confirmation before an account goes to the trash; a click outside cancels it. */
export function DeleteDialog({ user, onCancel, onConfirm }: { user: AdminUser; onCancel: () => void; onConfirm: () => void }) {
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
