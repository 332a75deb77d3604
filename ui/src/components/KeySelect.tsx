// The choice of an SSH key for an identity: none (a password), a saved key, or a new key generated
// on save. The identity editor and the host editor's inline identity both offer it.
import type { KeyRecord } from "../model/records";

export function KeySelect({ keys, value, onChange, id }: { keys: KeyRecord[]; value: string; onChange: (v: string) => void; id?: string }) {
  return (
    <select id={id} value={value} onChange={(e) => onChange(e.target.value)}>
      <option value="">— Nenhuma (senha) —</option>
      {keys.map((k) => (
        <option key={k.id} value={String(k.id)}>
          {`${k.label} (${k.type})`}
        </option>
      ))}
      <option value="gen:ed25519">⚙ Gerar Ed25519</option>
      <option value="gen:rsa">⚙ Gerar RSA 3072</option>
    </select>
  );
}
