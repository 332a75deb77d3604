// The page's controls as the desktop program's webview (WebKitGTK) draws them, under a virtual display
// in a small window: a select drawn dark, and the VPN view with its import card open, whose footer
// note is whole and has no light scroll-bar track drawn over it. Read from the screen's pixels.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, describe, it } from "node:test";
import { ARTIFACTS, BUILD, cleanupAll, desktopEnv, startCloudDouble, startDisplay, tempDir, xdo } from "./lib.mjs";
import { startPageProgram, until } from "./desktop_lib.mjs";

const PROGRAM = path.join(BUILD, "quorvane-pagetest");
const EMAIL = "olga@quorvane.test";
const PASSWORD = "olga-senha-123";
/** A window short enough for the VPN view to scroll with its import card open. */
const WINDOW = ["1000", "520"];
after(cleanupAll);

/** The screen as a PNG file (also kept as a test artifact under `name`). */
function screen(env, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, `${name}.png`);
  const r = spawnSync("import", ["-window", "root", file], { env: { ...process.env, ...env } });
  assert.equal(r.status, 0, String(r.stderr));
  return file;
}

/** The brightest grey level (0 to 1) of a rectangle of the picture. */
function brightest(file, { x, y, w, h }) {
  const r = spawnSync("convert", [file, "-crop", `${Math.round(w)}x${Math.round(h)}+${Math.round(x)}+${Math.round(y)}`, "-colorspace", "Gray", "-format", "%[fx:maxima]", "info:"]);
  assert.equal(r.status, 0, String(r.stderr));
  return Number(String(r.stdout).trim());
}

const rectOf = (p, find) => p.evaluate(`(() => { const e = ${find}; return e ? e.getBoundingClientRect().toJSON() : null; })()`);

async function clickAt(p, env, find, what) {
  const r = await until(() => rectOf(p, find), 15000, what);
  xdo(env, "mousemove", String(Math.round(r.x + r.width / 2)), String(Math.round(r.y + r.height / 2)), "click", "1");
}

const item = (name) => `[...document.querySelectorAll(".sidebar > .item")].find((x) => x.innerText.trim().endsWith(${JSON.stringify(name)}))`;
const button = (text) => `[...document.querySelectorAll("button, [role=tab]")].find((x) => x.innerText.trim() === ${JSON.stringify(text)})`;

describe("the page in the desktop program's webview", { skip: !fs.existsSync(PROGRAM) && `not built: ${PROGRAM}` }, () => {
  it("draws selects dark, and no light scroll-bar track over the VPN view's footer note", async () => {
    const home = tempDir("qv-look-home-");
    const cloud = await startCloudDouble();
    await cloud.account({ email: EMAIL, password: PASSWORD });
    const display = await startDisplay();
    const env = desktopEnv(display, home, cloud.baseUrl);
    const p = startPageProgram(PROGRAM, ["--test-eval-stdin"], env);
    try {
      await until(async () => (await p.evaluate("document.body.innerText")).includes("Entre com sua conta"), 60000, "the sign-in card");
      await clickAt(p, env, 'document.querySelector("input")', "the e-mail field");
      xdo(env, "type", "--delay", "20", EMAIL);
      xdo(env, "key", "Tab");
      xdo(env, "type", "--delay", "20", PASSWORD);
      xdo(env, "key", "Return");
      await until(() => p.evaluate('!!document.querySelector(".topbar")'), 30000, "the main frame");
      for (const id of String(spawnSync("xdotool", ["search", "--pid", String(p.proc.pid)], { env: { ...process.env, ...env } }).stdout).trim().split("\n")) {
        spawnSync("xdotool", ["windowsize", id, ...WINDOW], { env: { ...process.env, ...env } });
      }
      await until(async () => (await p.evaluate("innerHeight")) === Number(WINDOW[1]), 10000, "the smaller window");

      // A select (the import source) in the page's palette, not the platform's white box.
      await clickAt(p, env, item("Settings"), "Settings");
      await clickAt(p, env, button("Importar"), "the Importar tab");
      const select = await until(() => rectOf(p, 'document.querySelector(".import-panel select")'), 10000, "the source select");
      await new Promise((r) => setTimeout(r, 500));
      const settings = screen(env, "desktop-look-select");
      const inner = { x: select.x + 4, y: select.y + 4, w: select.width - 40, h: select.height - 8 };
      const bg = brightest(settings, { ...inner, w: 3 });
      assert.ok(bg < 0.3, `the select's box is drawn at grey level ${bg}`);

      // The VPN view with its import card open, scrolled to the end.
      await clickAt(p, env, item("VPN"), "VPN");
      await clickAt(p, env, button("+ Importar .conf"), "+ Importar .conf");
      await until(() => p.evaluate('!!document.querySelector(".vpn-import")'), 10000, "the import card");
      const m = await p.evaluate(`(() => {
        const b = document.querySelector(".view-body");
        b.scrollTo(0, b.scrollHeight);
        const r = b.getBoundingClientRect();
        return { scrolls: b.scrollHeight > b.clientHeight, left: r.left, top: r.top, right: r.right, bottom: r.bottom, inner: r.left + b.clientWidth };
      })()`);
      assert.ok(m.scrolls, "the view scrolls in this window (else this proves nothing)");
      await new Promise((r) => setTimeout(r, 500));
      const note = await rectOf(p, 'document.querySelector(".vpn-note")');
      const vpn = screen(env, "desktop-look-vpn");
      assert.ok(note.bottom <= m.bottom + 0.5, `the note ends at ${note.bottom}, the view at ${m.bottom}`);
      assert.ok(note.right <= m.inner + 0.5, `the note reaches ${note.right}, under a scroll bar from ${m.inner}`);
      // The strip at the view's right edge, at rest: the thumb (the page's border colour) or nothing, never a light track.
      const edge = brightest(vpn, { x: m.right - 12, y: m.top + 4, w: 12, h: m.bottom - m.top - 8 });
      assert.ok(edge < 0.4, `a light scroll-bar track at the view's right edge (grey level ${edge})`);
    } finally {
      await p.stop();
      display.stop();
    }
  });
});
