import { useCallback, useEffect, useState } from "react";
import { useSidecarCall } from "../../../PrefsProvider";
import { Modal } from "../../parts";
import { useRecords } from "../../records";
import { groupsTagsErrorText, renameTo, tagExists } from "./logic";
import type { GroupRecord, TagRecord } from "../../../model/records";

/** The group tree (names, parents) and the tags of the vault. */
export function GroupsTagsDialog({ onClose }: { onClose: () => void }) {
  const call = useSidecarCall();
  const records = useRecords();
  const [groups, setGroups] = useState<GroupRecord[]>(() => records.get("group_set"));
  const [tags, setTags] = useState<TagRecord[]>(() => records.get("tag_set"));
  // Bumped by every reload: the rows are rebuilt, so each name field starts from the stored name.
  const [generation, setGeneration] = useState(0);
  const [newGroup, setNewGroup] = useState("");
  const [newTag, setNewTag] = useState("");
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(async () => {
    const [g, t] = await Promise.all([records.loadOrEmpty("group_set"), records.loadOrEmpty("tag_set")]);
    setGroups(g);
    setTags(t);
    setGeneration((n) => n + 1);
  }, [records]);
  useEffect(() => {
    void load();
  }, [load]);

  /** Every change: the error line shows its outcome and both lists reload, refused or not. */
  const change = async (method: string, params: Record<string, unknown>) => {
    try {
      await call(method, params);
      setError(null);
    } catch (e) {
      setError(groupsTagsErrorText(e));
    }
    await load();
  };

  const createGroup = () => {
    const label = newGroup.trim();
    if (!label) return;
    setNewGroup("");
    void change("vault.create_group", { label });
  };
  const dupTag = tagExists(newTag, tags);
  const createTag = () => {
    const label = newTag.trim();
    if (!label || dupTag) return;
    setNewTag("");
    void change("vault.create_tag", { label });
  };

  return (
    <Modal title="Grupos & Tags" className="groups-tags">
      <section className="dialog-section" aria-label="Grupos">
        <h4>Grupos</h4>
        <div className="quick-add">
          <input
            placeholder="novo grupo"
            aria-label="novo grupo"
            value={newGroup}
            onChange={(e) => setNewGroup(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && createGroup()}
          />
          <button className="btn small" disabled={!newGroup.trim()} onClick={createGroup}>
            Criar
          </button>
        </div>
        {groups.length === 0 && <div className="muted small">Nenhum grupo.</div>}
        {groups.map((g) => (
          <div className="record-row" key={`${g.id}-${generation}`} data-group={g.label}>
            <input
              aria-label={`Nome do grupo ${g.label}`}
              defaultValue={g.label}
              onBlur={(e) => {
                const label = renameTo(e.target.value, g.label);
                if (label) void change("vault.update_group", { id: g.id, label });
              }}
            />
            <select
              aria-label={`Grupo pai de ${g.label}`}
              value={g.parent_group_id != null ? String(g.parent_group_id) : ""}
              onChange={(e) =>
                void change("vault.update_group", { id: g.id, parent_group_id: e.target.value ? Number(e.target.value) : null })
              }
            >
              <option value="">(raiz)</option>
              {groups
                .filter((o) => o.id !== g.id)
                .map((o) => (
                  <option key={o.id} value={String(o.id)}>
                    {`↳ ${o.label}`}
                  </option>
                ))}
            </select>
            <button className="btn small" onClick={() => void change("vault.delete_group", { id: g.id })}>
              Excluir
            </button>
          </div>
        ))}
      </section>
      <section className="dialog-section" aria-label="Tags">
        <h4>Tags</h4>
        <div className="quick-add">
          <input
            placeholder="nova tag"
            aria-label="nova tag"
            value={newTag}
            onChange={(e) => setNewTag(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && createTag()}
          />
          <button className="btn small" disabled={!newTag.trim() || dupTag} onClick={createTag}>
            Criar
          </button>
        </div>
        {dupTag && <div className="warn-line">Já existe uma tag com esse nome.</div>}
        {tags.length === 0 && <div className="muted small">Nenhuma tag.</div>}
        {tags.map((t) => (
          <div className="record-row" key={`${t.id}-${generation}`} data-tag={t.label}>
            <input
              aria-label={`Nome da tag ${t.label}`}
              defaultValue={t.label}
              onBlur={(e) => {
                const label = renameTo(e.target.value, t.label);
                if (label) void change("vault.update_tag", { id: t.id, label });
              }}
            />
            <button className="btn small" onClick={() => void change("vault.delete_tag", { id: t.id })}>
              Excluir
            </button>
          </div>
        ))}
      </section>
      {error && <div className="error-line">{error}</div>}
      <div className="row-buttons">
        <button className="btn" onClick={onClose}>
          Fechar
        </button>
      </div>
    </Modal>
  );
}
