// The "Orquestrador" results: one card per host with its state and duration, whose output (when
// there is any) opens and closes with a click on its head.
import { cardStyle, durationText, hasOutput, statusText, type ExecRow } from "./logic";

export function ResultCards({ rows, open, onToggle }: { rows: ExecRow[]; open: Set<string>; onToggle: (key: string) => void }) {
  return (
    <div className="exec-results">
      {rows.map((r, i) => {
        const key = `${r.host_id}:${i}`;
        const output = hasOutput(r);
        const isOpen = output && open.has(key);
        return (
          <div key={key} className={`exec-card exec-${cardStyle(r)}`} data-host-id={String(r.host_id)}>
            <div className="exec-card-head" onClick={() => output && onToggle(key)}>
              <strong>{r.label}</strong> <span className="exec-status">{statusText(r) + durationText(r)}</span>
              {output && <span className="exec-arrow">{isOpen ? "▾" : "▸"}</span>}
            </div>
            {isOpen && (
              <div className="exec-output">
                {r.stdout && <pre className="exec-stdout">{r.stdout}</pre>}
                {r.stderr && <pre className="exec-stderr">{r.stderr}</pre>}
              </div>
            )}
          </div>
        );
      })}
    </div>
  );
}
