// First: the control channel starts connecting while the other modules are evaluated.
import { pageChannel } from "./pageChannel";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { ErrorBoundary } from "./ErrorBoundary";
import { fatalFallback } from "./fatal";
import { START_MARKS, markStart } from "./startMarks";
import "./styles.css";
import { isLinuxWebKit } from "./term/logic";
import { installTooltips } from "./tooltips";

// Every module the sign-in card needs has been fetched and evaluated by now.
markStart(START_MARKS.modules);

window.addEventListener("error", (ev) => fatalFallback("window.error", ev.error ?? ev.message));
window.addEventListener("unhandledrejection", (ev) => fatalFallback("unhandledrejection", ev.reason));

// The desktop program's webview leaves its own tooltips behind (tooltips.ts).
if (isLinuxWebKit(navigator.userAgent)) installTooltips(document);

try {
  createRoot(document.getElementById("root")!).render(
    <ErrorBoundary>
      <App channel={pageChannel} />
    </ErrorBoundary>,
  );
} catch (err) {
  fatalFallback("mount", err);
}
