// The frame under load: many tabs keep the selected one in sight, the narrowest of four
// side-by-side panes keeps its close button reachable, and the divider and modal follow the
// stylesheet. Local shells on the real backend, the cloud API double for the sign-in.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { cleanupAll, openPage, shot, startPageWorld, startSidecar } from "./lib.mjs";
import { paneIds, signIn } from "./term_lib.mjs";

const EMAIL = "fabio@quorvane.test";
const PASSWORD = "fabio-senha-123";

let ctx;
let site;
let cloud;
before(async () => {
  ({ site, ctx, cloud } = await startPageWorld(EMAIL, PASSWORD));
});
after(cleanupAll);

/** Whether the element's box lies inside the container's box, sideways. */
async function shownIn(page, el, container) {
  const [e, c] = await Promise.all([el.boundingBox(), container.boundingBox()]);
  return !!e && !!c && e.width > 0 && e.x >= c.x - 0.5 && e.x + e.width <= c.x + c.width + 0.5;
}

describe("frame", () => {
  it("keeps the selected tab in sight with twelve tabs", async () => {
    const sc = await startSidecar({ apiBaseUrl: cloud.baseUrl });
    const page = await openPage(ctx, site.url, { port: sc.port, token: sc.token });
    await signIn(page, EMAIL, PASSWORD);
    for (let i = 0; i < 12; i++) {
      await page.getByRole("button", { name: "+ Terminal local" }).click();
      await page.locator(".tab-strip .tab").nth(i + 1).waitFor();
    }
    // The tabs scroll sideways in their own list; the broadcast controls beside it stay put.
    const strip = page.locator(".tab-strip .tab-list");
    const tabs = page.locator(".tab-strip .tab");
    assert.equal(await tabs.count(), 13);
    const overflow = await strip.evaluate((el) => el.scrollWidth - el.clientWidth);
    assert.ok(overflow > 0, "twelve tabs overflow the strip");
    const active = page.locator(".tab-strip .tab.active");
    assert.match(await tabs.last().getAttribute("class"), /\bactive\b/, "the last tab is the selected one");
    await page.waitForTimeout(200);
    assert.ok(await shownIn(page, active, strip), "the last tab, selected, is in sight");
    await shot(page, "frame-twelve-tabs");

    // Back to the management tab (first), then the last tab again through the keyboard.
    await tabs.first().click();
    await page.waitForTimeout(200);
    assert.ok(await shownIn(page, tabs.first(), strip));
    await page.keyboard.press("Control+Shift+Tab");
    await page.locator(".tab-strip .tab").last().and(page.locator(".tab.active")).waitFor();
    await page.waitForTimeout(200);
    assert.ok(await shownIn(page, tabs.last(), strip), "the selected last tab scrolled back into sight");
    assert.deepEqual(page.problems, []);
    await page.close();
    await sc.stop();
  });

  it("four side-by-side panes each keep a reachable close button and a one-line bar", async () => {
    const sc = await startSidecar({ apiBaseUrl: cloud.baseUrl });
    const page = await openPage(ctx, site.url, { port: sc.port, token: sc.token });
    await signIn(page, EMAIL, PASSWORD);

    // The sidebar's divider takes the stylesheet's border colour.
    assert.equal(await page.locator(".sidebar hr").evaluate((el) => getComputedStyle(el).borderTopColor), "rgb(46, 51, 64)");

    await page.getByRole("button", { name: "+ Terminal local" }).click();
    for (let n = 1; n < 4; n++) {
      const ids = await paneIds(page);
      await page.locator(`.term-pane[data-pane="${ids[ids.length - 1]}"]`).getByTitle("Dividir lado a lado").click();
      if (n === 1) {
        // The host picker is a modal of the stylesheet's width.
        const box = await page.locator(".modal.host-picker").boundingBox();
        assert.equal(Math.round(box.width), 440);
      }
      await page.getByRole("button", { name: "Mesmo host (Terminal local)" }).click();
      await page.locator(".pane-area:visible .term-pane").nth(n).waitFor();
    }
    const ids = await paneIds(page);
    assert.equal(ids.length, 4);
    const widths = [];
    for (const id of ids) {
      const pane = page.locator(`.term-pane[data-pane="${id}"]`);
      const bar = pane.locator(".pane-bar");
      const close = pane.getByTitle("Fechar painel");
      const [p, b, c] = await Promise.all([pane.boundingBox(), bar.boundingBox(), close.boundingBox()]);
      widths.push(p.width);
      assert.ok(c.x >= p.x && c.x + c.width <= p.x + p.width + 0.5, `pane ${id}: ✕ inside the pane`);
      assert.ok(c.y >= b.y && c.y + c.height <= b.y + b.height + 0.5, `pane ${id}: ✕ inside the bar`);
      // Nothing covers it: the point at its centre is the button itself.
      const hit = await page.evaluate(
        ([x, y, id]) => document.elementFromPoint(x, y) === document.querySelector(`.term-pane[data-pane="${id}"] [title="Fechar painel"]`),
        [c.x + c.width / 2, c.y + c.height / 2, id],
      );
      assert.ok(hit, `pane ${id}: ✕ reachable`);
      const label = pane.locator(".pane-label");
      const l = await label.boundingBox();
      assert.ok(l.height <= b.height, `pane ${id}: the label stays on the bar's one line`);
    }
    assert.ok(Math.min(...widths) < 200, `the narrowest pane is narrow: ${widths}`);
    await shot(page, "frame-four-panes-side-by-side");

    // The narrowest pane's ✕ really closes it.
    const narrowest = ids[widths.indexOf(Math.min(...widths))];
    await page.locator(`.term-pane[data-pane="${narrowest}"]`).getByTitle("Fechar painel").click();
    await page.locator(`.term-pane[data-pane="${narrowest}"]`).waitFor({ state: "detached" });
    assert.equal((await paneIds(page)).length, 3);
    assert.deepEqual(page.problems, []);
    await page.close();
    await sc.stop();
  });
});
