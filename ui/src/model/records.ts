// The vault's records as the backend lists them: what the views, their logic and the record cache
// share. A host record is also a Host that a terminal can open.
import type { Host } from "./host";

export type HostRecord = Host & {
  id: number;
  label: string;
  address: string;
  protocol: string;
  notes: string;
  port: number | null;
  username: string | null;
  identity_id: number | null;
  group: string | null;
  group_id: number | null;
  startup_snippet_id: number | null;
  tag_ids: number[];
  jump_host_id: number | null;
  jump_host_label: string | null;
  has_wg_config: boolean;
};
export type IdentityRecord = {
  id: number;
  label: string;
  username: string;
  is_visible: boolean;
  has_password: boolean;
  ssh_key_id: number | null;
  ssh_key_label: string | null;
};
export type GroupRecord = { id: number; label: string; parent_group_id: number | null };
export type TagRecord = { id: number; label: string };
export type SnippetRecord = { id: number; label: string; script: string };
export type PFRuleRecord = {
  id: number;
  label: string;
  host_id: number | null;
  pf_type: string;
  bound_address: string;
  local_port: number | string;
  hostname: string;
  remote_port: number | string;
};
export type KeyRecord = { id: number; label: string; public_key: string; fingerprint: string; type: string };
