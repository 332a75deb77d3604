// The Settings view: six tabs over the preferences and the stores that go with them. Every change
// is saved through the preferences provider, whose reply is what the fields show.
import { useCallback, useEffect, useState } from "react";
import { usePrefs, useSidecarCall } from "../../PrefsProvider";
import type { Prefs, PrefsPatch } from "../../prefs";
import { ProviderCard } from "./providers/ProviderCard";
import { ImportPanel } from "./imports/ImportPanel";
import { AccountTab } from "./AccountTab";
import { AppTab } from "./AppTab";
import { ConnectionTab } from "./ConnectionTab";
import { NO_CREDS, SETTINGS_TABS, credsState, type CredsState, type SettingsTab } from "./logic";
import { TerminalTab } from "./TerminalTab";
import { useMounted } from "../../hooks/useMounted";

/** Saves a patch; answers the stored preferences, or none when the save failed (nothing is shown then). */
export type Put = (patch: PrefsPatch) => Promise<Prefs | undefined>;

export function SettingsView() {
  const { prefs, account, syncAvailable, loading, save, reset } = usePrefs();
  const call = useSidecarCall();
  const [tab, setTab] = useState<SettingsTab>("terminal");
  const [wgPresent, setWgPresent] = useState(false);
  const [creds, setCreds] = useState<CredsState>(NO_CREDS);
  const alive = useMounted();
  useEffect(() => {
    call<{ wg_default_present?: unknown }>("settings.get", {})
      .then((r) => alive.current && setWgPresent(r?.wg_default_present === true))
      .catch(() => undefined);
    call("auth.credentials_get", {})
      .then((r) => alive.current && setCreds(credsState(r)))
      .catch(() => undefined);
  }, [alive, call]);

  const put: Put = useCallback((patch) => save(patch).catch(() => undefined), [save]);

  const setAuto = (auto: boolean) =>
    call("auth.credentials_set_auto", { auto })
      .then((r) => alive.current && setCreds(credsState(r)))
      .catch(() => undefined);

  if (loading)
    return (
      <div className="view settings-view">
        <div className="view-header">
          <h2>Settings</h2>
        </div>
        <div className="muted">Carregando…</div>
      </div>
    );

  return (
    <div className="view settings-view">
      <div className="view-header">
        <h2>Settings</h2>
        <div className="view-actions">
          <button className="btn small" onClick={() => void reset().catch(() => undefined)}>
            Restaurar padrões
          </button>
        </div>
      </div>
      <div className="settings-tabs" role="tablist">
        {SETTINGS_TABS.map((t) => (
          <button
            key={t.id}
            role="tab"
            aria-selected={tab === t.id}
            className={`settings-tab${tab === t.id ? " active" : ""}`}
            onClick={() => setTab(t.id)}
          >
            {t.label}
          </button>
        ))}
      </div>
      <div className="view-body settings-body" role="tabpanel">
        {tab === "terminal" && <TerminalTab prefs={prefs} put={put} />}
        {tab === "conexao" && <ConnectionTab prefs={prefs} put={put} wg={{ present: wgPresent, setPresent: setWgPresent }} />}
        {tab === "conta" && <AccountTab account={account} syncAvailable={syncAvailable} creds={creds} onAuto={setAuto} />}
        {tab === "importar" && <ImportPanel />}
        {tab === "agente" && <ProviderCard />}
        {tab === "app" && <AppTab />}
      </div>
    </div>
  );
}
