// The main frame's road: terminal tabs, split panes, the saved layout and the terminal pane,
// against the real backend (local shells) and the cloud API double.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { cleanupAll, openPage, shot, startPageWorld, startSidecar } from "./lib.mjs";
import { inState, paneIds, signIn as signInAs, typeIn, waitBuffer } from "./term_lib.mjs";

const signIn = (page) => signInAs(page, EMAIL, PASSWORD);
const connected = (page, id) => inState(page, id, "connected", 20000);

const EMAIL = "tania@quorvane.test";
const PASSWORD = "tania-senha-123";

let ctx;
let site;
let cloud;
before(async () => {
  ({ site, ctx, cloud } = await startPageWorld(EMAIL, PASSWORD));
});
after(cleanupAll);

describe("terminal tabs", () => {
  it("opens a local terminal, splits it, finds the layout again after a reload, and exit closes a pane", async () => {
    const sc = await startSidecar({ apiBaseUrl: cloud.baseUrl });
    const page = await openPage(ctx, site.url, { port: sc.port, token: sc.token });
    await signIn(page);

    await page.getByRole("button", { name: "+ Terminal local" }).click();
    let [p1] = await paneIds(page);
    await connected(page, p1);
    await typeIn(page, p1, "echo qv-$((6*7))\n");
    await waitBuffer(page, p1, /^qv-42$/m);
    assert.equal(await page.locator(".tab-strip .tab").count(), 2, "management tab and one terminal tab");

    // Split side by side with the same host.
    await page.locator(`.term-pane[data-pane="${p1}"]`).getByTitle("Dividir lado a lado").click();
    await page.getByText("Dividir — escolher host", { exact: true }).waitFor();
    await page.getByRole("button", { name: "Mesmo host (Terminal local)" }).click();
    const two = await paneIds(page);
    assert.equal(two.length, 2);
    await connected(page, two[1]);
    await typeIn(page, two[1], "echo second-$((2+3))\n");
    await waitBuffer(page, two[1], /^second-5$/m);
    const boxes = await Promise.all(two.map((id) => page.locator(`.term-pane[data-pane="${id}"]`).boundingBox()));
    assert.ok(boxes[1].x > boxes[0].x + boxes[0].width / 2, "the new pane sits on the right");
    await shot(page, "terminal-split");

    // The layout is saved 400 ms after the change; a reload restores one tab with two panes.
    const end = Date.now() + 10000;
    for (;;) {
      const s = (await page.evaluate(() => window.__qvCall("settings.session_get", {}))).session;
      if (s?.tabs?.[0]?.root?.kind === "split") {
        assert.deepEqual(s.tabs[0].root, {
          kind: "split",
          dir: "row",
          ratio: 0.5,
          a: { kind: "leaf", local: true },
          b: { kind: "leaf", local: true },
        });
        break;
      }
      assert.ok(Date.now() < end, `layout not saved: ${JSON.stringify(s)}`);
      await page.waitForTimeout(100);
    }
    await page.reload();
    await signIn(page);
    await page.locator(".pane-area:visible .term-pane").nth(1).waitFor({ timeout: 20000 });
    const restored = await paneIds(page);
    assert.equal(restored.length, 2);
    for (const id of restored) await connected(page, id);
    assert.equal(await page.locator(".tab-strip .tab").count(), 2);

    // exit in the right pane closes that pane (4000) and the left one takes the focus.
    await typeIn(page, restored[1], "exit\n");
    await page.locator(`.term-pane[data-pane="${restored[1]}"]`).waitFor({ state: "detached", timeout: 15000 });
    assert.deepEqual(await paneIds(page), [restored[0]]);
    await typeIn(page, restored[0], "exit\n");
    await page.locator(".tab-strip").waitFor({ state: "detached", timeout: 15000 });

    assert.deepEqual(page.problems, []);
    await page.close();
    await sc.stop();
  });

  it("splitting stops at four panes and closing the tab ends its sessions", async () => {
    const sc = await startSidecar({ apiBaseUrl: cloud.baseUrl });
    const page = await openPage(ctx, site.url, { port: sc.port, token: sc.token });
    await signIn(page);
    await page.getByRole("button", { name: "+ Terminal local" }).click();
    for (let n = 1; n < 4; n++) {
      const ids = await paneIds(page);
      await page.locator(`.term-pane[data-pane="${ids[ids.length - 1]}"]`).getByTitle(n % 2 ? "Dividir empilhado" : "Dividir lado a lado").click();
      await page.getByRole("button", { name: "Mesmo host (Terminal local)" }).click();
      await page.locator(".pane-area:visible .term-pane").nth(n).waitFor();
    }
    const ids = await paneIds(page);
    assert.equal(ids.length, 4);
    for (const id of ids) await connected(page, id);
    for (const id of ids) {
      const btns = page.locator(`.term-pane[data-pane="${id}"]`).getByTitle("Limite de painéis atingido");
      assert.equal(await btns.count(), 2);
      for (const b of await btns.all()) assert.equal(await b.isDisabled(), true);
    }
    // Broadcast: armed with every pane marked, typing in one pane reaches the others.
    await page.getByTitle("Marcar todos os painéis").click();
    await page.getByRole("button", { name: "⇉ Broadcast" }).click();
    await page.getByText("⇉ BROADCAST LIGADO — o teclado é espelhado para 4 painel(is) marcado(s)").waitFor();
    await typeIn(page, ids[0], "echo mirror-$((3*3))\n");
    for (const id of ids) await waitBuffer(page, id, /^mirror-9$/m);
    await shot(page, "terminal-four-panes");

    await page.locator(".tab-strip .tab-close").click();
    await page.locator(".tab-strip").waitFor({ state: "detached" });
    assert.deepEqual(page.problems, []);
    await page.close();
    await sc.stop();
  });

  it("the focused cursor blinks without an animation the page would draw on every refresh", async () => {
    const sc = await startSidecar({ apiBaseUrl: cloud.baseUrl });
    const page = await openPage(ctx, site.url, { port: sc.port, token: sc.token });
    await signIn(page);
    await page.getByRole("button", { name: "+ Terminal local" }).click();
    const [id] = await paneIds(page);
    await connected(page, id);
    const pane = `.term-pane[data-pane="${id}"]`;
    await page.locator(`${pane} .xterm-helper-textarea`).focus();
    // The cursor's background seen every 100 ms for two seconds: shown, hidden, shown again.
    const seen = await page.evaluate(async (sel) => {
      const out = [];
      for (let i = 0; i < 20; i++) {
        const c = document.querySelector(`${sel} .xterm-rows .xterm-cursor`);
        out.push(c ? getComputedStyle(c).backgroundColor : "none");
        await new Promise((r) => setTimeout(r, 100));
      }
      return { out, animations: document.getAnimations().length };
    }, pane);
    assert.equal(seen.animations, 0, "no running animation");
    assert.ok(!seen.out.includes("none"), "the cursor is drawn");
    const hidden = seen.out.map((bg) => bg === "rgba(0, 0, 0, 0)");
    assert.ok(hidden.includes(true) && hidden.includes(false), `blinks: ${seen.out.join(", ")}`);
    assert.ok(hidden.indexOf(true) < hidden.lastIndexOf(false), "shown again after hiding");

    // Typing shows the cursor at once; after a blur it stays shown.
    await typeIn(page, id, "x");
    await waitBuffer(page, id, /x$/m);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    assert.equal(await page.locator(`${pane} .term-host.cursor-off`).count(), 0);
    await page.locator(".sidebar").first().click({ position: { x: 5, y: 5 } });
    await page.waitForTimeout(1200);
    assert.equal(await page.locator(`${pane} .term-host.cursor-off`).count(), 0, "no blink without focus");
    assert.deepEqual(page.problems, []);
    await page.close();
    await sc.stop();
  });
});
