// Scenarios the desktop tests drive; each reports through the page title ("QV:" + JSON), which the
// test build prints on its standard output.
const api = window.__QUORVANE__;
const report = (obj) => { document.title = "QV:" + JSON.stringify(obj); };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const outcome = async (p) => {
  try {
    return { ok: true, value: await p };
  } catch (e) {
    return { ok: false, error: typeof e === "string" ? e : String(e && e.message ? e.message : e) };
  }
};
const [name, arg] = location.hash.slice(1).split(":");

async function waitInfo() {
  for (let i = 0; i < 300; i++) {
    const info = await api.invoke("get_sidecar_info");
    if (info && info.port) return info;
    await sleep(100);
  }
  return null;
}

// openWs: "open", "error" or "blocked" (thrown by the constructor), within 3 s.
function openWs(url, onOpen) {
  return new Promise((resolve) => {
    let ws;
    try {
      ws = new WebSocket(url);
    } catch (e) {
      resolve({ state: "blocked", ws: null });
      return;
    }
    const t = setTimeout(() => resolve({ state: "timeout", ws }), 3000);
    ws.onopen = () => { if (onOpen) onOpen(ws); else { clearTimeout(t); resolve({ state: "open", ws }); } };
    ws.onmessage = (m) => { clearTimeout(t); resolve({ state: "message", data: m.data, ws }); };
    ws.onerror = () => { clearTimeout(t); resolve({ state: "error", ws }); };
  });
}

const scenarios = {
  async info() {
    const before = await api.invoke("get_sidecar_info");
    let resolveEvent;
    const got = new Promise((r) => (resolveEvent = r));
    await api.listen("sidecar-ready", (e) => resolveEvent(e.payload));
    report({ step: "before", info: before });
    const event = await got;
    const after = await api.invoke("get_sidecar_info");
    report({ step: "after", event, info: after, afterText: JSON.stringify(after) });
  },
  // startinfo: once the backend is ready the page loads again; the new document's start-up answer.
  async startinfo() {
    if (!sessionStorage.getItem("qv-reloaded")) {
      await waitInfo();
      sessionStorage.setItem("qv-reloaded", "1");
      return location.reload();
    }
    const first = await outcome(api.takeStartSidecarInfo());
    const again = api.takeStartSidecarInfo();
    report({ step: "startinfo", first, again, info: await api.invoke("get_sidecar_info") });
  },
  async ws() {
    const info = await waitInfo();
    if (!info) return report({ step: "ws", error: "no sidecar" });
    const ctl = await openWs("ws://127.0.0.1:" + info.port, (ws) => ws.send(JSON.stringify({ token: info.token })));
    let violations = 0;
    document.addEventListener("securitypolicyviolation", () => violations++);
    const other = await openWs("ws://127.0.0.2:" + arg);
    let fetched;
    try {
      await fetch("http://127.0.0.1:" + arg + "/");
      fetched = "open";
    } catch (e) {
      fetched = "refused";
    }
    await sleep(200);
    report({ step: "ws", control: ctl.state, data: ctl.data || null, other: other.state, fetched, violations });
  },
  async perm() {
    const calls = [
      ["plugin:window|set_title", { title: "x" }],
      ["plugin:process|exit", { code: 0 }],
      ["plugin:fs|read_file", { path: "/etc/passwd" }],
      ["plugin:app|version", {}],
      ["get_sidecar_info", {}],
      ["open_external", { url: "http://example.com" }],
      ["open_external", { url: "HTTPS://example.com" }],
      ["plugin:opener|open_url", { url: "file:///etc/passwd" }],
      ["no_such_command", {}],
    ];
    const out = [];
    for (const [cmd, args] of calls) out.push(await outcome(api.invoke(cmd, args)));
    report({ step: "perm", out });
  },
  async close() {
    let requests = 0;
    await api.onCloseRequested((e) => {
      requests++;
      if (requests === 1) {
        e.preventDefault();
        report({ step: "close", requests });
        setTimeout(() => api.close(), 300);
      }
    });
    await api.close();
  },
  async serve() {
    const head = async (path, withPolicy) => {
      const r = await fetch(path);
      const text = await r.text();
      return {
        status: r.status,
        type: r.headers.get("content-type"),
        csp: withPolicy ? r.headers.get("content-security-policy") : undefined,
        nosniff: r.headers.get("x-content-type-options"),
        isIndex: text.includes("desktop test page"),
      };
    };
    report({ step: "serve", css: await head("/assets/test.css"), js: await head("/assets/test.js", true),
             unknown: await head("/no/such/page"), styled: getComputedStyle(document.body).backgroundColor });
  },
  async storage() {
    const before = localStorage.getItem("qv-test");
    localStorage.setItem("qv-test", "kept");
    report({ step: "storage", before });
    await sleep(1500);
    await api.destroy();
  },
  async nav() {
    const start = location.href;
    location.href = "https://example.invalid/";
    await sleep(700);
    report({ step: "nav", stayed: location.href === start, href: location.href });
  },
  async update() {
    const check = await outcome(api.checkUpdate());
    if (!check.ok || !check.value) return report({ step: "update", check });
    // Titles are cut near 1000 characters: report the raw reply by its version only.
    const { rawJson, ...record } = check.value;
    report({ step: "update-found", check: { ok: true, value: record }, rawVersion: rawJson && rawJson.version });
    const rid = check.value.rid;
    // "twice": two downloads of the same update, then the install of the last one.
    const install = arg === "twice"
      ? await outcome((async () => {
          await api.invoke("plugin:updater|download", { rid });
          await api.invoke("plugin:updater|download", { rid });
          return api.invoke("plugin:updater|install", { rid });
        })())
      : await outcome(api.downloadAndInstall(rid));
    report({ step: "update", install });
    if (install.ok && arg === "restart") await api.restart();
  },
};

if (api && scenarios[name]) scenarios[name]().catch((e) => report({ step: "crash", error: String(e) }));
else report({ step: "idle", bridge: !!api });
