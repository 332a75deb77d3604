// Tooltips drawn by the page in place of the webview's own. WebKitGTK updates its tooltip only when
// the pointer moves, so the tooltip of an element that goes away under a still pointer (a host card
// of the closing host picker) stays over what comes next; the page's tooltip goes with its element.
// While an element is hovered its `title` is held aside (so the webview shows nothing) and put back
// when the pointer leaves it; so are the titles of the elements around it (a button's title on a host
// card), which the webview would otherwise show beside the page's own.

/** The pointer rests this long on an element before its tooltip shows. */
export const TOOLTIP_DELAY_MS = 500;
/** Space between the pointer and the tooltip. */
const OFFSET_PX = 14;

/** Starts the page's tooltips in `doc`; returns the function that stops them. */
export function installTooltips(doc: Document): () => void {
  const win = doc.defaultView!;
  const tip = doc.createElement("div");
  tip.className = "tooltip";
  tip.setAttribute("role", "tooltip");
  let owner: HTMLElement | null = null;
  let text = "";
  /** The titles held aside for the hovered element's ancestors, put back with the owner's. */
  let around: { el: HTMLElement; title: string }[] = [];
  let timer: ReturnType<typeof setTimeout> | null = null;
  let at = { x: 0, y: 0 };

  // A click or a key takes the tooltip away; the title stays aside until the pointer leaves.
  const dismiss = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    tip.remove();
  };

  const hide = () => {
    dismiss();
    if (owner?.isConnected && !owner.hasAttribute("title")) owner.setAttribute("title", text);
    for (const a of around) if (a.el.isConnected && !a.el.hasAttribute("title")) a.el.setAttribute("title", a.title);
    owner = null;
    around = [];
  };

  const show = () => {
    timer = null;
    if (!owner?.isConnected || !text) return;
    tip.textContent = text;
    // Measured at the corner, where nothing narrows it.
    tip.style.left = "0px";
    tip.style.top = "0px";
    doc.body.appendChild(tip);
    const { width: w, height: h } = tip.getBoundingClientRect();
    const x = Math.max(0, Math.min(at.x + OFFSET_PX, win.innerWidth - w));
    const y = at.y + OFFSET_PX + h > win.innerHeight ? Math.max(0, at.y - OFFSET_PX - h) : at.y + OFFSET_PX;
    tip.style.left = `${x}px`;
    tip.style.top = `${y}px`;
  };

  const onOver = (e: MouseEvent) => {
    at = { x: e.clientX, y: e.clientY };
    const el = (e.target as Element | null)?.closest?.<HTMLElement>("[title]") ?? null;
    if (!el || el === owner) return;
    hide();
    owner = el;
    text = el.getAttribute("title") ?? "";
    el.removeAttribute("title");
    for (let a = el.parentElement?.closest<HTMLElement>("[title]"); a; a = a.parentElement?.closest<HTMLElement>("[title]")) {
      around.push({ el: a, title: a.getAttribute("title") ?? "" });
      a.removeAttribute("title");
    }
    timer = setTimeout(show, TOOLTIP_DELAY_MS);
  };
  const onMove = (e: MouseEvent) => {
    at = { x: e.clientX, y: e.clientY };
  };
  const onOut = (e: MouseEvent) => {
    if (owner && !(e.relatedTarget instanceof Node && owner.contains(e.relatedTarget))) hide();
  };

  // The element went away, or the page gave it a new title while hovered.
  const watch = new MutationObserver(() => {
    if (!owner) return;
    if (!owner.isConnected) {
      hide();
    } else if (owner.hasAttribute("title")) {
      text = owner.getAttribute("title") ?? "";
      owner.removeAttribute("title");
      if (tip.isConnected) tip.textContent = text;
    }
    for (const a of around) {
      if (!a.el.hasAttribute("title")) continue;
      a.title = a.el.getAttribute("title") ?? "";
      a.el.removeAttribute("title");
    }
  });
  watch.observe(doc.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["title"] });

  doc.addEventListener("mouseover", onOver, true);
  doc.addEventListener("mousemove", onMove, true);
  doc.addEventListener("mouseout", onOut, true);
  doc.addEventListener("mousedown", dismiss, true);
  doc.addEventListener("keydown", dismiss, true);
  return () => {
    hide();
    watch.disconnect();
    doc.removeEventListener("mouseover", onOver, true);
    doc.removeEventListener("mousemove", onMove, true);
    doc.removeEventListener("mouseout", onOut, true);
    doc.removeEventListener("mousedown", dismiss, true);
    doc.removeEventListener("keydown", dismiss, true);
  };
}
