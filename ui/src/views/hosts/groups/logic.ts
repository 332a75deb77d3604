// Rules of the groups-and-tags dialog: its error texts, the page's duplicate-tag check and renames.
import { errorData, errorMessage } from "../../common";
import type { TagRecord } from "../../../model/records";

export function groupsTagsErrorText(e: unknown): string {
  const m = errorMessage(e);
  if (m === "validation_error") return errorData(e).reason === "cycle" ? "Não é possível: criaria um ciclo de grupos." : "Valor inválido.";
  if (m === "not_found") return "Item não encontrado (recarregado).";
  if (m === "in_use") return "Em uso — não é possível remover.";
  if (m === "tag_exists") return "Já existe uma tag com esse nome.";
  return m || "erro";
}

/** Whether a new tag's name clashes with a stored tag (trimmed, letter case ignored). */
export function tagExists(name: string, tags: TagRecord[]): boolean {
  const n = name.trim().toLowerCase();
  return !!n && tags.some((t) => String(t.label ?? "").trim().toLowerCase() === n);
}

/** The rename to send when a name field is left: the trimmed name, or null when nothing changes. */
export function renameTo(text: string, stored: string): string | null {
  const t = text.trim();
  return t && t !== stored ? t : null;
}
