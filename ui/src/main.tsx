import { createRoot } from "react-dom/client";
import { App } from "./App";
import { ErrorBoundary } from "./ErrorBoundary";
import { fatalFallback } from "./fatal";
import "./styles.css";

window.addEventListener("error", (ev) => fatalFallback("window.error", ev.error ?? ev.message));
window.addEventListener("unhandledrejection", (ev) => fatalFallback("unhandledrejection", ev.reason));

try {
  createRoot(document.getElementById("root")!).render(
    <ErrorBoundary>
      <App />
    </ErrorBoundary>,
  );
} catch (err) {
  fatalFallback("mount", err);
}
