// Benchmark: the desktop program's start-up to the sign-in card by stage, read from the page's own
// performance marks in the program's webview (the test build, which answers page scripts), beside the
// same program showing a minimal page, launched alternately in the same run. Stages, in ms from the
// launch: the page's navigation started (the window and its web process up), its modules fetched and
// evaluated, the backend's channel connected, the sign-in card committed; for the minimal page, its
// load event's end.
// Medians of RUNS launches each. Run by bench_startup_stages.
import fs from "node:fs";
import path from "node:path";
import { BUILD, cleanupAll, desktopEnv, startCloudDouble, startDisplay, tempDir } from "../tests/browser/lib.mjs";
import { startPageProgram, until } from "../tests/browser/desktop_lib.mjs";

const RUNS = Number(process.env.QV_BENCH_RUNS || 7);

/** The page's timings, as ms since the navigation started (a script the program evaluates). */
const TIMINGS = `(() => {
  const nav = performance.getEntriesByType("navigation")[0];
  const mark = (name) => performance.getEntriesByName(name, "mark")[0]?.startTime ?? null;
  return {
    origin: performance.timeOrigin,
    modules: mark("qv-start-modules"),
    connected: mark("qv-start-connected"),
    card: mark("qv-start-sign-in-card"),
    loaded: nav && nav.loadEventEnd > 0 ? nav.loadEventEnd : null,
  };
})()`;

/** Launches `argv` on the display with a fresh home; its timings once `done(timings)` holds. */
async function launch(display, cloud, argv, done) {
  const env = desktopEnv(display, tempDir("qv-bench-stages-"), cloud.baseUrl);
  fs.mkdirSync(path.join(env.XDG_CONFIG_HOME, "gtk-3.0"), { recursive: true });
  const t0 = Date.now();
  const p = startPageProgram(argv[0], [...argv.slice(1), "--test-eval-stdin"], env);
  try {
    const t = await until(async () => {
      const v = await p.evaluate(TIMINGS).catch(() => null);
      return v && done(v) ? v : null;
    }, 30000, `${argv[0]}: the page's start-up`, 20);
    // The navigation's start from the launch; every stage from the launch too.
    const start = t.origin - t0;
    const out = { navigation: start };
    for (const [k, v] of Object.entries(t)) if (k !== "origin" && v !== null) out[k] = start + v;
    return out;
  } finally {
    await p.stop();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
function line(label, runs, stages) {
  const parts = stages.filter(([k]) => runs.every((r) => r[k] !== undefined)).map(([k, name]) => `${name} ${median(runs.map((r) => r[k])).toFixed(0)}`);
  return `${label}: ${parts.join(", ")} ms from the launch (medians of ${runs.length})`;
}

const cloud = await startCloudDouble();
const display = await startDisplay();
try {
  const app = [], ref = [];
  for (let i = 0; i < RUNS; i++) {
    app.push(await launch(display, cloud, [path.join(BUILD, "quorvane-pagetest")], (t) => t.card !== null));
    ref.push(await launch(display, cloud, [path.join(BUILD, "quorvane-test"), "--test-start", "/index.html"], (t) => t.loaded !== null));
  }
  console.log(line("page start-up by stage", app, [
    ["navigation", "navigation started"], ["modules", "modules evaluated"], ["connected", "backend connected"], ["card", "sign-in card committed"],
  ]));
  console.log(line("reference: same program, minimal page", ref, [
    ["navigation", "navigation started"], ["loaded", "page loaded"],
  ]));
  const card = median(app.map((r) => r.card)), loaded = median(ref.map((r) => r.loaded));
  console.log(`sign-in card committed ${(card - loaded).toFixed(0)} ms after the minimal page's load`);
} finally {
  display.stop();
  await cleanupAll();
}
