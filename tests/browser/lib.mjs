// Browser-test harness: the built page behind a tiny static server with the manifest's
// Content-Security-Policy, the real backend, the cloud API double and Debian's chromium.
import { spawn, spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const BUILD = path.resolve(ROOT, process.env.QV_BUILD_DIR || "build");
export const DIST = path.join(BUILD, "ui-dist");
export const SIDECAR_BIN = process.env.QV_SIDECAR_BIN || path.join(BUILD, "quorvane-sidecar");
export const ARTIFACTS = path.join(ROOT, "test-artifacts", "browser");

const require = createRequire(path.join(ROOT, "ui", "package.json"));
const { chromium } = require("playwright-core");

const cleanups = [];
/** Runs every registered clean-up, newest first (call from `after`). */
export async function cleanupAll() {
  while (cleanups.length) {
    try {
      await cleanups.pop()();
    } catch {
      /* keep cleaning */
    }
  }
}

export function tempDir(prefix = "qv-browser-") {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

/** The policy the desktop program attaches to the page, read from the manifest's source. */
export function manifestCsp() {
  const src = fs.readFileSync(path.join(ROOT, "shell", "manifest.cpp"), "utf8");
  const m = src.match(/m\.csp\s*=\s*((?:\s*"(?:[^"\\]|\\.)*")+)\s*;/);
  if (!m) throw new Error("content-security policy not found in shell/manifest.cpp");
  return [...m[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((x) => x[1]).join("");
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

/** Serves the built page on a loopback port; unknown paths fall back to /index.html. */
export async function startStaticServer(dir = DIST, csp = manifestCsp()) {
  const server = http.createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, "http://x").pathname);
    let file = path.normalize(path.join(dir, urlPath));
    if (!file.startsWith(dir + path.sep) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      file = path.join(dir, "index.html");
    }
    res.writeHead(200, {
      "Content-Type": TYPES[path.extname(file)] || "application/octet-stream",
      "Content-Security-Policy": csp,
      "X-Content-Type-Options": "nosniff",
      "Cache-Control": "no-store",
    });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((res) => server.listen(0, "127.0.0.1", res));
  cleanups.push(() => new Promise((res) => server.close(res)));
  return { url: `http://127.0.0.1:${server.address().port}/`, server };
}

function readFirstLine(proc, what, timeoutMs = 60000) {
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: proc.stdout });
    const timer = setTimeout(() => reject(new Error(`${what}: no ready line`)), timeoutMs);
    rl.once("line", (line) => {
      clearTimeout(timer);
      rl.close();
      try {
        resolve(JSON.parse(line));
      } catch (e) {
        reject(new Error(`${what}: bad ready line ${line}`));
      }
    });
    proc.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} ended with ${code} before its ready line`));
    });
  });
}

function stopper(proc) {
  return async (signal = "SIGTERM") => {
    if (proc.exitCode !== null || proc.signalCode !== null) return;
    const done = new Promise((res) => proc.once("exit", res));
    proc.kill(signal);
    const t = setTimeout(() => proc.kill("SIGKILL"), 5000);
    await done;
    clearTimeout(t);
  };
}

/** The real backend with its own home folder; answers its port, token and controls. */
export async function startSidecar({ home = tempDir("qv-home-"), apiBaseUrl = null, env = {}, bin = SIDECAR_BIN, args = [] } = {}) {
  // No credential store unless a test brings one: the backend answers `supported` false.
  const childEnv = {
    ...process.env,
    HOME: home,
    QUORVANE_LOG_LEVEL: "INFO",
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(home, "no-bus")}`,
    ...env,
  };
  delete childEnv.QUORVANE_API_BASE_URL;
  if (apiBaseUrl) {
    childEnv.QUORVANE_API_BASE_URL = apiBaseUrl;
    childEnv.QUORVANE_DEV_ALLOW_HTTP = "1";
  }
  const errLog = fs.openSync(path.join(home, "sidecar.stderr"), "w");
  const proc = spawn(bin, args, { env: childEnv, stdio: ["ignore", "pipe", errLog] });
  fs.closeSync(errLog);
  const stop = stopper(proc);
  cleanups.push(() => stop("SIGKILL"));
  const ready = await readFirstLine(proc, "quorvane-sidecar");
  return { port: ready.port, token: ready.token, home, proc, stop };
}

