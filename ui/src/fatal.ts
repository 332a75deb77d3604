import { APP_VERSION } from "./version";

export function escapeHtml(s: string): string {
  return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

export function describeError(err: unknown): string {
  if (err instanceof Error) return `${err.name}: ${err.message}\n\n${err.stack ?? ""}`;
  return String(err);
}

/** Last-resort display for a page that failed before it rendered anything. */
export function fatalFallback(place: string, err: unknown, doc: Document = document): void {
  const root = doc.getElementById("root");
  if (!root || root.firstElementChild) return;
  root.innerHTML =
    `<div style="min-height:100vh;display:flex;align-items:center;justify-content:center;background:#1a1d21;` +
    `font-family:system-ui,sans-serif">` +
    `<div style="background:#22262d;border:1px solid #2e3340;border-radius:8px;padding:24px;max-width:680px;width:90%">` +
    `<h2 style="color:#e05d5d;margin:0 0 6px">O Quorvane não conseguiu iniciar</h2>` +
    `<div style="color:#8b92a5;font-size:12px;margin-bottom:12px">v${escapeHtml(APP_VERSION)} · ${escapeHtml(place)}</div>` +
    `<pre style="color:#e8eaf0;background:#13151a;padding:12px;overflow:auto;max-height:46vh;white-space:pre-wrap">` +
    `${escapeHtml(describeError(err))}</pre>` +
    `<button id="qv-fatal-reload" style="margin-top:12px">Recarregar</button></div></div>`;
  doc.getElementById("qv-fatal-reload")?.addEventListener("click", () => doc.defaultView?.location.reload());
}
