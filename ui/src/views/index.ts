// The management views of the main frame: id, the name shown for it, the sidebar icon and, for the
// views built so far, the component that shows it.
import { createElement, type ComponentType, type ReactNode } from "react";
import type { ViewApi } from "../frame/Workspace";
import { AdminUsersView } from "./admin/AdminUsersView";
import { AgentView } from "./agent/AgentView";
import { HostsView } from "./hosts/HostsView";
import { KeychainView } from "./keychain/KeychainView";
import { OrchestratorView } from "./exec/OrchestratorView";
import { KnownHostsView } from "./knownhosts/KnownHostsView";
import { SettingsView } from "./settings/SettingsView";
import { SftpPage } from "./sftp/SftpView";
import { SnippetsView } from "./snippets/SnippetsView";
import { VpnView } from "./vpn/VpnView";

export type ManagementView = {
  id: string;
  title: string;
  icon: string;
  /** Listed below the divider ("Administração" only for administrators). */
  footer?: boolean;
  adminOnly?: boolean;
  component?: ComponentType<{ api: ViewApi }>;
};

export const MANAGEMENT_VIEWS: ManagementView[] = [
  { id: "hosts", title: "Hosts", icon: "⊞", component: HostsView },
  { id: "keychain", title: "Keychain", icon: "🔑", component: KeychainView },
  { id: "snippets", title: "Snippets", icon: "📜", component: SnippetsView },
  { id: "sftp", title: "SFTP", icon: "📁", component: SftpPage },
  { id: "vpn", title: "VPN", icon: "🔒", component: VpnView },
  { id: "known-hosts", title: "Known Hosts", icon: "📋", component: KnownHostsView },
  { id: "exec", title: "Orquestrador", icon: "⚡", component: OrchestratorView },
  { id: "agent", title: "Agente", icon: "🤖", component: AgentView },
  { id: "admin", title: "Administração", icon: "👤", footer: true, adminOnly: true, component: AdminUsersView },
  { id: "settings", title: "Settings", icon: "⚙", footer: true, component: SettingsView },
];

/** The name shown for a view (its id when unknown). */
export function viewTitle(id: string): string {
  return MANAGEMENT_VIEWS.find((v) => v.id === id)?.title ?? id;
}

/** The view's component, keyed by its id so that switching views mounts the new one afresh. */
export function renderView(id: string, api: ViewApi): ReactNode {
  const v = MANAGEMENT_VIEWS.find((x) => x.id === id);
  return v?.component ? createElement(v.component, { key: id, api }) : null;
}
