// The host editor's choices: identities, keys, groups, tags and snippets, shown at once from the
// record cache and refreshed on opening (the hosts too, for the bastion picker's cache).
import { useEffect, useState } from "react";
import { useMounted } from "../../hooks/useMounted";
import type { GroupRecord, IdentityRecord, KeyRecord, SnippetRecord, TagRecord } from "../../model/records";
import { useRecords } from "../records";

export type EditorLists = {
  identities: IdentityRecord[];
  keys: KeyRecord[];
  groups: GroupRecord[];
  tags: TagRecord[];
  snippets: SnippetRecord[];
};

export function useEditorLists() {
  const records = useRecords();
  const alive = useMounted();
  const [lists, setLists] = useState<EditorLists>(() => ({
    identities: records.get("identity_set"),
    keys: records.get("keys"),
    groups: records.get("group_set"),
    tags: records.get("tag_set"),
    snippets: records.get("snippet_set"),
  }));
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
  }, [alive, records]);
  return { lists, setLists };
}
