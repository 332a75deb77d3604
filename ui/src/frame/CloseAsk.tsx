// Closing the window while terminals are open: the desktop program's close request is held, and a
// card asks with the number of panes and whether the tabs come back at the next start.
import { useEffect, useState, type MutableRefObject } from "react";
import { getBridge } from "../bridge";
import { usePrefs } from "../PrefsProvider";
import { closeQuestion, leaves, type Tab } from "./panes";

/** The question to show (null when none): the panes open and the "restore tabs" setting. */
export type CloseQuestion = { panes: number; restore: boolean };

/** Holds each close request while `tabs` has tabs and answers the question to show. */
export function useCloseAsk(tabs: MutableRefObject<Tab[]>) {
  const { reload } = usePrefs();
  const [ask, setAsk] = useState<CloseQuestion | null>(null);
  useEffect(() => {
    const b = getBridge();
    if (!b.onCloseRequested) return;
    const un = b.onCloseRequested(async (ev) => {
      const ts = tabs.current;
      if (!ts.length) return;
      ev.preventDefault();
      let restore = true;
      try {
        restore = (await reload()).behavior?.restore_tabs !== false;
      } catch {
        /* counts as on */
      }
      setAsk({ panes: ts.reduce((n, t) => n + leaves(t.root).length, 0), restore });
    });
    return () => void un.then((f) => f()).catch(() => undefined);
  }, [reload, tabs]);
  return { ask, dismiss: () => setAsk(null) };
}

export function CloseDialog({ ask, onCancel }: { ask: CloseQuestion; onCancel: () => void }) {
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div className="modal">
        <h3>Fechar o Quorvane?</h3>
        <p>{closeQuestion(ask.panes, ask.restore)}</p>
        <div className="row-buttons">
          <button className="btn" onClick={onCancel}>
            Cancelar
          </button>
          <button className="btn danger" onClick={() => void getBridge().destroyWindow?.()}>
            Fechar mesmo assim
          </button>
        </div>
      </div>
    </div>
  );
}
