// The bar of the hosts view's selection mode: the count, "select all" (of the hosts shown), and the
// bulk move to a group and bulk delete with their outcome.
import { useSidecarCall } from "../../PrefsProvider";
import type { GroupRecord, HostRecord } from "../../model/records";
import { askConfirm } from "../../ask/ask";
import { syncPending, type SyncStatus } from "../common";
import { useRecords } from "../records";
import type { Banner } from "./useHostRecords";
import { NO_GROUP, bulkDeleteQuestion, bulkDeletedText, movedText, selectedText, viewErrorText, type Selection } from "./logic";

export type BulkBarProps = {
  sel: Selection;
  shown: HostRecord[];
  /** A search or a tag filter is on ("Selecionar todos" then says "(filtrados)"). */
  filtering: boolean;
  groups: GroupRecord[];
  onSelect: (sel: Selection) => void;
  /** A bulk change ended (done or refused) with this outcome. */
  onDone: (banner: Banner) => void;
};

export function BulkBar(p: BulkBarProps) {
  const call = useSidecarCall();
  const records = useRecords();
  const count = p.sel.ids.size;

  const move = async (value: string) => {
    try {
      const r = await call<{ count?: number; sync?: SyncStatus }>("vault.bulk_set_group", {
        host_ids: [...p.sel.ids],
        group_id: value === "none" ? null : Number(value),
      });
      p.onDone({ text: movedText(r?.count, r?.sync), retry: syncPending(r?.sync), warning: false });
    } catch (e) {
      p.onDone({ text: `Falha ao mover: ${viewErrorText(e)}`, retry: false, warning: true });
    }
  };

  const remove = async () => {
    const ids = [...p.sel.ids];
    if (!(await askConfirm(bulkDeleteQuestion(ids.length)))) return;
    try {
      const r = await call<{ count?: number; sync?: SyncStatus }>("vault.bulk_delete_hosts", { host_ids: ids });
      records.drop("host_set", ids);
      p.onDone({ text: bulkDeletedText(r?.count, r?.sync), retry: syncPending(r?.sync), warning: false });
    } catch (e) {
      p.onDone({ text: `Falha ao excluir: ${viewErrorText(e)}`, retry: false, warning: true });
    }
  };

  return (
    <div className="bulk-bar">
      <span>{selectedText(count)}</span>
      <button
        className="btn small"
        disabled={p.shown.length === 0}
        onClick={() => p.onSelect({ ids: new Set(p.shown.map((h) => h.id)), anchor: p.sel.anchor })}
      >
        {`Selecionar todos${p.filtering ? " (filtrados)" : ""}`}
      </button>
      <label className="inline-field">
        Mover para grupo:
        <select value="" disabled={count === 0} onChange={(e) => e.target.value && void move(e.target.value)}>
          <option value="">— escolher —</option>
          <option value="none">{NO_GROUP}</option>
          {p.groups.map((g) => (
            <option key={g.id} value={String(g.id)}>
              {g.label}
            </option>
          ))}
        </select>
      </label>
      <button className="btn small danger" disabled={count === 0} onClick={() => void remove()}>
        Excluir
      </button>
    </div>
  );
}
