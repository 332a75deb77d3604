import { useEffect, useState } from "react";
import type { Call } from "../../useAuth";
import { hostName, type Host } from "../../model/host";

export type HostPickerProps = {
  call: Call;
  /** The card's title ("Dividir — escolher host" when none is given). */
  title?: string;
  sameHost?: Host | null;
  /** A host left out of the choices (the one being edited). */
  excludeId?: number;
  onPick: (h: Host) => void;
  onCancel: () => void;
};

/** Chooses a saved host: for the split's second pane, or for a view (with its own title). */
export function HostPicker({ call, title = "Dividir — escolher host", sameHost, excludeId, onPick, onCancel }: HostPickerProps) {
  const [hosts, setHosts] = useState<Host[]>([]);
  const [filter, setFilter] = useState("");
  useEffect(() => {
    let alive = true;
    call<Host[]>("vault.list", { set_name: "host_set" })
      .then((r) => alive && setHosts(Array.isArray(r) ? r : []))
      .catch(() => undefined);
    return () => {
      alive = false;
    };
  }, [call]);
  const f = filter.trim().toLowerCase();
  const shown = hosts.filter(
    (h) =>
      h.id !== excludeId &&
      (!f || String(h.label ?? "").toLowerCase().includes(f) || String(h.address ?? "").toLowerCase().includes(f)),
  );
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div className="modal host-picker">
        <h3>{title}</h3>
        {sameHost && (
          <button className="btn" onClick={() => onPick(sameHost)}>
            {`Mesmo host (${hostName(sameHost)})`}
          </button>
        )}
        <input placeholder="Filtrar hosts…" value={filter} autoFocus onChange={(e) => setFilter(e.target.value)} />
        <div className="host-grid">
          {shown.length === 0 && <div className="muted">Nenhum host.</div>}
          {shown.map((h) => (
            <div key={h.id} className="card" title="Escolher este host" onClick={() => onPick(h)}>
              <div>{hostName(h)}</div>
              <div className="muted small">{`${h.username ? `${h.username}@` : ""}${h.address ?? ""}`}</div>
            </div>
          ))}
        </div>
        <div className="row-buttons">
          <button className="btn" onClick={onCancel}>
            Cancelar
          </button>
        </div>
      </div>
    </div>
  );
}
