// An editing form's save: the flag that disables the form while it runs, and the line that shows
// why it failed. The form may be gone when the save ends (a saved dialog closes itself).
import { useState } from "react";
import { useMounted } from "./useMounted";

export type Save = {
  saving: boolean;
  error: string | null;
  setError: (text: string | null) => void;
  /** Runs one save: clears the error line, `saving` until it ends, the failure's text on the line. */
  save: (run: () => Promise<unknown>) => Promise<void>;
};

/** A form's save state; `errorText` turns a failure into the text of its error line. */
export function useSave(errorText: (e: unknown) => string): Save {
  const mounted = useMounted();
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const save = async (run: () => Promise<unknown>) => {
    setError(null);
    setSaving(true);
    try {
      await run();
    } catch (e) {
      if (mounted.current) setError(errorText(e));
    } finally {
      if (mounted.current) setSaving(false);
    }
  };
  return { saving, error, setError, save };
}