/** The cloud API double on a loopback port. */
export async function startCloudDouble() {
  const proc = spawn("python3", [path.join(ROOT, "tests", "doubles", "cloud_api.py"), "--port", "0", "--host", "127.0.0.1"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  const stop = stopper(proc);
  cleanups.push(() => stop("SIGKILL"));
  const info = await readFirstLine(proc, "cloud double");
  const control = `http://127.0.0.1:${info.port}`;
  const post = async (p, body) => {
    const r = await fetch(control + p, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    if (!r.ok) throw new Error(`cloud double ${p}: ${r.status}`);
    return r.json();
  };
  return {
    baseUrl: info.base_url,
    stop,
    account: (acc) => post("/_double/accounts", acc),
    requests: async () => (await fetch(control + "/_double/requests")).json(),
  };
}

/** The backend with its AI clients sent to one AI double (tests/browser/ai_sidecar.cpp). */
export const AI_SIDECAR_BIN = path.join(BUILD, "qv-ai-sidecar");
/** The official AI hosts the backend's outbound guard lets a key reach (sidecar/app/egress.hpp). */
export const AI_HOSTS = ["api.openai.com", "api.anthropic.com", "velqa.quorvane.app"];

/**
 * One AI service double (tests/doubles/ai_services.py) over HTTPS from a test authority that names the
 * official AI hosts; answers its port, CA file and control calls.
 */
export async function startAiDouble(service) {
  const dir = tempDir("qv-ai-");
  const proc = spawn(
    "python3",
    [path.join(ROOT, "tests", "doubles", "ai_services.py"), "--service", service, "--tls", path.join(dir, "tls"), "--names", AI_HOSTS.join(",")],
    { stdio: ["ignore", "pipe", "ignore"] },
  );
  const stop = stopper(proc);
  cleanups.push(() => stop("SIGKILL"));
  const info = await readFirstLine(proc, "AI double", 60000);
  const ca = fs.readFileSync(info.ca);
  const control = (method, what, body) =>
    new Promise((resolve, reject) => {
      const req = https.request(
        { host: "127.0.0.1", port: info.port, path: `/_double/${what}`, method, ca, headers: { "Content-Type": "application/json" } },
        (res) => {
          let text = "";
          res.setEncoding("utf8");
          res.on("data", (c) => (text += c));
          res.on("end", () => (res.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(`AI double ${what}: ${res.statusCode}`))));
        },
      );
      req.on("error", reject);
      req.end(body === undefined ? undefined : JSON.stringify(body));
    });
  return {
    port: info.port,
    ca: info.ca,
    stop,
    requests: () => control("GET", "requests"),
    clearRequests: () => control("POST", "requests/clear", {}),
    script: (canned) => control("POST", "script", canned),
    setModels: (models) => control("POST", "models", { models }),
  };
}

/** Debian's chromium, headless, with a fresh profile. */
export async function launchBrowser() {
  const profile = tempDir("qv-profile-");
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1200, height: 750 },
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      // The browser looks up no name at all: every page it opens is on loopback.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.*",
    ],
  });
  cleanups.push(() => ctx.close());
  return ctx;
}

/**
 * Opens the page in a new tab with the stub bridge fed `info` ({port, token} or null); collects
 * console errors and policy violations in `page.problems`.
 */
export async function openPage(ctx, url, info, { beforeLoad } = {}) {
  const page = await ctx.newPage();
  if (beforeLoad) beforeLoad(page);
  page.problems = [];
  page.on("console", (m) => {
    if (m.type() === "error") page.problems.push(m.text());
  });
  page.on("pageerror", (e) => page.problems.push(String(e)));
  await page.addInitScript((i) => {
    window.__QV_STUB_BRIDGE__ = { info: i };
  }, info);
  await page.goto(url);
  return page;
}

/** Points the stub bridge at another backend. */
export async function setStubInfo(page, info) {
  await page.evaluate((i) => {
    window.__QV_STUB_BRIDGE__ = { info: i };
  }, info);
}

