// The hosts with their own tunnel, as cards that open a terminal.
import type { HostRecord } from "../../model/records";

export function VpnHostCards({ hosts, onOpen }: { hosts: HostRecord[]; onOpen: (h: HostRecord) => void }) {
  return (
    <div className="host-grid">
      {hosts.map((h) => (
        <div
          key={h.id}
          className="card host-card vpn-card"
          data-host={h.label}
          role="button"
          tabIndex={0}
          onClick={() => onOpen(h)}
          onKeyDown={(e) => e.key === "Enter" && onOpen(h)}
        >
          <div className="host-name-line">
            <span className="host-label">{h.label}</span>
            <span className="vpn-shield active">
              🛡✓
            </span>
          </div>
          <div className="muted small mono">{h.address}</div>
          {h.group && <div className="muted small">{h.group}</div>}
        </div>
      ))}
    </div>
  );
}
