// The window as a new user meets it, against the built page, the real backend, the cloud API double
// and a real sshd: selects readable in the page's dark palette whatever the system's theme, terminal
// cells as wide as the characters they hold, the installed monospace font, panes that show whole
// columns, and the layout rough edges (host cards and recent hosts on one line, the tab strip with
// five tabs and broadcast armed, the connect password field, the host editor's buttons, the settings
// and VPN views, the provider notices).
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe, it } from "node:test";
import { cleanupAll, launchBrowser, openPage, shot, startCloudDouble, startSidecar, startStaticServer } from "./lib.mjs";
import { LAUNCHER, startSshd } from "./sshd_lib.mjs";
import { inState, pane, paneIds, signIn, typeIn, waitBuffer } from "./term_lib.mjs";

const EMAIL = "nina@quorvane.test";
const PASSWORD = "nina-senha-123";
/** The font the installer brings, which fontconfig gives for the default list's "Courier New". */
const INSTALLED_MONO = "Liberation Mono";
const LONG = "servidor-de-banco-de-dados-principal-da-filial";

let ctx, site, cloud, sshd, sc, page;
before(async () => {
  if (!fs.existsSync(LAUNCHER)) return;
  site = await startStaticServer();
  ctx = await launchBrowser();
  cloud = await startCloudDouble();
  await cloud.account({ email: EMAIL, password: PASSWORD });
  sshd = await startSshd();
  sc = await startSidecar({ apiBaseUrl: cloud.baseUrl });
  page = await openPage(ctx, site.url, { port: sc.port, token: sc.token });
  page.setDefaultTimeout(15000);
  await signIn(page, EMAIL, PASSWORD);
});
after(async () => {
  await sshd?.stop();
  await cleanupAll();
});

const view = () => page.locator(".view");
const modal = () => page.locator(".modal").last();
const vault = (method, params = {}) => page.evaluate(([m, p]) => window.__qvCall(m, p), [method, params]);
const rect = (loc) => loc.evaluate((e) => e.getBoundingClientRect().toJSON());

async function goTo(name) {
  const exact = new RegExp(`^${name}$`);
  await page.locator(".sidebar > .item").filter({ has: page.locator("span", { hasText: exact }) }).click();
  await view().locator("h2").filter({ hasText: exact }).waitFor();
}

