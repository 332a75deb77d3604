// The page's start-up stages as performance marks, which the start-up benchmark reads from the
// desktop program's webview: the modules evaluated, the backend's channel connected, the sign-in card
// committed to the screen. Each stage is marked once per page life: a later reconnection or a second
// sign-in card (after "Sair") is not a start-up stage.
export const START_MARKS = {
  modules: "qv-start-modules",
  connected: "qv-start-connected",
  signInCard: "qv-start-sign-in-card",
} as const;

export type StartMark = (typeof START_MARKS)[keyof typeof START_MARKS];

/** Sets the mark `name` unless the page already holds one of that name. */
export function markStart(name: StartMark, perf: Pick<Performance, "mark" | "getEntriesByName"> = performance): void {
  if (perf.getEntriesByName(name, "mark").length === 0) perf.mark(name);
}
