// The host editor's identity: a saved one (hidden identities only when already chosen), none, or a
// new one typed in place with its user and key.
import type { IdentityRecord, KeyRecord } from "../../model/records";
import { KeySelect } from "../../components/KeySelect";
import { Field } from "../parts";
import { INLINE, identityChoiceName, identityChoices, type EditorForm } from "./logic";

export type IdentityFieldsProps = {
  f: EditorForm;
  set: (patch: Partial<EditorForm>) => void;
  identities: IdentityRecord[];
  keys: KeyRecord[];
};

export function IdentityFields({ f, set, identities, keys }: IdentityFieldsProps) {
  const selected = f.identity && f.identity !== INLINE ? Number(f.identity) : null;
  return (
    <>
      <Field label="Identidade">
        <select value={f.identity} onChange={(e) => set({ identity: e.target.value })}>
          <option value="">— Nenhuma —</option>
          {identityChoices(identities, selected).map((i) => (
            <option key={i.id} value={String(i.id)}>
              {identityChoiceName(i)}
            </option>
          ))}
          <option value={INLINE}>+ Nova (inline)</option>
        </select>
      </Field>
      {f.identity === INLINE && (
        <>
          <Field label="Usuário">
            <input value={f.inlineUser} onChange={(e) => set({ inlineUser: e.target.value })} />
          </Field>
          <Field label="Chave SSH">
            <KeySelect keys={keys} value={f.inlineKey} onChange={(v) => set({ inlineKey: v })} />
          </Field>
        </>
      )}
    </>
  );
}