/** Relative luminance (WCAG) of a computed colour "rgb(r, g, b)". */
function luminance(css) {
  const [r, g, b] = css.match(/[\d.]+/g).slice(0, 3).map((v) => {
    const c = Number(v) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
const contrast = (a, b) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};
const opaque = (css) => !/^rgba\(.*, 0\)$/.test(css) && css !== "transparent";

/** The colours of every select of the page and of their options, and the page's colour scheme. */
const selectColours = () =>
  page.evaluate(() => {
    const c = (e) => ({ bg: getComputedStyle(e).backgroundColor, fg: getComputedStyle(e).color });
    return {
      scheme: getComputedStyle(document.documentElement).colorScheme,
      selects: [...document.querySelectorAll("select")].map((s) => ({ name: s.getAttribute("aria-label") || s.id, ...c(s), options: [...s.options].map(c) })),
    };
  });

/** The names of the platform fonts that drew `selector`'s first element (through the DevTools protocol). */
async function platformFonts(selector) {
  const cdp = await ctx.newCDPSession(page);
  try {
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    const { root } = await cdp.send("DOM.getDocument", { depth: -1 });
    const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
    assert.ok(nodeId, `no ${selector}`);
    const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
    return fonts.map((f) => f.familyName);
  } finally {
    await cdp.detach();
  }
}

/**
 * For each pane of the shown tab: how far its terminal's cells reach past what shows them whole, the
 * pane's clip or the widget's vertical scroll bar (drawn over the cells at the right).
 */
const overhang = () =>
  page.locator(".pane-area:visible .term-pane").evaluateAll((els) =>
    els.map((el) => {
      const slot = el.closest(".pane-slot").getBoundingClientRect();
      const bar = el.querySelector(".xterm-scrollable-element > .scrollbar.vertical")?.getBoundingClientRect();
      const screen = el.querySelector(".xterm-screen").getBoundingClientRect();
      const t = window.__qvTerms[el.dataset.pane];
      return { pane: el.dataset.pane, cols: t.cols, past: screen.right - Math.min(slot.right, bar ? bar.left : slot.right) };
    }),
  );

/** The cell `x` of the cursor's line in pane `id`: its text and width, and the cursor's column. */
const cellAt = (id, y, x) =>
  page.evaluate(
    ([id, y, x]) => {
      const b = window.__qvTerms[id].buffer.active;
      const cell = b.getLine(b.baseY + y)?.getCell(x);
      return { chars: cell?.getChars() ?? null, width: cell?.getWidth() ?? null };
    },
    [id, y, x],
  );
const cursor = (id) => page.evaluate((id) => ({ x: window.__qvTerms[id].buffer.active.cursorX, y: window.__qvTerms[id].buffer.active.cursorY }), id);

describe("the window as a new user meets it", { skip: !fs.existsSync(LAUNCHER) && `${LAUNCHER} not built` }, () => {
  it("draws every select and its options in the page's dark palette, in a light and a dark system theme", async () => {
    await view().getByRole("button", { name: "+ Novo host" }).first().click();
    await modal().locator("select").first().waitFor();
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      const got = await selectColours();
      assert.equal(got.scheme, "dark", "native controls follow the page's dark palette");
      assert.ok(got.selects.length >= 2, JSON.stringify(got));
      for (const s of got.selects) {
        assert.ok(luminance(s.bg) < 0.05 && contrast(s.fg, s.bg) >= 7, `${scheme}: select ${s.name} ${s.fg} on ${s.bg}`);
        for (const o of s.options) {
          // A transparent option lets the platform paint its own (white) list behind light text.
          assert.ok(opaque(o.bg) && contrast(o.fg, o.bg) >= 7, `${scheme}: an option of ${s.name}: ${o.fg} on ${o.bg}`);
        }
      }
      await shot(page, `look-selects-${scheme}`);
    }
    await page.emulateMedia({ colorScheme: null });
  });

  it("keeps the host editor's Criar and Cancelar in sight without scrolling", async () => {
    await page.setViewportSize({ width: 1200, height: 600 });
    try {
      const m = modal();
      // At the top of the form, as it opens.
      const box = await m.evaluate((e) => {
        e.scrollTop = 0;
        return { scrolls: e.scrollHeight > e.clientHeight, ...e.getBoundingClientRect().toJSON() };
      });
      assert.ok(box.scrolls, "the editor is longer than the window (else this proves nothing)");
      for (const name of ["Criar", "Cancelar"]) {
        const b = await rect(m.getByRole("button", { name, exact: true }).last());
        assert.ok(b.top >= box.top && b.bottom <= box.bottom && b.bottom <= 600, `${name} at ${b.top}..${b.bottom}, modal ${box.top}..${box.bottom}`);
      }
      await shot(page, "look-host-editor");
      await m.getByRole("button", { name: "Cancelar", exact: true }).last().click();
      await m.waitFor({ state: "detached" });
    } finally {
      await page.setViewportSize({ width: 1200, height: 750 });
    }
  });

  it("shows a Telnet card, a local card and a recent host on one line each", async () => {
    const telnet = await vault("vault.create_host", { label: LONG, address: "127.0.0.9", protocol: "telnet", port: 2323 });
    await vault("vault.create_host", { label: "esta máquina aqui", address: "127.0.0.1", port: sshd.port });
    // A recent host with a long label and a group.
    await page.evaluate((h) => {
      localStorage.setItem(
        "quorvane.quickAccess.v1",
        JSON.stringify({ favorites: [], usage: { [h.id]: { count: 1, lastUsed: Date.now() } }, hosts: { [h.id]: { ...h, group: "produção-sudeste" } } }),
      );
    }, telnet);
    await page.reload();
    await signIn(page, EMAIL, PASSWORD);
    await view().locator(".host-card").nth(1).waitFor();
    for (const card of await view().locator(".host-card").all()) {
      const line = card.locator(".host-name-line");
      const [label, actions] = await Promise.all([rect(line.locator(".host-label")), rect(line.locator(".host-actions"))]);
      assert.ok(actions.top < label.bottom && actions.bottom > label.top, `${await card.innerText()}: the icons left the label's line`);
      assert.ok((await line.evaluate((e) => e.scrollWidth - e.clientWidth)) <= 0, "nothing sticks out of the card's line");
    }
    const recent = page.locator(".sidebar .qa-entry").filter({ hasText: "servidor-de" });
    const entry = await recent.evaluate((e) => ({ h: e.getBoundingClientRect().height, over: e.scrollWidth - e.clientWidth }));
    const plain = await rect(page.locator(".sidebar > .item").first());
    assert.ok(entry.h <= plain.height + 1 && entry.over <= 0, `the recent host takes ${entry.h}px (a one-line item ${plain.height}px), ${entry.over}px past its width`);
    await shot(page, "look-host-cards");
  });

  it("sizes terminal cells by Unicode 11: emoji and CJK two cells, combining marks none", async () => {
    await page.getByRole("button", { name: "+ Terminal local" }).click();
    const [id] = await paneIds(page);
    await inState(page, id, "connected", 20000);
    // Typed as ASCII escapes: 🙂 (U+1F642), 中 (U+4E2D) and e with U+0301, each followed by a marker.
    await typeIn(page, id, "clear; printf '\\360\\237\\231\\2025678\\n\\344\\270\\255A\\ne\\314\\201x\\n'; printf '\\360\\237\\231\\202'; read -r _\n");
    await waitBuffer(page, id, /^🙂5678$/m);
    const rows = (await page.evaluate((id) => {
      const b = window.__qvTerms[id].buffer.active;
      const out = [];
      for (let i = 0; i < b.length; i++) out.push(b.getLine(i)?.translateToString(true) ?? "");
      return out;
    }, id));
    const y0 = rows.findIndex((r) => r === "🙂5678") - (await page.evaluate((id) => window.__qvTerms[id].buffer.active.baseY, id));
    assert.deepEqual(await cellAt(id, y0, 0), { chars: "🙂", width: 2 });
    assert.deepEqual(await cellAt(id, y0, 2), { chars: "5", width: 1 }, "the next character sits two cells on");
    assert.deepEqual(await cellAt(id, y0 + 1, 0), { chars: "中", width: 2 });
    assert.deepEqual(await cellAt(id, y0 + 1, 2), { chars: "A", width: 1 });
    assert.deepEqual(await cellAt(id, y0 + 2, 0), { chars: "e\u0301", width: 1 }, "the combining mark joins its letter's cell");
    assert.deepEqual(await cellAt(id, y0 + 2, 1), { chars: "x", width: 1 });
    // The cursor stands after the emoji's two cells while the shell waits.
    assert.deepEqual(await cursor(id), { x: 2, y: y0 + 3 });
    await typeIn(page, id, "\n");
    await shot(page, "look-wide-characters");
  });

  it("draws terminals in the installed monospace font and shows whole columns beside a split and the chat dock", async () => {
    const [id] = await paneIds(page);
    // The emoji of the earlier output come from the emoji font; every other character from the installed one.
    const fonts = await platformFonts(`.term-pane[data-pane="${id}"] .xterm-rows > div`);
    assert.deepEqual(fonts.filter((f) => f !== "Noto Color Emoji"), [INSTALLED_MONO]);
    await pane(page, id).getByTitle("Dividir lado a lado").click();
    await page.getByRole("button", { name: "Mesmo host (Terminal local)" }).click();
    const two = await paneIds(page);
    assert.equal(two.length, 2);
    await inState(page, two[1], "connected", 20000);
    await page.getByRole("button", { name: "💬 Chat" }).click();
    await page.locator(".chat-dock").waitFor();
    // Past the resize debounce, every pane's cells end inside the pane.
    await page.waitForTimeout(600);
    for (const p of await overhang()) assert.ok(p.past <= 0, `pane ${p.pane}: ${p.cols} columns reach ${p.past}px past its edge`);
    await typeIn(page, two[1], "printf '%*s|\\n' $((COLUMNS-1)) fim\n");
    await waitBuffer(page, two[1], / +fim\|$/m);
    await shot(page, "look-split-with-chat");
  });

  it("keeps ⚡ Macro whole, without a scroll bar, with five tabs and broadcast armed", async () => {
    // A window where five tabs and the broadcast controls do not fit side by side.
    await page.setViewportSize({ width: 1000, height: 750 });
    for (let i = 0; i < 3; i++) {
      const before = await page.locator(".tab-strip .tab").count();
      await page.getByRole("button", { name: "+ Terminal local" }).click();
      await page.locator(".tab-strip .tab").nth(before).waitFor();
    }
    assert.equal(await page.locator(".tab-strip .tab").count(), 5);
    await page.locator(".tab-strip .tab").nth(1).click();
    await page.getByRole("button", { name: /⇉ Broadcast/ }).click();
    await page.getByRole("button", { name: /⇉ Broadcast · / }).waitFor();
    const strip = await page.locator(".tab-strip").evaluate((e) => ({ ...e.getBoundingClientRect().toJSON(), sideways: e.scrollWidth - e.clientWidth, bar: e.offsetHeight - e.clientHeight - 1 }));
    const macro = await rect(page.getByRole("button", { name: "⚡ Macro" }));
    assert.ok(macro.left >= strip.left && macro.right <= strip.right, `⚡ Macro at ${macro.left}..${macro.right}, strip ${strip.left}..${strip.right}`);
    assert.equal(strip.sideways, 0, "the strip itself never scrolls");
    assert.equal(strip.bar, 0, "no scroll bar eats the strip's height");
    const tabs = await page.locator(".tab-strip .tab-list").evaluate((e) => e.scrollWidth - e.clientWidth);
    assert.ok(tabs > 0, "the tabs themselves do not fit (else this proves nothing)");
    await shot(page, "look-five-tabs-broadcast");
    await page.setViewportSize({ width: 1200, height: 750 });
    await page.getByRole("button", { name: /⇉ Broadcast/ }).click();
    while (await page.locator(".tab-strip .tab-close").count()) await page.locator(".tab-strip .tab-close").first().click();
  });

  it("gives the connect password field the dialog's width", async () => {
    await vault("vault.create_host", { label: "senha", address: "127.0.0.1", port: sshd.port, identity: { username: sshd.user } });
    await goTo("Snippets");
    await goTo("Hosts");
    await view().locator(".host-card").filter({ hasText: "senha" }).click();
    const [id] = await paneIds(page);
    // The host key is asked about once per backend home; trusted already when an earlier run asked.
    await page.locator(`.term-pane[data-pane="${id}"]:is([data-state="need-hostkey"], [data-state="need-password"])`).waitFor({ timeout: 30000 });
    if ((await pane(page, id).getAttribute("data-state")) === "need-hostkey") await pane(page, id).getByRole("button", { name: /Confiar e conectar/ }).click();
    await inState(page, id, "need-password");
    const dialog = pane(page, id).locator(".term-overlay .dialog");
    const [d, field] = await Promise.all([
      dialog.evaluate((e) => ({ w: e.clientWidth - parseFloat(getComputedStyle(e).paddingLeft) - parseFloat(getComputedStyle(e).paddingRight) })),
      rect(dialog.locator('input[type="password"]')),
    ]);
    assert.ok(field.width >= d.w - 1, `the field is ${field.width}px of ${d.w}px`);
    await shot(page, "look-password-field");
    await pane(page, id).getByRole("button", { name: "Cancelar" }).click();
    while (await page.locator(".tab-strip .tab-close").count()) await page.locator(".tab-strip .tab-close").first().click();
  });

  it("settings: no scroll bar where nothing scrolls, and a provider notice in sight for a while", async () => {
    await goTo("Settings");
    for (const tab of await view().getByRole("tab").all()) {
      await tab.click();
      const body = await view().locator(".settings-body").evaluate((e) => ({ over: e.scrollHeight - e.clientHeight, bar: e.offsetWidth - e.clientWidth }));
      if (body.over <= 0) assert.equal(body.bar, 0, `${await tab.innerText()}: a scroll bar track with nothing to scroll`);
    }
    await view().getByRole("tab", { name: "Agente" }).click();
    // Acting on the last card, scrolled down to it.
    await page.setViewportSize({ width: 1200, height: 600 });
    const body = view().locator(".view-body");
    await view().locator(".provider-card").last().waitFor();
    assert.ok(await body.evaluate((e) => e.scrollHeight > e.clientHeight), "the provider list scrolls (else this proves nothing)");
    await body.evaluate((e) => e.scrollTo(0, e.scrollHeight));
    const last = view().locator(".provider-card").last();
    await last.getByLabel("Modelo").fill("");
    await last.getByRole("button", { name: "Salvar alterações" }).click();
    const notice = view().locator(".provider-notice");
    await notice.waitFor();
    assert.equal(await notice.innerText(), "Informe o modelo.");
    const inSight = async () => {
      const [n, b] = await Promise.all([rect(notice), rect(view().locator(".view-body"))]);
      return n.top >= b.top && n.bottom <= b.bottom;
    };
    assert.ok(await inSight(), "the notice shows where the user acted");
    await shot(page, "look-provider-notice");
    await page.waitForTimeout(4000);
    assert.equal(await notice.count(), 1, "still there after four seconds");
    await page.setViewportSize({ width: 1200, height: 750 });
  });

  it("VPN: the footer note stays whole while the import card is open", async () => {
    await page.setViewportSize({ width: 1200, height: 600 });
    try {
      await goTo("VPN");
      await view().getByRole("button", { name: "+ Importar .conf" }).click();
      const body = view().locator(".view-body");
      await body.evaluate((e) => e.scrollTo(0, e.scrollHeight));
      const note = view().locator(".vpn-note");
      const n = await note.evaluate((e) => ({ cut: e.scrollHeight - e.clientHeight, ...e.getBoundingClientRect().toJSON() }));
      const b = await rect(body);
      assert.ok(n.cut <= 0, `the note is squeezed by ${n.cut}px`);
      assert.ok(n.bottom <= b.bottom + 0.5, `the note ends at ${n.bottom}, the view at ${b.bottom}`);
      await shot(page, "look-vpn-import");
    } finally {
      await page.setViewportSize({ width: 1200, height: 750 });
    }
    assert.deepEqual(page.problems, []);
  });
});
