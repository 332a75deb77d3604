// The one dialog card of a pane's overlays: an optional title, the body and a row of buttons; a
// dialog with `onSubmit` is a form whose submit button sends it.
import type { FormEvent, KeyboardEvent, ReactNode } from "react";

export type DialogButton = {
  label: ReactNode;
  /** Omitted on the submit button of a form. */
  onClick?: () => void;
  kind?: "primary" | "danger";
  submit?: boolean;
  autoFocus?: boolean;
};

export type PaneDialogProps = {
  title?: string;
  danger?: boolean;
  buttons?: DialogButton[];
  onSubmit?: () => void;
  onKeyDown?: (e: KeyboardEvent) => void;
  children?: ReactNode;
};

export function PaneDialog({ title, danger, buttons = [], onSubmit, onKeyDown, children }: PaneDialogProps) {
  const body = (
    <>
      {title !== undefined && <h3 className={danger ? "danger-title" : undefined}>{title}</h3>}
      {children}
      {buttons.length > 0 && (
        <div className="row-buttons">
          {buttons.map((b, i) => (
            <button
              key={i}
              type={b.submit ? "submit" : "button"}
              className={`btn${b.kind ? ` ${b.kind}` : ""}`}
              autoFocus={b.autoFocus}
              onClick={b.onClick}
            >
              {b.label}
            </button>
          ))}
        </div>
      )}
    </>
  );
  if (onSubmit)
    return (
      <form
        className="dialog"
        onKeyDown={onKeyDown}
        onSubmit={(e: FormEvent) => {
          e.preventDefault();
          onSubmit();
        }}
      >
        {body}
      </form>
    );
  return (
    <div className="dialog" onKeyDown={onKeyDown}>
      {body}
    </div>
  );
}
