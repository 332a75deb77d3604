// The macro dialog's decisions: the panes it starts with, the text it runs, and when it may run.
import { CONFIRM_WORD } from "../views/agent/logic";
import { type Leaf } from "./panes";
import { hostName } from "../model/host";

export type MacroTarget = { paneId: string; label: string };

/** macroTargets: a tab's panes, each named by its host's label, else address, else "sessão". */
export function macroTargets(panes: Leaf[]): MacroTarget[] {
  return panes.map((l) => ({ paneId: l.id, label: hostName(l.host) || "sessão" }));
}

/** initialChosen: the broadcast members, or every pane when there are none. */
export function initialChosen(panes: Leaf[]): string[] {
  const members = panes.filter((l) => l.broadcast).map((l) => l.id);
  return members.length ? members : panes.map((l) => l.id);
}

/** canRunMacro: a text, at least one target and, for a dangerous text, the confirmation word. */
export function canRunMacro(text: string, chosen: number, dangerous: boolean, confirm: string): boolean {
  if (!text.trim() || chosen < 1) return false;
  return !dangerous || confirm.trim().toUpperCase() === CONFIRM_WORD;
}

/** macroPayload: what each chosen pane receives: the trimmed text and one line feed. */
export function macroPayload(text: string): string {
  return text.trim() + "\n";
}

/** The chosen panes in pane order. */
export function chosenInOrder(targets: MacroTarget[], chosen: string[]): string[] {
  return targets.map((t) => t.paneId).filter((id) => chosen.includes(id));
}
