// What the frame hands each management view: the operations it may use and the open sessions.
// Its own module, so that the views never import the frame that shows them.
import type { Host } from "../model/host";
import type { AgentPanelProps } from "./agent/AgentPanel";

/** The window event on which the assistant's provider list is read again (the settings changed it). */
export const AGENT_PREFS_CHANGED = "quorvane:agent-prefs-changed";

/** An open terminal pane of a saved host with its backend session (what the SFTP view may browse). */
export type LiveSession = { paneId: string; sessionId: string; hostLabel: string };

/** The operations a management view may use, and the open sessions. */
export type ViewApi = {
  openHost: (h: Host) => void;
  syncQuickAccess: (hosts: Host[]) => void;
  isFavorite: (id: number) => boolean;
  toggleFavorite: (h: Host) => void;
  sessions: LiveSession[];
  /** The signed-in user's e-mail. */
  currentEmail: string;
  /** The chat panel of the "general" scope (the "Agente" view; it never reads a terminal). */
  generalChat?: AgentPanelProps;
};
