// The terminal widget of a pane: created from the preferences on mount, fitted to its container,
// kept in step with preference changes, and disposed on unmount.
import { FitAddon } from "@xterm/addon-fit";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { useCallback, useEffect, useMemo, useRef, type RefObject } from "react";
import { isStub } from "../bridge";
import { usePrefs } from "../PrefsProvider";
import { themeColors } from "../prefs";
import { startCursorBlink } from "./cursorBlink";
import { RESIZE_DEBOUNCE_MS, drawsWithWebgl, isLinuxWebKit } from "./logic";
import { promptWriter } from "./promptDraw";

declare global {
  interface Window {
    __qvTerms?: Record<string, Terminal>;
  }
}

/** WebKitGTK does not scroll while a selection is dragged past the edge: within this distance… */
const EDGE_SCROLL_PX = 35;
/** …one line per this many milliseconds. */
const EDGE_SCROLL_EVERY_MS = 80;

export type XtermHandlers = {
  /** Typed input, pastes included. */
  onData(data: string): void;
  /** The widget's size after each fit. */
  onFit(cols: number, rows: number): void;
};

export type Xterm = {
  box: RefObject<HTMLDivElement | null>;
  term: RefObject<Terminal | null>;
  /** Fits the widget to its container (nothing while the container is not laid out). */
  fit(): void;
  /**
   * Output for the widget, drawn at once after a quiet frame where the display refresh comes late
   * (WebKitGTK), on the display refresh elsewhere (nothing once the widget is gone).
   */
  write(data: string | Uint8Array): void;
};

let glRenderer: string | null | undefined;
/** The WebGL device's renderer name, asked once of a throw-away context; null when unknown. */
function webglRendererName(): string | null {
  if (glRenderer !== undefined) return glRenderer;
  glRenderer = null;
  if (typeof WebGL2RenderingContext === "undefined") return glRenderer;
  try {
    const gl = document.createElement("canvas").getContext("webgl2");
    const info = gl?.getExtension("WEBGL_debug_renderer_info");
    if (gl && info) glRenderer = String(gl.getParameter(info.UNMASKED_RENDERER_WEBGL));
    gl?.getExtension("WEBGL_lose_context")?.loseContext();
  } catch {
    /* unknown */
  }
  return glRenderer;
}

