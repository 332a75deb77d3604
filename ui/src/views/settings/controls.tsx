// The settings view's building blocks: a card, a labelled row, a switch and the fields that save
// when they are left.
import { useEffect, useId, useState, type KeyboardEvent, type ReactElement, type ReactNode } from "react";
import { readWholeNumber } from "./logic";

export function Card({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="card settings-card" aria-label={title}>
      <h3>{title}</h3>
      {children}
    </section>
  );
}

/** One setting: its label (with an optional description and tooltip) and its control on the right. */
export function Row(p: { label: string; desc?: ReactNode; tip?: string; control: (id: string) => ReactElement | null }) {
  const id = useId();
  return (
    <div className="settings-row" title={p.tip}>
      <div className="settings-row-text">
        <label htmlFor={id}>{p.label}</label>
        {p.desc && <div className="muted small">{p.desc}</div>}
      </div>
      <div className="settings-row-control">{p.control(id)}</div>
    </div>
  );
}

/** A switch; its tooltip is its row's (a disabled control gets no pointer events). */
export function Switch(p: { id: string; on: boolean; disabled?: boolean; onChange: (on: boolean) => void }) {
  return (
    <input
      id={p.id}
      type="checkbox"
      role="switch"
      className="switch"
      checked={p.on}
      disabled={p.disabled}
      onChange={(e) => p.onChange(e.target.checked)}
    />
  );
}

const leaveOnEnter = (e: KeyboardEvent<HTMLInputElement>) => {
  if (e.key === "Enter") e.currentTarget.blur();
};

/** The text copy of a stored value: follows the stored value whenever it changes. */
function useDraft(stored: string): [string, (t: string) => void] {
  const [text, setText] = useState(stored);
  useEffect(() => setText(stored), [stored]);
  return [text, setText];
}

/** Saves a value and answers what the backend kept (none when the save failed). */
export type Saver<T> = (v: T) => Promise<T | undefined>;

/** A text field that saves when it is left (Enter leaves it), then shows what was kept. */
export function TextField(p: { id: string; stored: string; onSave: Saver<string> }) {
  const [text, setText] = useDraft(p.stored);
  return (
    <input
      id={p.id}
      type="text"
      value={text}
      onChange={(e) => setText(e.target.value)}
      onKeyDown={leaveOnEnter}
      onBlur={() => void p.onSave(text).then((kept) => kept !== undefined && setText(kept))}
    />
  );
}

/**
 * A number field that saves the whole number its text begins with when it is left, then shows what
 * the backend kept (it clamps); a text that does not begin with digits sends nothing.
 */
export function NumberField(p: { id: string; stored: number; min: number; max: number; onSave: Saver<number> }) {
  const [text, setText] = useDraft(String(p.stored));
  return (
    <input
      id={p.id}
      type="number"
      className="settings-number"
      min={p.min}
      max={p.max}
      value={text}
      onChange={(e) => setText(e.target.value)}
      onKeyDown={leaveOnEnter}
      onBlur={() => {
        const n = readWholeNumber(text);
        if (n !== null) void p.onSave(n).then((kept) => kept !== undefined && setText(String(kept)));
      }}
    />
  );
}

export function Select(p: { id: string; value: string; options: [string, string][]; onChange: (v: string) => void }) {
  return (
    <select id={p.id} value={p.value} onChange={(e) => p.onChange(e.target.value)}>
      {p.options.map(([v, label]) => (
        <option key={v} value={v}>
          {label}
        </option>
      ))}
    </select>
  );
}