/** Fills the sign-in card and presses "Entrar". */
export async function submitSignIn(page, email, password) {
  await page.getByLabel("E-mail", { exact: true }).fill(email, { timeout: 20000 });
  await page.getByLabel("Senha", { exact: true }).fill(password);
  await page.getByRole("button", { name: "Entrar", exact: true }).click();
}

/** Waits for the main frame's top bar showing the signed-in user. */
export async function signedInAs(page, email) {
  await page.locator(".topbar").getByText(email, { exact: true }).waitFor({ timeout: 30000 });
}

export async function shot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
}

/**
 * A virtual X display (xvfb-run) for the desktop program: its environment and a stop function. Test
 * files run side by side, so each looks for a free display from a random number on (xvfb-run -a takes
 * the first free one after it) and tries again when another file took the same one meanwhile.
 */
export async function startDisplay() {
  let last;
  for (let attempt = 0; attempt < 4; attempt++) {
    try {
      return await startDisplayFrom(200 + Math.floor(Math.random() * 3000));
    } catch (e) {
      last = e;
    }
  }
  throw last;
}

function startDisplayFrom(n) {
  const proc = spawn(
    "xvfb-run",
    ["-a", "-n", String(n), "-s", "-screen 0 1400x900x24 -nolisten tcp", "sh", "-c", 'echo "QV-DISPLAY $DISPLAY $XAUTHORITY"; exec cat >/dev/null'],
    { stdio: ["pipe", "pipe", "ignore"] },
  );
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: proc.stdout });
    const timer = setTimeout(() => {
      proc.kill();
      reject(new Error("no virtual display"));
    }, 20000);
    proc.on("exit", () => {
      clearTimeout(timer);
      reject(new Error("the virtual display did not start"));
    });
    rl.on("line", (line) => {
      if (!line.startsWith("QV-DISPLAY ")) return;
      clearTimeout(timer);
      const [, display, xauth] = line.split(" ");
      resolve({ env: { DISPLAY: display, XAUTHORITY: xauth }, stop: () => proc.stdin.end() });
    });
  });
}

/**
 * The environment of the desktop program on a virtual display: a home folder of its own, no session
 * bus, and the cloud API double (plain http to loopback needs the development mode).
 */
export function desktopEnv(display, home, apiBaseUrl) {
  return {
    ...display.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, ".local/share"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
    XDG_CONFIG_HOME: path.join(home, ".config"),
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(home, "no-bus")}`,
    QUORVANE_API_BASE_URL: apiBaseUrl,
    QUORVANE_DEV_ALLOW_HTTP: "1",
  };
}

/** xdotool on the display of `env`; throws when it fails. */
export function xdo(env, ...args) {
  const r = spawnSync("xdotool", args, { env: { ...process.env, ...env } });
  if (r.status !== 0) throw new Error(`xdotool ${args.join(" ")}: ${r.stderr}`);
}

/** Types the e-mail and the password into the desktop program's sign-in card and submits it. */
export function keyboardSignIn(env, email, password) {
  // No window manager: a click on the e-mail field gives the window the keyboard.
  xdo(env, "mousemove", "600", "362", "click", "1");
  xdo(env, "type", "--delay", "20", email);
  xdo(env, "key", "Tab");
  xdo(env, "type", "--delay", "20", password);
  xdo(env, "key", "Return");
}

/**
 * Answers the page's own question dialog (a confirmation or a text question) once it shows: `fill`
 * replaces the field's text; `key` ("Enter" or "Escape") answers from the keyboard, else the button
 * "OK" (`accept`) or "Cancelar" is clicked. Answers the question's text and the field's first value.
 */
export async function answerQuestion(page, { accept = true, fill, key } = {}) {
  const d = page.locator(".ask-dialog");
  await d.waitFor();
  const text = await d.locator(".ask-text").innerText();
  const field = d.locator("input");
  const value = (await field.count()) ? await field.inputValue() : null;
  if (fill !== undefined) await field.fill(fill);
  if (key) await page.keyboard.press(key);
  else await d.getByRole("button", { name: accept ? "OK" : "Cancelar", exact: true }).click();
  await d.waitFor({ state: "detached" });
  return { text, value };
}