/** The widget for the pane `paneId`; handlers are read at call time, so they may change. */
export function useXterm(paneId: string, handlers: XtermHandlers): Xterm {
  const { prefs } = usePrefs();
  const box = useRef<HTMLDivElement | null>(null);
  const term = useRef<Terminal | null>(null);
  const fitter = useRef<FitAddon | null>(null);
  const live = useRef(handlers);
  live.current = handlers;
  const prefsRef = useRef(prefs);
  prefsRef.current = prefs;
  /** Whether the WebGL renderer draws (it blinks the cursor itself); otherwise the DOM renderer does. */
  const webgl = useRef(false);
  const blink = useRef<{ update(): void } | null>(null);
  /** Hands the cursor's blink to whichever renderer draws, as the preferences ask. */
  const syncBlink = useCallback(() => {
    const t = term.current;
    if (t) t.options.cursorBlink = webgl.current && prefsRef.current.appearance.cursor_blink;
    blink.current?.update();
  }, []);
  const writer = useRef<{ write(data: string | Uint8Array): void } | null>(null);

  const fit = useCallback(() => {
    const t = term.current;
    if (!t || !fitter.current || !box.current || box.current.clientWidth === 0) return;
    try {
      fitter.current.fit();
    } catch {
      return;
    }
    live.current.onFit(t.cols, t.rows);
  }, []);

  useEffect(() => {
    const pr = prefsRef.current;
    const webkit = isLinuxWebKit(navigator.userAgent);
    const t = new Terminal({
      fontFamily: pr.appearance.font_family,
      fontSize: pr.appearance.font_size,
      // The DOM renderer's blink is a timer's (startCursorBlink); WebGL's is its own.
      cursorBlink: false,
      cursorStyle: pr.appearance.cursor_style as "block" | "underline" | "bar",
      scrollback: pr.behavior.scrollback,
      theme: themeColors(pr.appearance.theme),
      allowProposedApi: true,
    });
    const fa = new FitAddon();
    t.loadAddon(fa);
    // Cell widths as the remote shell's line editing counts them: emoji and East Asian wide characters
    // take two cells, combining marks none (the widget's default tables are Unicode 6's).
    t.loadAddon(new Unicode11Addon());
    t.unicode.activeVersion = "11";
    term.current = t;
    fitter.current = fa;
    const disposers: (() => void)[] = [];
    if (webkit) {
      t.attachCustomKeyEventHandler((e) => !(e.type === "keydown" && e.key === "Unidentified" && e.keyCode === 0 && !e.code));
    }
    const el = box.current!;
    // The widget goes into a box of the host's content size: the fit add-on measures the widget's
    // parent, and the host's padding (border-box) would count as room for two more columns, drawn
    // under the scroll bar and cut at the pane's edge.
    const fitBox = document.createElement("div");
    fitBox.className = "term-fit";
    el.appendChild(fitBox);
    t.open(fitBox);
    // The WebGL renderer's code is fetched only where it draws (never in the desktop program).
    if (drawsWithWebgl(navigator.userAgent, webkit ? null : webglRendererName())) {
      void import("@xterm/addon-webgl").then(({ WebglAddon }) => {
        if (term.current !== t) return;
        try {
          const gl = new WebglAddon();
          gl.onContextLoss(() => {
            gl.dispose();
            webgl.current = false;
            syncBlink();
          });
          t.loadAddon(gl);
          webgl.current = true;
          syncBlink();
        } catch {
          /* the default renderer stays */
        }
      }, () => undefined);
    }
    const blinker = startCursorBlink(t, el, () => !webgl.current && prefsRef.current.appearance.cursor_blink);
    blink.current = blinker;
    disposers.push(() => {
      blinker.dispose();
      blink.current = null;
    });
    const w = promptWriter(t, webkit);
    writer.current = w;
    disposers.push(() => {
      w.dispose();
      writer.current = null;
    });
    if (isStub()) (window.__qvTerms ??= {})[paneId] = t;
    fit();

    disposers.push(t.onData((d) => live.current.onData(d)).dispose);
    disposers.push(
      t.onSelectionChange(() => {
        if (!prefsRef.current.behavior.copy_on_select) return;
        const s = t.getSelection();
        if (s) navigator.clipboard?.writeText(s).catch(() => undefined);
      }).dispose,
    );
    const onContext = (e: MouseEvent) => {
      if (!prefsRef.current.behavior.paste_on_right_click) return;
      e.preventDefault();
      navigator.clipboard
        ?.readText()
        .then((txt) => txt && t.paste(txt))
        .catch(() => undefined);
    };
    el.addEventListener("contextmenu", onContext);
    disposers.push(() => el.removeEventListener("contextmenu", onContext));
    if (webkit) {
      let last = 0;
      const onMove = (e: MouseEvent) => {
        if ((e.buttons & 1) === 0) return;
        const r = el.getBoundingClientRect();
        const now = Date.now();
        if (now - last < EDGE_SCROLL_EVERY_MS) return;
        if (e.clientY - r.top < EDGE_SCROLL_PX) t.scrollLines(-1);
        else if (r.bottom - e.clientY < EDGE_SCROLL_PX) t.scrollLines(1);
        else return;
        last = now;
      };
      el.addEventListener("mousemove", onMove);
      disposers.push(() => el.removeEventListener("mousemove", onMove));
    }
    let resizeTimer: ReturnType<typeof setTimeout> | null = null;
    const ro = new ResizeObserver(() => {
      if (resizeTimer !== null) clearTimeout(resizeTimer);
      resizeTimer = setTimeout(() => {
        resizeTimer = null;
        fit();
      }, RESIZE_DEBOUNCE_MS);
    });
    ro.observe(el);
    disposers.push(() => {
      ro.disconnect();
      if (resizeTimer !== null) clearTimeout(resizeTimer);
    });

    return () => {
      for (const d of disposers) d();
      if (window.__qvTerms?.[paneId] === t) delete window.__qvTerms[paneId];
      t.dispose();
      fitBox.remove();
      term.current = null;
      fitter.current = null;
    };
    // The widget lives as long as the pane.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Preferences applied live.
  const ap = prefs.appearance;
  useEffect(() => {
    const t = term.current;
    if (!t) return;
    t.options.fontFamily = ap.font_family;
    t.options.fontSize = ap.font_size;
    t.options.cursorStyle = ap.cursor_style as "block" | "underline" | "bar";
    t.options.theme = themeColors(ap.theme);
    t.options.scrollback = prefs.behavior.scrollback;
    syncBlink();
    fit();
  }, [ap.font_family, ap.font_size, ap.cursor_style, ap.cursor_blink, ap.theme, prefs.behavior.scrollback, fit, syncBlink]);

  const write = useCallback((data: string | Uint8Array) => writer.current?.write(data), []);
  return useMemo(() => ({ box, term, fit, write }), [fit, write]);
}
