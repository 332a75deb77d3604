// The host editor: name, address, notes, protocol and port, group and tags, identity, startup
// snippet, and for SSH the bastion and the tunnel.
import { useState } from "react";
import { useSave } from "../../hooks/useSave";
import { hostName, type Host } from "../../model/host";
import type { HostRecord } from "../../model/records";
import { useSidecarCall } from "../../PrefsProvider";
import type { SyncStatus } from "../common";
import { EditForm, Field, FormFooter, Modal } from "../parts";
import { useRecords } from "../records";
import { GroupTagFields } from "./GroupTagFields";
import { HostPicker } from "./HostPicker";
import { IdentityFields } from "./IdentityFields";
import { JumpHostField } from "./JumpHostField";
import { NOTES_MAX, defaultPort, editorErrorText, hostPayload, portAfterProtocol, type EditorForm } from "./logic";
import { useEditorLists } from "./useEditorLists";
import { WireGuardField, useWgDefault } from "./WireGuardField";

function initialForm(h: HostRecord | null): EditorForm {
  const protocol = h?.protocol || "ssh";
  return {
    label: h?.label ?? "",
    address: h?.address ?? "",
    notes: h?.notes ?? "",
    protocol,
    port: String(h?.port ?? defaultPort(protocol)),
    groupId: h?.group_id != null ? String(h.group_id) : "",
    tagIds: Array.isArray(h?.tag_ids) ? [...h.tag_ids] : [],
    identity: h?.identity_id != null ? String(h.identity_id) : "",
    inlineUser: "",
    inlineKey: "",
    snippetId: h?.startup_snippet_id != null ? String(h.startup_snippet_id) : "",
    jump: null,
    wgText: "",
    wgRemove: false,
  };
}

/** Creates or changes one host with its identity, group, tags, snippet, jump host and tunnel. */
export function HostEditor({
  host,
  onCancel,
  onSaved,
}: {
  host: HostRecord | null;
  onCancel: () => void;
  onSaved: (sync: SyncStatus) => void;
}) {
  const call = useSidecarCall();
  const records = useRecords();
  const [f, setF] = useState<EditorForm>(() => initialForm(host));
  const { lists, setLists } = useEditorLists();
  const tunnel = useWgDefault(host);
  const [jumpLabel, setJumpLabel] = useState<string | null>(host?.jump_host_id != null ? host.jump_host_label ?? "" : null);
  const [picking, setPicking] = useState(false);
  const { saving, error, setError, save } = useSave(editorErrorText);

  const set = (patch: Partial<EditorForm>) => setF((x) => ({ ...x, ...patch }));
  const ssh = f.protocol === "ssh";
  const saved = host !== null;

  const submit = () =>
    save(async () => {
      const payload = hostPayload(f, saved);
      const r = await call<HostRecord & { sync?: SyncStatus }>(
        saved ? "vault.update_host" : "vault.create_host",
        saved ? { id: host.id, ...payload } : payload,
      );
      records.upsert("host_set", r);
      onSaved(r?.sync);
    });

  return (
    <Modal title={saved ? "Editar host" : "Novo host"} className="host-editor">
      <EditForm saving={saving} onSubmit={submit}>
        <Field label="Nome">
          <input autoFocus value={f.label} onChange={(e) => set({ label: e.target.value })} />
        </Field>
        <Field label="Endereço">
          <input placeholder="host ou IP" value={f.address} onChange={(e) => set({ address: e.target.value })} />
        </Field>
        <Field label="Descrição " hint="(opcional — aparece ao passar o mouse no host)">
          <textarea
            rows={2}
            maxLength={NOTES_MAX}
            placeholder="ex.: VM de produção do cliente X — cuidado com o disco"
            value={f.notes}
            onChange={(e) => set({ notes: e.target.value })}
          />
        </Field>
        <Field label="Protocolo">
          <select
            value={f.protocol}
            onChange={(e) => set({ protocol: e.target.value, port: portAfterProtocol(f.port, f.protocol, e.target.value) })}
          >
            <option value="ssh">SSH (cifrado)</option>
            <option value="telnet">Telnet (texto puro — inseguro)</option>
          </select>
        </Field>
        {f.protocol === "telnet" && (
          <div className="field-warning">
            ⚠ Telnet não tem criptografia: credenciais e toda a sessão trafegam em claro na rede. Use apenas em redes
            confiáveis. Você confirmará o aviso antes de cada conexão.
          </div>
        )}
        <Field label="Porta">
          <input type="number" min={1} max={65535} value={f.port} onChange={(e) => set({ port: e.target.value })} />
        </Field>
        <GroupTagFields f={f} update={setF} lists={lists} setLists={setLists} onError={setError} />
        <IdentityFields f={f} set={set} identities={lists.identities} keys={lists.keys} />
        <Field label="Snippet de inicialização">
          <select value={f.snippetId} onChange={(e) => set({ snippetId: e.target.value })}>
            <option value="">— Nenhum —</option>
            {lists.snippets.map((s) => (
              <option key={s.id} value={String(s.id)}>
                {s.label}
              </option>
            ))}
          </select>
        </Field>
        {ssh && (
          <JumpHostField
            label={jumpLabel}
            onClear={() => {
              setJumpLabel(null);
              set({ jump: { id: null } });
            }}
            onChoose={() => setPicking(true)}
          />
        )}
        {ssh && <WireGuardField host={host} f={f} set={set} tunnel={tunnel} />}
        <FormFooter error={error} saving={saving} submit={saved ? "Salvar" : "Criar"} onCancel={onCancel} />
      </EditForm>
      {picking && (
        <HostPicker
          call={call}
          title="Jump host — escolher bastião"
          excludeId={host?.id}
          onPick={(h: Host) => {
            setPicking(false);
            setJumpLabel(hostName(h));
            set({ jump: { id: h.id } });
          }}
          onCancel={() => setPicking(false)}
        />
      )}
    </Modal>
  );
}
