// One account in the administration list: its e-mail with its badges, its detail line and the
// buttons for what may be done with it.
import { badges, detailLine, rowButtons, type AdminUser, type RowAction } from "./logic";

export type UserRowProps = {
  user: AdminUser;
  /** The signed-in administrator's e-mail (its own row offers less). */
  currentEmail: string;
  trashed: boolean;
  /** A change of this account runs. */
  running: boolean;
  onAction: (action: RowAction) => void;
};

export function UserRow({ user: u, currentEmail, trashed, running, onAction }: UserRowProps) {
  return (
    <div className="record-row admin-user" data-user={u.email}>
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
      {rowButtons(u, currentEmail, trashed, running).map((b) => (
        <button
          key={b.action}
          className={`btn small${b.action === "delete" ? " danger" : ""}`}
          disabled={b.disabled}
          title={b.title}
          onClick={() => onAction(b.action)}
        >
          {b.text}
        </button>
      ))}
    </div>
  );
}
