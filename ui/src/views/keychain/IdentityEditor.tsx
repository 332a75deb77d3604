import { useEffect, useState } from "react";
import { useSidecarCall } from "../../PrefsProvider";
import type { SyncStatus } from "../common";
import { Field, Modal, FormFooter, EditForm } from "../parts";
import { useRecords } from "../records";
import { KeySelect } from "../../components/KeySelect";
import { identityErrorText, identityPayload, type IdentityForm } from "./logic";
import { askConfirm } from "../../ask/ask";
import type { IdentityRecord, KeyRecord } from "../../model/records";
import { useSave } from "../../hooks/useSave";

/** Creates or changes one identity: user, name, key, visibility and saved password. */
export function IdentityEditor({
  identity,
  onCancel,
  onSaved,
}: {
  identity: IdentityRecord | null;
  onCancel: () => void;
  onSaved: (sync: SyncStatus) => void;
}) {
  const call = useSidecarCall();
  const records = useRecords();
  const saved = identity !== null;
  const [keys, setKeys] = useState<KeyRecord[]>(() => records.get("keys"));
  const [f, setF] = useState<IdentityForm>({
    username: identity?.username ?? "",
    label: identity?.label ?? "",
    key: identity?.ssh_key_id != null ? String(identity.ssh_key_id) : "",
    visible: identity ? identity.is_visible !== false : true,
    password: "",
    removePassword: false,
  });
  const { saving, error, save } = useSave(identityErrorText);
  const set = (patch: Partial<IdentityForm>) => setF((x) => ({ ...x, ...patch }));

  useEffect(() => {
    records.load("keys").then(setKeys, () => undefined);
  }, [records]);

  const generate = () =>
    call<{ password?: string }>("vault.generate_password", {}).then(
      (r) => typeof r?.password === "string" && set({ password: r.password, removePassword: false }),
      () => undefined,
    );
  const reveal = () =>
    identity &&
    call<{ password?: string }>("vault.reveal_identity_password", { id: identity.id }).then(
      (r) => typeof r?.password === "string" && set({ password: r.password, removePassword: false }),
      () => undefined,
    );
  const removePassword = async () => {
    if (await askConfirm("Remover a senha salva desta identidade?")) set({ password: "", removePassword: true });
  };

  const submit = () =>
    save(async () => {
      const payload = identityPayload(f, saved);
      const r = await call<IdentityRecord & { sync?: SyncStatus }>(
        saved ? "vault.update_identity" : "vault.create_identity",
        saved ? { id: identity.id, ...payload } : payload,
      );
      records.upsert("identity_set", r);
      onSaved(r?.sync);
    });

  const hasPassword = saved && identity.has_password;
  return (
    <Modal title={saved ? "Editar identidade" : "Nova identidade"}>
      <EditForm saving={saving} onSubmit={submit}>
        <Field label="Usuário">
          <input autoFocus value={f.username} onChange={(e) => set({ username: e.target.value })} />
        </Field>
        <Field label="Nome (label)">
          <input placeholder="(padrão: o usuário)" value={f.label} onChange={(e) => set({ label: e.target.value })} />
        </Field>
        <Field label="Chave SSH">
          <KeySelect keys={keys} value={f.key} onChange={(v) => set({ key: v })} />
        </Field>
        <label className="check">
          <input type="checkbox" checked={f.visible} onChange={(e) => set({ visible: e.target.checked })} />
          Visível
        </label>
        <Field
          label="Senha (cofre)"
          aside={
            <button type="button" className="btn small" onClick={() => void generate()}>
              Gerar
            </button>
          }
        >
          <input
            type="password"
            autoComplete="new-password"
            placeholder={f.removePassword ? "(será removida ao salvar)" : hasPassword ? "(em branco mantém a atual)" : "(opcional)"}
            value={f.password}
            onChange={(e) => set({ password: e.target.value, removePassword: false })}
          />
        </Field>
        {hasPassword && (
          <div className="row-buttons left">
            <button type="button" className="btn small" onClick={() => void reveal()}>
              Revelar
            </button>
            <button type="button" className="btn small" onClick={removePassword}>
              Remover senha salva
            </button>
          </div>
        )}
        <FormFooter error={error} saving={saving} submit={saved ? "Salvar" : "Criar"} onCancel={onCancel} />
      </EditForm>
    </Modal>
  );
}
