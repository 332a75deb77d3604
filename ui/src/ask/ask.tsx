// The page's confirmation and text questions, drawn in the page's own style. The dialog's host is
// mounted on the first question, in a root of its own, so every screen (and a component tested alone)
// can ask without mounting anything.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { createRoot } from "react-dom/client";
import { ASK_CANCEL, ASK_OK, AskQueue, type Ask } from "./logic";

const queue = new AskQueue();
let mounted = false;

function mountHost() {
  if (mounted) return;
  mounted = true;
  const el = document.createElement("div");
  el.className = "ask-host";
  document.body.appendChild(el);
  createRoot(el).render(<AskHost />);
}

/** Asks a yes/no question in the page: true for "OK" or Enter, false for "Cancelar" or Escape. */
export function askConfirm(text: string): Promise<boolean> {
  mountHost();
  return queue.confirm(text);
}

/** Asks for one line of text pre-filled with `initial`: the text for "OK" or Enter, null for "Cancelar" or Escape. */
export function askText(text: string, initial = ""): Promise<string | null> {
  mountHost();
  return queue.text(text, initial);
}

function AskHost() {
  const ask = useSyncExternalStore(
    (fn) => queue.subscribe(fn),
    () => queue.current(),
  );
  // A new key per question: a fresh field and focus for each.
  return ask && <AskDialog key={ask.id} ask={ask} />;
}

function AskDialog({ ask }: { ask: Ask }) {
  const [typed, setTyped] = useState(ask.kind === "text" ? ask.initial : "");
  const field = useRef<HTMLInputElement | null>(null);
  const ok = useRef<HTMLButtonElement | null>(null);
  const answer = (accepted: boolean) => queue.answer(ask, accepted, typed);

  useEffect(() => {
    // The page behind keeps its state; the question takes the keyboard while it is shown.
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (field.current) {
      field.current.focus();
      field.current.select();
    } else ok.current?.focus();
    return () => before?.focus?.();
  }, []);

  return (
    <div className="modal-backdrop ask-backdrop">
      <div
        className="modal ask-dialog"
        role="dialog"
        aria-modal="true"
        aria-label={ask.text}
        onKeyDown={(e) => {
          if (e.key !== "Escape") return;
          e.preventDefault();
          e.stopPropagation();
          answer(false);
        }}
      >
        <form
          onSubmit={(e) => {
            e.preventDefault();
            answer(true);
          }}
        >
          <p className="ask-text">{ask.text}</p>
          {ask.kind === "text" && (
            <input
              ref={field}
              className="ask-field"
              aria-label={ask.text}
              spellCheck={false}
              value={typed}
              onChange={(e) => setTyped(e.target.value)}
            />
          )}
          <div className="row-buttons ask-buttons">
            <button type="button" className="btn" onClick={() => answer(false)}>
              {ASK_CANCEL}
            </button>
            <button ref={ok} type="submit" className="btn primary">
              {ASK_OK}
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}
