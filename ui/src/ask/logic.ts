// The page's own question dialogs (a yes/no confirmation and a one-line text question) in place of the
// browser's confirm and prompt, which the desktop program's webview draws as foreign light windows with
// English buttons. One question is shown at a time; later ones wait in order.

/** A question waiting for its answer: a confirmation answers true or false, a text question the text or null. */
export type Ask =
  | { id: number; kind: "confirm"; text: string; settle(answer: boolean): void }
  | { id: number; kind: "text"; text: string; initial: string; settle(answer: string | null): void };

/** The button texts of the dialog. */
export const ASK_OK = "OK";
export const ASK_CANCEL = "Cancelar";

/** The queue of questions: the first one is shown; answering it shows the next. */
export class AskQueue {
  private items: Ask[] = [];
  private lastId = 0;
  private listeners = new Set<() => void>();

  /** The question shown now, or null. */
  current(): Ask | null {
    return this.items[0] ?? null;
  }

  /** Calls `fn` after each change of the shown question; answers the unsubscribe function. */
  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  /** Asks for a yes/no answer: true for OK (or Enter), false for Cancelar (or Escape). */
  confirm(text: string): Promise<boolean> {
    return new Promise((resolve) => this.push({ id: ++this.lastId, kind: "confirm", text, settle: resolve }));
  }

  /** Asks for one line of text pre-filled with `initial`: the typed text for OK, null for Cancelar. */
  text(text: string, initial = ""): Promise<string | null> {
    return new Promise((resolve) => this.push({ id: ++this.lastId, kind: "text", text, initial, settle: resolve }));
  }

  /** Answers the shown question `ask` (a stale or repeated answer is ignored) and shows the next one. */
  answer(ask: Ask, accepted: boolean, typed = ""): void {
    if (this.items[0] !== ask) return;
    this.items.shift();
    if (ask.kind === "confirm") ask.settle(accepted);
    else ask.settle(accepted ? typed : null);
    this.emit();
  }

  private push(ask: Ask) {
    this.items.push(ask);
    if (this.items.length === 1) this.emit();
  }

  private emit() {
    for (const fn of [...this.listeners]) fn();
  }
}
