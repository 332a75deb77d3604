// Benchmark: keystroke-to-echo latency measured in the page (widget input → data channel → backend
// → shell → echo parsed into the widget), beside the same echo measured by a plain WebSocket client
// against the same backend in the same page and run, so the page's own cost shows.
// Usage: node bench/page_echo.mjs BUILD_DIR
import { cleanupAll, launchBrowser, openPage, startCloudDouble, startSidecar, startStaticServer } from "../tests/browser/lib.mjs";

const KEYS = Number(process.env.QV_BENCH_KEYS || 300);
const EMAIL = "bench@quorvane.test";
const PASSWORD = "bench-senha-123";

function stats(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { n: s.length, median: q(0.5), p95: q(0.95), max: s[s.length - 1] };
}
const fmt = (st) => `median ${st.median.toFixed(3)} ms, p95 ${st.p95.toFixed(3)} ms, max ${st.max.toFixed(3)} ms (n=${st.n})`;

try {
  const cloud = await startCloudDouble();
  await cloud.account({ email: EMAIL, password: PASSWORD });
  const sc = await startSidecar({ apiBaseUrl: cloud.baseUrl });
  const site = await startStaticServer();
  const ctx = await launchBrowser();
  const page = await openPage(ctx, site.url, { port: sc.port, token: sc.token });
  await page.getByLabel("E-mail", { exact: true }).fill(EMAIL, { timeout: 20000 });
  await page.getByLabel("Senha", { exact: true }).fill(PASSWORD);
  await page.getByRole("button", { name: "Entrar", exact: true }).click();
  await page.getByRole("button", { name: "+ Terminal local" }).click({ timeout: 30000 });
  await page.locator('.term-pane[data-state="connected"]').waitFor({ timeout: 20000 });
  const paneId = await page.locator(".term-pane").first().getAttribute("data-pane");

  // Page: one key through the widget, done when the echo has been parsed and moved the cursor.
  const pageLat = await page.evaluate(
    async ({ id, keys }) => {
      const t = window.__qvTerms[id];
      const b = () => t.buffer.active;
      const settle = () => new Promise((r) => setTimeout(r, 300));
      await settle();
      const out = [];
      for (let i = 0; i < keys; i++) {
        if (i % 40 === 0) {
          t.input("\x15", true); // empty the shell's line
          await settle();
        }
        const x = b().cursorX;
        const y = b().cursorY + b().baseY;
        const t0 = performance.now();
        await new Promise((res) => {
          const d = t.onWriteParsed(() => {
            if (b().cursorX !== x || b().cursorY + b().baseY !== y) {
              d.dispose();
              res();
            }
          });
          t.input(String.fromCharCode(97 + (i % 26)), true);
        });
        out.push(performance.now() - t0);
      }
      t.input("\x15", true);
      return out;
    },
    { id: paneId, keys: KEYS },
  );

  // Reference: a plain WebSocket on a second local session, no widget, no React.
  const rawLat = await page.evaluate(async (keys) => {
    const r = await window.__qvCall("term.open_local", { cols: 80, rows: 24 });
    const ws = new WebSocket(r.ws_url);
    ws.binaryType = "arraybuffer";
    let waiter = null;
    ws.onmessage = () => {
      const w = waiter;
      waiter = null;
      w?.();
    };
    await new Promise((res, rej) => {
      ws.onopen = res;
      ws.onerror = rej;
    });
    ws.send(JSON.stringify({ session_id: r.session_id, ws_token: r.ws_token }));
    const settle = () => new Promise((res) => setTimeout(res, 300));
    await settle();
    const enc = new TextEncoder();
    const out = [];
    for (let i = 0; i < keys; i++) {
      if (i % 40 === 0) {
        ws.send(enc.encode("\x15"));
        await settle();
      }
      const t0 = performance.now();
      await new Promise((res) => {
        waiter = res;
        ws.send(enc.encode(String.fromCharCode(97 + (i % 26))));
      });
      out.push(performance.now() - t0);
    }
    ws.close();
    await window.__qvCall("term.close", { session_id: r.session_id });
    return out;
  }, KEYS);

  const p = stats(pageLat);
  const w = stats(rawLat);
  console.log(`page echo (widget → backend → local shell → widget): ${fmt(p)}`);
  console.log(`reference, plain WebSocket client on the same backend: ${fmt(w)}`);
  console.log(`page's own cost at the median: ${(p.median - w.median).toFixed(3)} ms`);
} finally {
  await cleanupAll();
}
