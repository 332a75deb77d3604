// The frame's keyboard (capture phase on the window) and the desktop menu's events.
import { useEffect, useRef } from "react";
import { getBridge } from "../bridge";

export type FrameKeys = {
  /** Ctrl+Shift+W and "menu-close-tab". */
  closeTabOrWindow(): void;
  /** Ctrl+Shift+T and "menu-new-tab". */
  openLocal(): void;
  /** Ctrl+Tab (1) and Ctrl+Shift+Tab (-1); false when there is nothing to cycle. */
  cycle(step: 1 | -1): boolean;
};

export function useFrameKeys(keys: FrameKeys): void {
  const live = useRef(keys);
  live.current = keys;
  useEffect(() => {
    const plain = (e: KeyboardEvent) => e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey;
    const onKey = (e: KeyboardEvent) => {
      let handled = false;
      if (plain(e) && (e.key === "W" || e.key === "w")) {
        live.current.closeTabOrWindow();
        handled = true;
      } else if (plain(e) && (e.key === "T" || e.key === "t")) {
        live.current.openLocal();
        handled = true;
      } else if (e.ctrlKey && e.key === "Tab") {
        handled = live.current.cycle(e.shiftKey ? -1 : 1);
      }
      if (handled) {
        e.preventDefault();
        e.stopPropagation();
      }
    };
    window.addEventListener("keydown", onKey, true);
    const un: Promise<() => void>[] = [
      getBridge().listen("menu-close-tab", () => live.current.closeTabOrWindow()),
      getBridge().listen("menu-new-tab", () => live.current.openLocal()),
    ];
    return () => {
      window.removeEventListener("keydown", onKey, true);
      for (const u of un) void u.then((f) => f()).catch(() => undefined);
    };
  }, []);
}
