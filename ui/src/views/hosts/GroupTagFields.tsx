// The host editor's group and tags, each with its quick creator: a new group is chosen at once, a
// new tag is added to the host's tags; a refusal shows on the editor's error line.
import type { GroupRecord, TagRecord } from "../../model/records";
import { useSidecarCall } from "../../PrefsProvider";
import { Field, TagChip } from "../parts";
import { useRecords } from "../records";
import { editorErrorText, type EditorForm } from "./logic";
import { QuickAdd } from "./QuickAdd";
import type { EditorLists } from "./useEditorLists";

export type GroupTagFieldsProps = {
  f: EditorForm;
  update: (fn: (f: EditorForm) => EditorForm) => void;
  lists: EditorLists;
  setLists: (fn: (l: EditorLists) => EditorLists) => void;
  onError: (text: string) => void;
};

export function GroupTagFields({ f, update, lists, setLists, onError }: GroupTagFieldsProps) {
  const call = useSidecarCall();
  const records = useRecords();

  const create = async <R extends GroupRecord | TagRecord>(method: string, label: string, then: (r: R) => void) => {
    try {
      then(await call<R>(method, { label }));
      return true;
    } catch (e) {
      onError(editorErrorText(e));
      return false;
    }
  };
  const addGroup = (label: string) =>
    create<GroupRecord>("vault.create_group", label, (g) => {
      records.upsert("group_set", g);
      setLists((l) => ({ ...l, groups: [...l.groups, g] }));
      update((x) => ({ ...x, groupId: String(g.id) }));
    });
  const addTag = (label: string) =>
    create<TagRecord>("vault.create_tag", label, (t) => {
      records.upsert("tag_set", t);
      setLists((l) => ({ ...l, tags: [...l.tags, t] }));
      update((x) => ({ ...x, tagIds: [...x.tagIds, t.id] }));
    });
  const toggleTag = (id: number) =>
    update((x) => ({ ...x, tagIds: x.tagIds.includes(id) ? x.tagIds.filter((t) => t !== id) : [...x.tagIds, id] }));

  return (
    <>
      <Field label="Grupo">
        <select value={f.groupId} onChange={(e) => update((x) => ({ ...x, groupId: e.target.value }))}>
          <option value="">— Nenhum —</option>
          {lists.groups.map((g) => (
            <option key={g.id} value={String(g.id)}>
              {g.label}
            </option>
          ))}
        </select>
      </Field>
      <QuickAdd placeholder="+ novo grupo" onCreate={addGroup} />
      <div className="field">
        <span className="field-label">Tags</span>
        <div className="chip-row">
          {lists.tags.length === 0 && <span className="muted small">nenhuma</span>}
          {lists.tags.map((t) => (
            <TagChip key={t.id} label={t.label || `#${t.id}`} plain active={f.tagIds.includes(t.id)} onClick={() => toggleTag(t.id)} />
          ))}
        </div>
      </div>
      <QuickAdd placeholder="+ nova tag" onCreate={addTag} />
    </>
  );
}
