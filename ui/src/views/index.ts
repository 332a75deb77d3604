// The management views of the main frame: id, the name shown for it, the sidebar icon and, for the
// views built so far, the component that shows it.
import { Suspense, createElement, type ComponentType, type LazyExoticComponent, type ReactNode } from "react";
import type { ViewApi } from "./api";
import { onDemand } from "../onDemand";

type ViewComponent = ComponentType<{ api: ViewApi }>;

/** A view whose code is fetched the first time it is shown; `name` is its export in the module. */
const view = <K extends string>(load: () => Promise<Record<K, ViewComponent>>, name: K) =>
  onDemand<{ api: ViewApi }, K>(load, name);

export type ManagementView = {
  id: string;
  title: string;
  icon: string;
  /** Listed below the divider ("Administração" only for administrators). */
  footer?: boolean;
  adminOnly?: boolean;
  component?: LazyExoticComponent<ViewComponent>;
};

export const MANAGEMENT_VIEWS: ManagementView[] = [
  { id: "hosts", title: "Hosts", icon: "⊞", component: view(() => import("./hosts/HostsView"), "HostsView") },
  { id: "keychain", title: "Keychain", icon: "🔑", component: view(() => import("./keychain/KeychainView"), "KeychainView") },
  { id: "snippets", title: "Snippets", icon: "📜", component: view(() => import("./snippets/SnippetsView"), "SnippetsView") },
  { id: "sftp", title: "SFTP", icon: "📁", component: view(() => import("./sftp/SftpView"), "SftpPage") },
  { id: "vpn", title: "VPN", icon: "🔒", component: view(() => import("./vpn/VpnView"), "VpnView") },
  { id: "known-hosts", title: "Known Hosts", icon: "📋", component: view(() => import("./knownhosts/KnownHostsView"), "KnownHostsView") },
  { id: "exec", title: "Orquestrador", icon: "⚡", component: view(() => import("./exec/OrchestratorView"), "OrchestratorView") },
  { id: "agent", title: "Agente", icon: "🤖", component: view(() => import("./agent/AgentView"), "AgentView") },
  { id: "admin", title: "Administração", icon: "👤", footer: true, adminOnly: true, component: view(() => import("./admin/AdminUsersView"), "AdminUsersView") },
  { id: "settings", title: "Settings", icon: "⚙", footer: true, component: view(() => import("./settings/SettingsView"), "SettingsView") },
];

/** The name shown for a view (its id when unknown). */
export function viewTitle(id: string): string {
  return MANAGEMENT_VIEWS.find((v) => v.id === id)?.title ?? id;
}

/**
 * The view's component, keyed by its id so that switching views mounts the new one afresh; nothing
 * is drawn in its place while its code is still loading.
 */
export function renderView(id: string, api: ViewApi): ReactNode {
  const v = MANAGEMENT_VIEWS.find((x) => x.id === id);
  return v?.component ? createElement(Suspense, { key: id, fallback: null }, createElement(v.component, { api })) : null;
}
