// A host as the frame, the terminal panes and the views pass it around: a saved host's record, or
// the local terminal. The one place these types live, so that no folder borrows them from another.

/** A host a terminal can open: the vault's record (more members than named here) or the local one. */
export type Host = {
  id: number;
  label?: string | null;
  address?: string | null;
  username?: string | null;
  protocol?: string | null;
  local?: boolean;
  [key: string]: unknown;
};

/** How a pane splits in two: "row" puts the new pane beside the old one, "col" below it. */
export type Dir = "row" | "col";

/** The name shown for a host: its label, else its address. */
export function hostName(h: Host | null | undefined): string {
  return (h?.label || h?.address || "") as string;
}
