// Component tests' mount point: a React root in an element of its own at the end of the document.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";

export type MountBox = { box: HTMLDivElement; root: Root };

/** A new element appended to the document and a React root in it, for one test. */
export function mountBox(): MountBox {
  const box = document.createElement("div");
  document.body.appendChild(box);
  return { box, root: createRoot(box) };
}

/** Unmounts the root and takes its element out of the document. */
export function unmountBox({ box, root }: MountBox): void {
  act(() => root.unmount());
  box.remove();
}
