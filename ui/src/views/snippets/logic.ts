// Rules of the snippets view: the preview line of a snippet.

/** The snippet row's preview: the script's first line, or "—" when it is empty. */
export function snippetPreview(script: string): string {
  return String(script ?? "").split(/\r?\n/)[0] || "—";
}
