import { useState } from "react";
import { useSidecarCall } from "../../PrefsProvider";
import type { SyncStatus } from "../common";
import { Field, Modal, FormFooter, EditForm } from "../parts";
import { useRecords } from "../records";
import { keyErrorText, keyRequest, type KeyForm } from "./logic";
import { useSave } from "../../hooks/useSave";

/** Generates an Ed25519 or RSA key, or imports a pasted private key. */
export function KeyDialog({ onCancel, onSaved }: { onCancel: () => void; onSaved: (sync: SyncStatus) => void }) {
  const call = useSidecarCall();
  const records = useRecords();
  const [f, setF] = useState<KeyForm>({
    mode: "generate",
    label: "",
    type: "ed25519",
    bits: "3072",
    privateKey: "",
    publicKey: "",
    passphrase: "",
  });
  const { saving, error, save } = useSave(keyErrorText);
  const set = (patch: Partial<KeyForm>) => setF((x) => ({ ...x, ...patch }));

  const submit = () =>
    save(async () => {
      const { method, params } = keyRequest(f);
      const r = await call<{ sync?: SyncStatus }>(method, params);
      await records.loadOrEmpty("keys");
      onSaved(r?.sync);
    });

  const generate = f.mode === "generate";
  return (
    <Modal title="Nova chave SSH">
      <div className="row-buttons left mode-switch">
        <button type="button" className={`btn small${generate ? " primary" : ""}`} aria-pressed={generate} onClick={() => set({ mode: "generate" })}>
          Gerar
        </button>
        <button type="button" className={`btn small${!generate ? " primary" : ""}`} aria-pressed={!generate} onClick={() => set({ mode: "import" })}>
          Importar
        </button>
      </div>
      <EditForm saving={saving} onSubmit={submit}>
        <Field label="Nome (label)">
          <input autoFocus value={f.label} onChange={(e) => set({ label: e.target.value })} />
        </Field>
        {generate ? (
          <>
            <Field label="Tipo">
              <select value={f.type} onChange={(e) => set({ type: e.target.value })}>
                <option value="ed25519">Ed25519 (recomendado)</option>
                <option value="rsa">RSA</option>
              </select>
            </Field>
            {f.type === "rsa" && (
              <Field label="Bits">
                <select value={f.bits} onChange={(e) => set({ bits: e.target.value })}>
                  <option value="3072">3072</option>
                  <option value="4096">4096</option>
                  <option value="2048">2048</option>
                </select>
              </Field>
            )}
            <div className="muted small">A chave privada fica cifrada no cofre (zero-knowledge); só a pública é exibida.</div>
          </>
        ) : (
          <>
            <Field label="Chave privada (PEM)">
              <textarea
                className="script"
                rows={6}
                placeholder="-----BEGIN OPENSSH PRIVATE KEY-----"
                value={f.privateKey}
                onChange={(e) => set({ privateKey: e.target.value })}
              />
            </Field>
            <Field label="Chave pública (opcional)">
              <input value={f.publicKey} onChange={(e) => set({ publicKey: e.target.value })} />
            </Field>
            <Field label="Senha da chave (se houver)">
              <input type="password" autoComplete="off" value={f.passphrase} onChange={(e) => set({ passphrase: e.target.value })} />
            </Field>
          </>
        )}
        <FormFooter error={error} saving={saving} submit={generate ? "Gerar" : "Importar"} onCancel={onCancel} />
      </EditForm>
    </Modal>
  );
}
