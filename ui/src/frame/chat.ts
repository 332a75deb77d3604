// The frame's side of the assistant: the chat scope of the selection, the threads per scope with
// the stored history, and the chat dock's width.
import { EMPTY_THREAD, type ChatMessage, type ChatThread } from "../views/agent/logic";
import { findLeaf, type Tab } from "./panes";
import { hostName } from "../model/host";

export const GENERAL_SCOPE = "general";
/** The chat threads are stored this long after the last change of their messages. */
export const HISTORY_SAVE_DELAY_MS = 600;
export const DOCK_START_SHARE = 0.33;
export const DOCK_MIN_SHARE = 0.2;
export const DOCK_MAX_SHARE = 0.6;
/**
 * Messages a thread holds, the newest kept: the backend stores no more of a thread than this, so a
 * long conversation would otherwise grow the page's memory with messages no later sign-in shows.
 */
export const MAX_THREAD_MSGS = 200;

export type Threads = Record<string, ChatThread>;

/** chatScope: "host:" and the host id of the selected tab's active pane, or "general" without a tab. */
export function chatScope(tab: Tab | null): string {
  if (!tab) return GENERAL_SCOPE;
  const leaf = findLeaf(tab.root, tab.activePaneId);
  return leaf ? `host:${leaf.host.id}` : GENERAL_SCOPE;
}

/** The label of the active pane's host: its label, else its address, else `fallback`. */
export function activeHostLabel(tab: Tab | null, fallback: string): string | null {
  if (!tab) return null;
  const leaf = findLeaf(tab.root, tab.activePaneId);
  return (leaf && hostName(leaf.host)) || fallback;
}

export function threadOf(threads: Threads, scope: string): ChatThread {
  return threads[scope] ?? EMPTY_THREAD;
}

/**
 * updateThread: only the named scope changes, whatever scope is shown meanwhile; past
 * MAX_THREAD_MSGS its oldest messages are dropped.
 */
export function updateThread(threads: Threads, scope: string, fn: (t: ChatThread) => ChatThread): Threads {
  const t = fn(threadOf(threads, scope));
  return { ...threads, [scope]: t.msgs.length > MAX_THREAD_MSGS ? { ...t, msgs: t.msgs.slice(-MAX_THREAD_MSGS) } : t };
}

/** historyPayload: scope → messages, non-empty threads only (what `agent.history_set` stores). */
export function historyPayload(threads: Threads): Record<string, ChatMessage[]> {
  const out: Record<string, ChatMessage[]> = {};
  for (const [scope, t] of Object.entries(threads)) if (t.msgs.length) out[scope] = t.msgs;
  return out;
}

/**
 * withLoadedHistory: every non-empty stored list becomes its scope's messages; a scope where the
 * user already wrote before the history arrived keeps what it has.
 */
export function withLoadedHistory(threads: Threads, history: unknown): Threads {
  if (!history || typeof history !== "object" || Array.isArray(history)) return threads;
  let out = threads;
  for (const [scope, list] of Object.entries(history as Record<string, unknown>)) {
    if (!Array.isArray(list) || !list.length || threadOf(out, scope).msgs.length) continue;
    out = updateThread(out, scope, (t) => ({ ...t, msgs: list as ChatMessage[] }));
  }
  return out;
}

/** dockShare: the dock's width share for a pointer at `x` (clamped 0.2..0.6, whole percent). */
export function dockShare(rightEdge: number, x: number, width: number): number | null {
  if (!(width > 0)) return null;
  const v = Math.min(DOCK_MAX_SHARE, Math.max(DOCK_MIN_SHARE, (rightEdge - x) / width));
  return Math.round(v * 100) / 100;
}
