// Benchmark: keystroke-to-echo latency measured in the page (widget input → data channel → backend
// → sshd → shell → echo parsed into the widget), beside the same echo measured by a plain WebSocket
// client on a second session of the same host, backend and page in the same run, so the page's own
// cost shows. Without the sshd launcher in the build folder, local shells stand in for sshd.
// Two paces: keys typed at a fast typist's rate (one every PACE_MS, longer than a frame), and keys
// sent back to back, each as soon as the previous echo is parsed; there the echo of a key comes while
// the page still draws the previous one, a frame the reference (which draws nothing) never waits for.
// Run by the build folder's bench_page_echo; QV_BENCH_KEYS keys a run, QV_BENCH_ROUNDS rounds.
import fs from "node:fs";
import { cleanupAll, launchBrowser, openPage, startCloudDouble, startSidecar, startStaticServer } from "../tests/browser/lib.mjs";
import { LAUNCHER, startSshd } from "../tests/browser/sshd_lib.mjs";
import { inState, signIn } from "../tests/browser/term_lib.mjs";

const KEYS = Number(process.env.QV_BENCH_KEYS || 400);
// Rounds of each pace, the page's and the reference's runs taking turns: on a busy machine the ratio
// of one round moves with what else runs; the median of the rounds' ratios is the figure.
const ROUNDS = Number(process.env.QV_BENCH_ROUNDS || 3);
// The typed pace: 20 keys a second, a fast typist's rate.
const PACE_MS = 50;
const EMAIL = "bench@quorvane.test";
const PASSWORD = "bench-senha-123";

function stats(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { n: s.length, median: q(0.5), p95: q(0.95), max: s[s.length - 1] };
}
const fmt = (st) => `median ${st.median.toFixed(3)} ms, p95 ${st.p95.toFixed(3)} ms, max ${st.max.toFixed(3)} ms (n=${st.n})`;

let sshd = null;
try {
  const cloud = await startCloudDouble();
  await cloud.account({ email: EMAIL, password: PASSWORD });
  const sc = await startSidecar({ apiBaseUrl: cloud.baseUrl });
  const site = await startStaticServer();
  const ctx = await launchBrowser();
  const page = await openPage(ctx, site.url, { port: sc.port, token: sc.token });
  await signIn(page, EMAIL, PASSWORD);
  let open = { method: "term.open_local", params: { cols: 80, rows: 24 } };
  let peer = "local shell";
  if (fs.existsSync(LAUNCHER)) {
    sshd = await startSshd();
    const host = await page.evaluate(
      (s) => window.__qvCall("vault.create_host", { label: "bench", address: "127.0.0.1", port: s.port, identity: { username: s.user, password: s.password } }),
      { port: sshd.port, user: sshd.user, password: sshd.password },
    );
    await page.evaluate((h) => {
      localStorage.setItem("quorvane.quickAccess.v1", JSON.stringify({ favorites: [h.id], usage: {}, hosts: { [h.id]: h } }));
    }, host);
    await page.reload();
    await signIn(page, EMAIL, PASSWORD);
    await page.locator(".sidebar .qa-entry").first().click();
    await page.locator('.term-pane[data-state="need-hostkey"]').waitFor({ timeout: 30000 });
    await page.getByRole("button", { name: /Confiar e conectar/ }).click();
    open = { method: "term.open", params: { host_id: host.id, cols: 80, rows: 24 } };
    peer = `sshd on 127.0.0.1:${sshd.port}`;
  } else {
    await page.getByRole("button", { name: "+ Terminal local" }).click({ timeout: 30000 });
  }
  const paneId = await page.locator(".term-pane").first().getAttribute("data-pane");
  await inState(page, paneId, "connected");

  // Page: one key through the widget, done when the echo has been parsed and moved the cursor; the
  // next key goes `gap` ms after the previous one was typed (at once when 0).
  const pageRun = (gap) =>
    page.evaluate(
      async ({ id, keys, gap }) => {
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
          if (gap > 0) await new Promise((r) => setTimeout(r, Math.max(0, t0 + gap - performance.now())));
        }
        t.input("\x15", true);
        await settle();
        return out;
      },
      { id: paneId, keys: KEYS, gap },
    );

  // Reference: a plain WebSocket on a second session of the same peer, no widget, no React.
  const rawRun = (gap) => page.evaluate(async ({ keys, open, gap }) => {
    const r = await window.__qvCall(open.method, open.params);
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
      if (gap > 0) await new Promise((r) => setTimeout(r, Math.max(0, t0 + gap - performance.now())));
    }
    ws.close();
    await window.__qvCall("term.close", { session_id: r.session_id });
    return out;
  }, { keys: KEYS, open, gap });

  for (const [gap, pace] of [[PACE_MS, `typed one key every ${PACE_MS} ms`], [0, "back to back"]]) {
    const ratios = [];
    for (let round = 1; round <= ROUNDS; round++) {
      const p = stats(await pageRun(gap));
      const w = stats(await rawRun(gap));
      const tag = ROUNDS > 1 ? ` (round ${round} of ${ROUNDS})` : "";
      console.log(`page echo (widget → backend → ${peer} → widget), ${pace}${tag}: ${fmt(p)}`);
      console.log(`reference, plain WebSocket client on the same backend, ${pace}${tag}: ${fmt(w)}`);
      console.log(`page's own cost, ${pace}${tag}: ${(p.median - w.median).toFixed(3)} ms at the median, p95 ${(p.p95 / w.p95).toFixed(2)}× the reference's`);
      ratios.push(p.p95 / w.p95);
    }
    if (ROUNDS > 1) console.log(`page's p95 beside the reference's, ${pace}: ${stats(ratios).median.toFixed(2)}× (median of ${ROUNDS} rounds)`);
  }
} finally {
  await sshd?.stop();
  await cleanupAll();
}
