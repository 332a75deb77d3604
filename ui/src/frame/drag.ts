// One pointer drag over the whole window: the body shows `cursor` and selects no text until the
// pointer is released; `onMove` sees every move in between.
export function followDrag(cursor: string, onMove: (ev: PointerEvent) => void): void {
  const prevCursor = document.body.style.cursor;
  const prevSelect = document.body.style.userSelect;
  document.body.style.cursor = cursor;
  document.body.style.userSelect = "none";
  const up = () => {
    window.removeEventListener("pointermove", onMove);
    window.removeEventListener("pointerup", up);
    document.body.style.cursor = prevCursor;
    document.body.style.userSelect = prevSelect;
  };
  window.addEventListener("pointermove", onMove);
  window.addEventListener("pointerup", up);
}
