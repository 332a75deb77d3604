// The hosts view's records: the hosts, tags and groups from the vault, the cloud pull on opening,
// a host's deletion, the banner of the last change's outcome with its retry, and the reachability
// probe.
import { useCallback, useEffect, useRef, useState } from "react";
import { askConfirm } from "../../ask/ask";
import { useMounted } from "../../hooks/useMounted";
import type { GroupRecord, HostRecord, TagRecord } from "../../model/records";
import { useSidecarCall } from "../../PrefsProvider";
import { pendingNote, type SyncStatus } from "../common";
import { useRecords } from "../records";
import { PROBE_EVERY_MS, hostDeleteQuestion, probeItems, probeMap, viewErrorText } from "./logic";

/** The banner line: an outcome, a pending change with its retry, or a warning. */
export type Banner = { text: string; retry: boolean; warning: boolean };

/** The lists shown, their loading and sync state, and the outcome banner. */
export function useHostRecords(syncQuickAccess: (hosts: HostRecord[]) => void) {
  const call = useSidecarCall();
  const records = useRecords();
  const alive = useMounted();
  const [hosts, setHosts] = useState<HostRecord[]>(() => records.get("host_set"));
  const [tags, setTags] = useState<TagRecord[]>(() => records.get("tag_set"));
  const [groups, setGroups] = useState<GroupRecord[]>(() => records.get("group_set"));
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [syncing, setSyncing] = useState(false);
  const [syncError, setSyncError] = useState<string | null>(null);
  const [banner, setBanner] = useState<Banner | null>(null);
  const [retrying, setRetrying] = useState(false);
  const quickRef = useRef(syncQuickAccess);
  quickRef.current = syncQuickAccess;

  const load = useCallback(async () => {
    setLoading(true);
    const [h, t, g] = await Promise.allSettled([
      records.load("host_set"),
      records.loadOrEmpty("tag_set"),
      records.loadOrEmpty("group_set"),
    ]);
    if (!alive.current) return;
    if (h.status === "fulfilled") {
      setHosts(h.value);
      setLoadError(null);
    } else setLoadError(viewErrorText(h.reason));
    setTags(t.status === "fulfilled" ? t.value : []);
    setGroups(g.status === "fulfilled" ? g.value : []);
    setLoading(false);
  }, [alive, records]);

  // Opening: the local lists at once, and a pull from the cloud followed by a reload.
  useEffect(() => {
    void load();
    setSyncing(true);
    setSyncError(null);
    (async () => {
      try {
        await call("sync.pull", {});
        if (alive.current) await load();
      } catch (e) {
        if (alive.current) setSyncError(viewErrorText(e));
      } finally {
        if (alive.current) setSyncing(false);
      }
    })();
  }, [alive, call, load]);

  // Each non-empty list goes to the quick access.
  useEffect(() => {
    if (hosts.length) quickRef.current(hosts);
  }, [hosts]);

  /** Shows a change reply's outcome: the pending note with the retry, or nothing once synced. */
  const showSync = (sync: SyncStatus, verb: "Salvo" | "Excluído") => {
    const note = pendingNote(sync, verb);
    setBanner(note ? { text: note, retry: true, warning: false } : null);
  };

  const retry = async () => {
    setRetrying(true);
    try {
      await call("sync.push", {});
      await call("sync.pull", {});
      await load();
      if (alive.current) setBanner(null);
    } catch (e) {
      if (alive.current) setBanner({ text: `Sincronização falhou: ${viewErrorText(e)}`, retry: true, warning: true });
    } finally {
      if (alive.current) setRetrying(false);
    }
  };

  /** Deletes one host after the question; the banner shows the outcome and the lists reload. */
  const deleteHost = async (h: HostRecord) => {
    if (!(await askConfirm(hostDeleteQuestion(h)))) return;
    try {
      const r = await call<{ sync?: SyncStatus }>("vault.delete_host", { id: h.id });
      records.drop("host_set", [h.id]);
      showSync(r?.sync, "Excluído");
    } catch (e) {
      setBanner({ text: `Falha ao excluir: ${viewErrorText(e)}`, retry: false, warning: true });
    }
    await load();
  };

  return { hosts, tags, groups, loading, loadError, syncing, syncError, banner, setBanner, showSync, retrying, retry, load, deleteHost };
}

/** Whether each listed host's service port answered: probed at once and every minute. */
export function useReachability(hosts: HostRecord[]): Map<number, boolean> {
  const call = useSidecarCall();
  const [reach, setReach] = useState<Map<number, boolean>>(new Map());
  const probeKey = JSON.stringify(probeItems(hosts));
  useEffect(() => {
    const items = JSON.parse(probeKey) as ReturnType<typeof probeItems>;
    if (!items.length) return;
    let live = true;
    const probe = () =>
      call<{ results?: unknown }>("probe.hosts", { hosts: items })
        .then((r) => {
          if (!live) return;
          const got = probeMap(r?.results);
          setReach((m) => new Map([...m, ...got]));
        })
        .catch(() => undefined);
    void probe();
    const timer = setInterval(probe, PROBE_EVERY_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [call, probeKey]);
  return reach;
}
