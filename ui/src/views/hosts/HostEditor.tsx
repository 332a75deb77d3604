import { useEffect, useState, type KeyboardEvent } from "react";
import { HostPicker } from "./HostPicker";
import { hostName, type Host } from "../../model/host";
import { useSidecarCall } from "../../PrefsProvider";
import type { SyncStatus } from "../common";
import { Field, Modal, TagChip, FormFooter, EditForm } from "../parts";
import {
  useRecords,
} from "../records";
import {
  INLINE,
  NOTES_MAX,
  defaultPort,
  editorErrorText,
  hostPayload,
  identityChoiceName,
  identityChoices,
  portAfterProtocol,
  toggledExclusion,
  type EditorForm,
} from "./logic";
import { askConfirm } from "../../ask/ask";
import type { GroupRecord, HostRecord, IdentityRecord, KeyRecord, SnippetRecord, TagRecord } from "../../model/records";
import { useMounted } from "../../hooks/useMounted";
import { useSave } from "../../hooks/useSave";

type Lists = {
  identities: IdentityRecord[];
  keys: KeyRecord[];
  groups: GroupRecord[];
  tags: TagRecord[];
  snippets: SnippetRecord[];
};
type WgDefault = { enabled: boolean; present: boolean; exclude: unknown[] };
type SettingsReply = {
  prefs?: { connection?: { wg_default_enabled?: unknown; wg_default_exclude?: unknown } };
  wg_default_present?: unknown;
};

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

