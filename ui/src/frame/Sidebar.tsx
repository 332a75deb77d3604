// The sidebar: the management views, the quick-access lists, the version line, administration
// and settings.
import { APP_VERSION } from "../version";
import { MANAGEMENT_VIEWS } from "../views/index";
import { hostName, type Host } from "../model/host";
import type { QuickAccessApi } from "./useQuickAccess";

export type SidebarProps = {
  view: string;
  /** The management tab is selected: only then is the current view's item marked. */
  managementSelected: boolean;
  isAdmin: boolean;
  quick: QuickAccessApi;
  onView(view: string): void;
  onOpenHost(h: Host): void;
};

export function Sidebar({ view, managementSelected, isAdmin, quick, onView, onOpenHost }: SidebarProps) {
  const item = (id: string, icon: string, name: string) => (
    <div key={id} className={`item${managementSelected && view === id ? " active" : ""}`} onClick={() => onView(id)}>
      <span>{icon}</span>
      <span>{name}</span>
    </div>
  );

  const entry = (h: Host, recent: boolean) => {
    const fav = quick.isFavorite(h.id);
    return (
      <div
        key={`${recent ? "r" : "f"}${h.id}`}
        className="item qa-entry"
        title={`${h.username ? `${h.username}@` : ""}${h.address || h.label || ""}`}
        onClick={() => onOpenHost(h)}
      >
        <span className="dot" />
        <span className="qa-name">{hostName(h)}</span>
        {typeof h.group === "string" && h.group && <span className="muted small qa-group-name">{h.group}</span>}
        <span className="qa-actions">
          <button
            className="link"
            title={fav ? "Remover dos favoritos" : "Favoritar"}
            onClick={(e) => {
              e.stopPropagation();
              quick.toggleFavorite(h);
            }}
          >
            {fav ? "★" : "☆"}
          </button>
          {recent && (
            <button
              className="link"
              title="Remover dos recentes"
              onClick={(e) => {
                e.stopPropagation();
                quick.dismissRecent(h.id);
              }}
            >
              ×
            </button>
          )}
        </span>
      </div>
    );
  };

  return (
    <div className="sidebar">
      {MANAGEMENT_VIEWS.filter((v) => !v.footer).map((v) => item(v.id, v.icon, v.title))}
      {quick.favorites.length > 0 && (
        <div className="qa-group">
          <div className="muted small">★ Favoritos</div>
          {quick.favorites.map((h) => entry(h, false))}
        </div>
      )}
      {quick.recents.length > 0 && (
        <div className="qa-group">
          <div className="muted small">↻ Recentes</div>
          {quick.recents.map((h) => entry(h, true))}
        </div>
      )}
      <div className="muted small version-line">v{APP_VERSION}</div>
      <hr />
      {MANAGEMENT_VIEWS.filter((v) => v.footer && (isAdmin || !v.adminOnly)).map((v) => item(v.id, v.icon, v.title))}
    </div>
  );
}
