// One host's card in the hosts view: reachability, name and badges, the card's actions (or its
// selection mark while selecting), the address line and the tags.
import type { KeyboardEvent, MouseEvent } from "react";
import type { HostRecord, TagRecord } from "../../model/records";
import { TagChip } from "../parts";
import { cardAddressLine, cardTooltip, isLocalHost } from "./logic";

export type HostCardProps = {
  host: HostRecord;
  tagsById: Map<number, TagRecord>;
  selecting: boolean;
  picked: boolean;
  /** The probe's answer; undefined until the first one. */
  probed: boolean | undefined;
  favorite: boolean;
  /** A click or Enter/Space on the card (opens the host, or picks it while selecting). */
  onActivate: (e: MouseEvent | KeyboardEvent) => void;
  onToggleFavorite: () => void;
  onForwarding: () => void;
  onEdit: () => void;
  onDelete: () => void;
};

export function HostCard(p: HostCardProps) {
  const h = p.host;
  const local = isLocalHost(h);
  const stop = (fn: () => void) => (e: MouseEvent) => {
    e.stopPropagation();
    fn();
  };
  return (
    <div
      className={`card host-card${p.picked ? " selected" : ""}`}
      data-host-id={h.id}
      role="button"
      tabIndex={0}
      title={cardTooltip(h, p.selecting, p.picked)}
      onClick={p.onActivate}
      onKeyDown={(e) => {
        if (e.target === e.currentTarget && (e.key === "Enter" || e.key === " ")) {
          e.preventDefault();
          p.onActivate(e);
        }
      }}
    >
      <div className="host-name-line">
        {p.selecting && <span className="select-mark">{p.picked ? "☑" : "☐"}</span>}
        {local ? (
          <span title="Esta máquina">🖥</span>
        ) : (
          p.probed !== undefined && (
            <span
              className={`dot${p.probed ? " reachable" : ""}`}
              data-reach={p.probed ? "up" : "down"}
              title={p.probed ? "Porta do serviço alcançável" : "Sem resposta na porta — pode ser firewall/rota, não significa que está fora"}
            />
          )
        )}
        <span className="host-label">{h.label || h.address}</span>
        {local && <span className="badge-local">LOCAL</span>}
        {h.protocol === "telnet" && (
          <span className="badge-telnet" title="Telnet — sem criptografia (texto puro)">
            ⚠ telnet
          </span>
        )}
        {!p.selecting && (
          <span className="host-actions">
            <button
              className="icon-btn"
              title={p.favorite ? "Remover dos favoritos" : "Favoritar (acesso rápido no menu)"}
              onClick={stop(p.onToggleFavorite)}
            >
              {p.favorite ? "★" : "☆"}
            </button>
            <button className="icon-btn" title="Túneis (port forwarding)" onClick={stop(p.onForwarding)}>
              ⇄
            </button>
            <button className="icon-btn" title="Editar" onClick={stop(p.onEdit)}>
              ✎
            </button>
            <button className="icon-btn" title="Excluir" onClick={stop(p.onDelete)}>
              🗑
            </button>
          </span>
        )}
      </div>
      <div className="muted small">{cardAddressLine(h)}</div>
      {Array.isArray(h.tag_ids) && h.tag_ids.length > 0 && (
        <div className="chip-row">
          {h.tag_ids.map((id) => (
            <TagChip key={id} label={p.tagsById.get(id)?.label || `#${id}`} />
          ))}
        </div>
      )}
    </div>
  );
}
