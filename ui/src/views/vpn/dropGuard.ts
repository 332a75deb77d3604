// A window-level guard against file drops: a file dropped outside a drop zone would make the webview
// open it in place of the page. Whoever installs the guard owns it and calls the disposer it returns.
import { carriesFiles } from "./logic";

/** Cancels every file drag and drop on `win` that no drop zone took; answers the function that removes it. */
export function installFileDropGuard(win: Window): () => void {
  const guard = (e: DragEvent) => {
    if (e.defaultPrevented || !carriesFiles(e.dataTransfer?.types)) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = "none";
  };
  win.addEventListener("dragover", guard);
  win.addEventListener("drop", guard);
  return () => {
    win.removeEventListener("dragover", guard);
    win.removeEventListener("drop", guard);
  };
}