/** Enter in a quick-add field runs its action instead of submitting the form. */
const onEnter = (fn: () => void) => (e: KeyboardEvent) => {
  if (e.key === "Enter") {
    e.preventDefault();
    fn();
  }
};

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
  const [lists, setLists] = useState<Lists>(() => ({
    identities: records.get("identity_set"),
    keys: records.get("keys"),
    groups: records.get("group_set"),
    tags: records.get("tag_set"),
    snippets: records.get("snippet_set"),
  }));
  const [wg, setWg] = useState<WgDefault>({ enabled: false, present: false, exclude: [] });
  const [jumpLabel, setJumpLabel] = useState<string | null>(host?.jump_host_id != null ? host.jump_host_label ?? "" : null);
  const [picking, setPicking] = useState(false);
  const [newGroup, setNewGroup] = useState("");
  const [newTag, setNewTag] = useState("");
  const { saving, error, setError, save } = useSave(editorErrorText);
  const alive = useMounted();

  useEffect(() => {
    (async () => {
      const [identities, keys, groups, tags, snippets] = await Promise.all([
        records.loadOrEmpty("identity_set"),
        records.loadOrEmpty("keys"),
        records.loadOrEmpty("group_set"),
        records.loadOrEmpty("tag_set"),
        records.loadOrEmpty("snippet_set"),
        records.loadOrEmpty("host_set"),
      ]);
      if (alive.current) setLists({ identities, keys, groups, tags, snippets });
    })();
    call<SettingsReply>("settings.get", {})
      .then((r) => {
        if (!alive.current) return;
        const c = r?.prefs?.connection;
        setWg({
          enabled: c?.wg_default_enabled === true,
          present: r?.wg_default_present === true,
          exclude: Array.isArray(c?.wg_default_exclude) ? c.wg_default_exclude : [],
        });
      })
      .catch(() => undefined);
  }, [call, records]);

  const set = (patch: Partial<EditorForm>) => setF((x) => ({ ...x, ...patch }));
  const ssh = f.protocol === "ssh";
  const saved = host !== null;

  const addGroup = async () => {
    const label = newGroup.trim();
    if (!label) return;
    try {
      const g = await call<GroupRecord>("vault.create_group", { label });
      records.upsert("group_set", g);
      setLists((l) => ({ ...l, groups: [...l.groups, g] }));
      set({ groupId: String(g.id) });
      setNewGroup("");
    } catch (e) {
      setError(editorErrorText(e));
    }
  };

  const addTag = async () => {
    const label = newTag.trim();
    if (!label) return;
    try {
      const t = await call<TagRecord>("vault.create_tag", { label });
      records.upsert("tag_set", t);
      setLists((l) => ({ ...l, tags: [...l.tags, t] }));
      setF((x) => ({ ...x, tagIds: [...x.tagIds, t.id] }));
      setNewTag("");
    } catch (e) {
      setError(editorErrorText(e));
    }
  };

  const toggleTag = (id: number) =>
    setF((x) => ({ ...x, tagIds: x.tagIds.includes(id) ? x.tagIds.filter((t) => t !== id) : [...x.tagIds, id] }));

  const reveal = async () => {
    if (!host) return;
    try {
      const r = await call<{ wg_config?: string }>("vault.reveal_wg_config", { id: host.id });
      set({ wgText: r?.wg_config ?? "", wgRemove: false });
    } catch {
      /* nothing to show */
    }
  };

  const removeWg = async () => {
    if (await askConfirm("Remover a configuração WireGuard deste host?")) set({ wgText: "", wgRemove: true });
  };

  const useDefaultTunnel = async (use: boolean) => {
    if (!host) return;
    const before = wg.exclude;
    const next = toggledExclusion(before, host.id, use);
    setWg((w) => ({ ...w, exclude: next }));
    try {
      await call("settings.set", { prefs: { connection: { wg_default_exclude: next } } });
    } catch {
      if (alive.current) setWg((w) => ({ ...w, exclude: before }));
    }
  };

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

  const selectedIdentity = f.identity && f.identity !== INLINE ? Number(f.identity) : null;
  const wgPlaceholder = f.wgRemove
    ? "(será removida ao salvar)"
    : saved && host.has_wg_config
      ? "WireGuard configurado — cole para substituir; em branco mantém o atual"
      : "(opcional) cole o config wg-quick: seções [Interface] e [Peer]";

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
        <Field label="Grupo">
          <select value={f.groupId} onChange={(e) => set({ groupId: e.target.value })}>
            <option value="">— Nenhum —</option>
            {lists.groups.map((g) => (
              <option key={g.id} value={String(g.id)}>
                {g.label}
              </option>
            ))}
          </select>
        </Field>
        <div className="quick-add">
          <input placeholder="+ novo grupo" aria-label="+ novo grupo" value={newGroup} onChange={(e) => setNewGroup(e.target.value)} onKeyDown={onEnter(() => void addGroup())} />
          <button type="button" className="btn small" onClick={() => void addGroup()}>
            Criar
          </button>
        </div>
        <div className="field">
          <span className="field-label">Tags</span>
          <div className="chip-row">
            {lists.tags.length === 0 && <span className="muted small">nenhuma</span>}
            {lists.tags.map((t) => (
              <TagChip key={t.id} label={t.label || `#${t.id}`} plain active={f.tagIds.includes(t.id)} onClick={() => toggleTag(t.id)} />
            ))}
          </div>
        </div>
        <div className="quick-add">
          <input placeholder="+ nova tag" aria-label="+ nova tag" value={newTag} onChange={(e) => setNewTag(e.target.value)} onKeyDown={onEnter(() => void addTag())} />
          <button type="button" className="btn small" onClick={() => void addTag()}>
            Criar
          </button>
        </div>
        <Field label="Identidade">
          <select value={f.identity} onChange={(e) => set({ identity: e.target.value })}>
            <option value="">— Nenhuma —</option>
            {identityChoices(lists.identities, selectedIdentity).map((i) => (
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
              <select value={f.inlineKey} onChange={(e) => set({ inlineKey: e.target.value })}>
                <option value="">— Nenhuma (senha) —</option>
                {lists.keys.map((k) => (
                  <option key={k.id} value={String(k.id)}>
                    {`${k.label} (${k.type})`}
                  </option>
                ))}
                <option value="gen:ed25519">⚙ Gerar Ed25519</option>
                <option value="gen:rsa">⚙ Gerar RSA 3072</option>
              </select>
            </Field>
          </>
        )}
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
          <div className="field">
            <span className="field-label">Jump host (bastião)</span>
            {jumpLabel !== null ? (
              <div className="quick-add">
                <input readOnly value={jumpLabel} aria-label="Jump host (bastião)" />
                <button
                  type="button"
                  className="btn small"
                  onClick={() => {
                    setJumpLabel(null);
                    set({ jump: { id: null } });
                  }}
                >
                  Limpar
                </button>
              </div>
            ) : (
              <button type="button" className="btn small" onClick={() => setPicking(true)}>
                Escolher bastião…
              </button>
            )}
          </div>
        )}
        {ssh && (
          <div className="field">
            <span className="field-label">WireGuard (alcance por túnel)</span>
            <textarea
              className="script"
              rows={4}
              placeholder={wgPlaceholder}
              value={f.wgText}
              onChange={(e) => set({ wgText: e.target.value, wgRemove: false })}
            />
            {saved && host.has_wg_config && (
              <div className="row-buttons left">
                <button type="button" className="btn small" onClick={() => void reveal()}>
                  Revelar/editar
                </button>
                <button type="button" className="btn small" onClick={removeWg}>
                  Remover
                </button>
              </div>
            )}
            {saved && wg.present && wg.enabled && (
              <label className="check">
                <input
                  type="checkbox"
                  checked={!wg.exclude.some((x) => Number(x) === host.id)}
                  onChange={(e) => void useDefaultTunnel(e.target.checked)}
                />
                Usar a VPN padrão (geral) neste host
                {host.has_wg_config && <span className="muted small"> · a config própria acima sobrepõe</span>}
              </label>
            )}
            <div className="muted small">
              🔒 A chave é cifrada no cofre (zero-knowledge) e nunca aparece em log. Fail-closed: sem o túnel, a conexão não
              cai para acesso direto.
            </div>
          </div>
        )}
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
