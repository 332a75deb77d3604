// @vitest-environment jsdom
// The page's tooltips in jsdom: shown after the delay, gone with their element, titles put back.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TOOLTIP_DELAY_MS, installTooltips } from "./tooltips";

let stop: () => void;
let host: HTMLDivElement;

beforeEach(() => {
  vi.useFakeTimers();
  host = document.createElement("div");
  host.innerHTML = `<div id="card" title="Escolher este host"><span id="inner">db</span></div><div id="plain">x</div>`;
  document.body.appendChild(host);
  stop = installTooltips(document);
});
afterEach(() => {
  stop();
  host.remove();
  vi.useRealTimers();
});

const $ = (id: string) => document.getElementById(id)!;
const over = (el: Element, from: Element | null = null) =>
  el.dispatchEvent(new MouseEvent("mouseover", { bubbles: true, clientX: 10, clientY: 10, relatedTarget: from }));
const out = (el: Element, to: Element | null) =>
  el.dispatchEvent(new MouseEvent("mouseout", { bubbles: true, relatedTarget: to }));
const tip = () => document.querySelector(".tooltip");
const flush = () => vi.advanceTimersByTimeAsync(0);

describe("page tooltips", () => {
  it("shows the hovered element's title after the delay, holding the title aside meanwhile", async () => {
    over($("inner"));
    expect($("card").hasAttribute("title")).toBe(false);
    await vi.advanceTimersByTimeAsync(TOOLTIP_DELAY_MS - 1);
    expect(tip()).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(tip()?.textContent).toBe("Escolher este host");
    out($("inner"), $("card")); // still inside the element
    expect(tip()).not.toBeNull();
    out($("card"), $("plain"));
    expect(tip()).toBeNull();
    expect($("card").getAttribute("title")).toBe("Escolher este host");
  });

  it("goes with its element when the element is removed under a still pointer", async () => {
    over($("card"));
    await vi.advanceTimersByTimeAsync(TOOLTIP_DELAY_MS);
    expect(tip()).not.toBeNull();
    host.innerHTML = `<div id="term">terminal</div>`;
    await flush();
    expect(tip()).toBeNull();
    // Nothing left to show later either.
    await vi.advanceTimersByTimeAsync(TOOLTIP_DELAY_MS * 4);
    expect(tip()).toBeNull();
  });

  it("an element removed before the delay never shows its tooltip", async () => {
    over($("card"));
    $("card").remove();
    await flush();
    await vi.advanceTimersByTimeAsync(TOOLTIP_DELAY_MS * 2);
    expect(tip()).toBeNull();
  });

  it("follows a title the page changes while hovered, and a click takes the tooltip away", async () => {
    over($("card"));
    $("card").setAttribute("title", "Limite de painéis atingido");
    await flush();
    expect($("card").hasAttribute("title")).toBe(false);
    await vi.advanceTimersByTimeAsync(TOOLTIP_DELAY_MS);
    expect(tip()?.textContent).toBe("Limite de painéis atingido");
    $("card").dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    expect(tip()).toBeNull();
    out($("card"), $("plain"));
    expect($("card").getAttribute("title")).toBe("Limite de painéis atingido");
  });

  it("holds aside the titles around the hovered element, so the webview shows no second tooltip", async () => {
    host.innerHTML = `<div id="outer" title="grupo"><div id="card" title="Escolher este host"><button id="edit" title="Editar">✎</button></div></div><div id="plain">x</div>`;
    over($("edit"));
    expect(["outer", "card", "edit"].map((id) => $(id).hasAttribute("title"))).toEqual([false, false, false]);
    // A title the page gives the card meanwhile is held aside too, and is the one put back.
    $("card").setAttribute("title", "Selecionar");
    await flush();
    expect($("card").hasAttribute("title")).toBe(false);
    await vi.advanceTimersByTimeAsync(TOOLTIP_DELAY_MS);
    expect(tip()?.textContent).toBe("Editar");
    out($("edit"), $("card"));
    expect(["outer", "card", "edit"].map((id) => $(id).getAttribute("title"))).toEqual(["grupo", "Selecionar", "Editar"]);
    // The card's own tooltip, back over the card.
    over($("card"), $("edit"));
    expect($("outer").hasAttribute("title")).toBe(false);
    await vi.advanceTimersByTimeAsync(TOOLTIP_DELAY_MS);
    expect(tip()?.textContent).toBe("Selecionar");
    out($("card"), $("plain"));
    expect(["outer", "card", "edit"].map((id) => $(id).getAttribute("title"))).toEqual(["grupo", "Selecionar", "Editar"]);
  });

  it("stopping puts the held title back", () => {
    over($("card"));
    stop();
    expect($("card").getAttribute("title")).toBe("Escolher este host");
    stop = () => undefined;
  });
});
