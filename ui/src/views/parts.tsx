// Small building blocks the management views share: the modal card, an editing form, a labelled
// field, a form's footer and a tag chip.
import { cloneElement, isValidElement, useId, type ReactElement, type ReactNode } from "react";
import { usePrefs } from "../PrefsProvider";
import { tagChipColors } from "../prefs";

/** A modal card over the window; a click on the backdrop does nothing (forms keep their input). */
export function Modal({ title, className, children }: { title: string; className?: string; children: ReactNode }) {
  return (
    <div className="modal-backdrop">
      <div className={`modal view-modal${className ? ` ${className}` : ""}`} role="dialog" aria-label={title}>
        <h3>{title}</h3>
        {children}
      </div>
    </div>
  );
}

/** An editing form: submitting runs `onSubmit` (the page never reloads) and every control inside is
 * disabled while it saves. */
export function EditForm(p: { saving: boolean; onSubmit: () => unknown; className?: string; children: ReactNode }) {
  return (
    <form
      className={p.className}
      onSubmit={(e) => {
        e.preventDefault();
        void p.onSubmit();
      }}
    >
      <fieldset disabled={p.saving}>{p.children}</fieldset>
    </form>
  );
}

/** A field with its label above it; the label names the control by its id. */
export function Field({
  label,
  hint,
  aside,
  children,
}: {
  label: string;
  hint?: string;
  /** Controls shown beside the field's own (a "Gerar" button, say). */
  aside?: ReactNode;
  children: ReactElement<{ id?: string }>;
}) {
  const id = useId();
  const control = isValidElement(children) ? cloneElement(children, { id }) : children;
  return (
    <div className="field">
      <label className="field-label" htmlFor={id}>
        {label}
        {hint && <span className="muted small">{hint}</span>}
      </label>
      {aside ? (
        <div className="quick-add">
          {control}
          {aside}
        </div>
      ) : (
        control
      )}
    </div>
  );
}

/** A tag chip: coloured after its name while the tag colours are on and `plain` is not set. */
export function TagChip(p: { label: string; active?: boolean; plain?: boolean; onClick?: () => void; title?: string }) {
  const { prefs } = usePrefs();
  const colored = prefs.appearance.tag_colors && !p.active && !p.plain;
  const style = colored ? tagChipColors(p.label, prefs.appearance.theme === "quorvane-light") : undefined;
  const cls = `chip${p.active ? " active" : ""}`;
  if (!p.onClick)
    return (
      <span className={cls} style={style} title={p.title}>
        {p.label}
      </span>
    );
  return (
    <button type="button" className={`${cls} chip-button`} style={style} title={p.title} aria-pressed={!!p.active} onClick={p.onClick}>
      {p.label}
    </button>
  );
}

/** The foot of an editing form: its error line, "Cancelar" and the submit button ("Salvando…" while
 * saving), kept in sight at the bottom of a modal that scrolls. */
export function FormFooter(p: { error: string | null; saving: boolean; submit: string; onCancel: () => void }) {
  return (
    <div className="form-footer">
      {p.error && <div className="error-line">{p.error}</div>}
      <div className="row-buttons">
        <button type="button" className="btn" onClick={p.onCancel}>
          Cancelar
        </button>
        <button type="submit" className="btn primary">
          {p.saving ? "Salvando…" : p.submit}
        </button>
      </div>
    </div>
  );
}
