// The banner at the top of the main screen that offers an update of the desktop program. It checks
// once, a moment after it mounts; in a plain browser there is no updater and it stays hidden.
import { useEffect, useReducer, useState } from "react";
import { useMounted } from "../hooks/useMounted";
import { BANNER_CHECK_DELAY_MS, UPDATE_IDLE, notesLine, updateStep } from "./logic";
import { checkForUpdate, downloadAndInstall, restartProgram, updaterPresent } from "./updater";

/** "Depois" holds for the page's life: a new sign-in checks again but shows nothing until a reload. */
const pageLife = { dismissed: false };

export function UpdateBanner() {
  const [st, dispatch] = useReducer(updateStep, UPDATE_IDLE);
  const [dismissed, setDismissed] = useState(pageLife.dismissed);
  const alive = useMounted();

  useEffect(() => {
    if (!updaterPresent()) return;
    const timer = setTimeout(() => {
      dispatch({ type: "check" });
      checkForUpdate().then(
        (update) => alive.current && dispatch({ type: "checked", update }),
        // A failed check shows nothing.
        () => alive.current && dispatch({ type: "check-failed", error: "" }),
      );
    }, BANNER_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, [alive]);

  const u = st.update;
  if (!u || dismissed || !["available", "downloading", "ready"].includes(st.phase)) return null;

  // A failed installation returns to the two buttons without a message.
  const install = () => {
    dispatch({ type: "install" });
    downloadAndInstall(u).then(
      () => alive.current && dispatch({ type: "installed" }),
      () => alive.current && dispatch({ type: "install-failed", error: "" }),
    );
  };

  return (
    <div className="banner update-banner" role="status">
      <span className="update-dot" />
      <span className="update-text">
        Quorvane <b>{u.version}</b> disponível{notesLine(u.body)}
      </span>
      <span className="update-actions">
        {st.phase === "available" && (
          <>
            <button className="btn small primary" onClick={install}>
              Atualizar agora
            </button>
            <button
              className="btn small"
              onClick={() => {
                pageLife.dismissed = true;
                setDismissed(true);
              }}
            >
              Depois
            </button>
          </>
        )}
        {st.phase === "downloading" && <span className="muted">Baixando…</span>}
        {st.phase === "ready" && (
          <button className="btn small primary" onClick={() => void restartProgram().catch(() => undefined)}>
            Reiniciar agora
          </button>
        )}
      </span>
    </div>
  );
}
