import { describe, expect, it } from "vitest";
import { groupsTagsErrorText, renameTo, tagExists } from "./logic";

describe("groups and tags", () => {
  it.each([
    [{ message: "validation_error", data: { field: "parent_group_id", reason: "cycle" } }, "Não é possível: criaria um ciclo de grupos."],
    [{ message: "validation_error", data: { field: "label" } }, "Valor inválido."],
    [{ message: "not_found" }, "Item não encontrado (recarregado)."],
    [{ message: "in_use" }, "Em uso — não é possível remover."],
    [{ message: "tag_exists" }, "Já existe uma tag com esse nome."],
    [{ message: "boom" }, "boom"],
    [{}, "[object Object]"],
    [{ message: "" }, "erro"],
  ])("error %j", (e, t) => expect(groupsTagsErrorText(e)).toBe(t));
  const tags = [{ id: 1, label: "Prod" }, { id: 2, label: " web " }];
  it.each([
    ["prod", true], [" PROD ", true], ["web", true], ["prod2", false], ["  ", false],
  ])("tag %j exists %s", (n, want) => expect(tagExists(n, tags)).toBe(want));
  it.each([
    [" novo ", "velho", "novo"], ["velho", "velho", null], ["  ", "velho", null], [" velho ", "velho", null],
  ])("rename %j from %j", (text, stored, want) => expect(renameTo(text, stored)).toBe(want));
});
