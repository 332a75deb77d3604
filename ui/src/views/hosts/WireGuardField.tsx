// The host editor's tunnel: the host's own wg-quick config (pasted, revealed, removed on save) and,
// while the default tunnel is on and stored, whether this host uses it.
import { useEffect, useState } from "react";
import { askConfirm } from "../../ask/ask";
import { useMounted } from "../../hooks/useMounted";
import type { HostRecord } from "../../model/records";
import { useSidecarCall } from "../../PrefsProvider";
import { toggledExclusion, type EditorForm } from "./logic";

type WgDefault = { enabled: boolean; present: boolean; exclude: unknown[] };
type SettingsReply = {
  prefs?: { connection?: { wg_default_enabled?: unknown; wg_default_exclude?: unknown } };
  wg_default_present?: unknown;
};

/** The default tunnel's state, read on opening, and the host's exclusion from it (stored at once). */
export function useWgDefault(host: HostRecord | null) {
  const call = useSidecarCall();
  const alive = useMounted();
  const [wg, setWg] = useState<WgDefault>({ enabled: false, present: false, exclude: [] });
  useEffect(() => {
    call<SettingsReply>("settings.get", {})
      .then((r) => {
        if (!alive.current) return;
        const c = r?.prefs?.connection;
        setWg({
          enabled: c?.wg_default_enabled === true,
          present: r?.wg_default_present === true,
          exclude: Array.isArray(c?.wg_default_exclude) ? c.wg_default_exclude : [],
        });
      })
      .catch(() => undefined);
  }, [alive, call]);

  const useDefault = async (use: boolean) => {
    if (!host) return;
    const before = wg.exclude;
    const next = toggledExclusion(before, host.id, use);
    setWg((w) => ({ ...w, exclude: next }));
    try {
      await call("settings.set", { prefs: { connection: { wg_default_exclude: next } } });
    } catch {
      if (alive.current) setWg((w) => ({ ...w, exclude: before }));
    }
  };
  return { wg, useDefault };
}

export type WireGuardFieldProps = {
  host: HostRecord | null;
  f: EditorForm;
  set: (patch: Partial<EditorForm>) => void;
  tunnel: ReturnType<typeof useWgDefault>;
};

export function WireGuardField({ host, f, set, tunnel }: WireGuardFieldProps) {
  const call = useSidecarCall();
  const { wg } = tunnel;
  const own = !!host?.has_wg_config;

  const reveal = async () => {
    if (!host) return;
    try {
      const r = await call<{ wg_config?: string }>("vault.reveal_wg_config", { id: host.id });
      set({ wgText: r?.wg_config ?? "", wgRemove: false });
    } catch {
      /* nothing to show */
    }
  };
  const remove = async () => {
    if (await askConfirm("Remover a configuração WireGuard deste host?")) set({ wgText: "", wgRemove: true });
  };

  const placeholder = f.wgRemove
    ? "(será removida ao salvar)"
    : own
      ? "WireGuard configurado — cole para substituir; em branco mantém o atual"
      : "(opcional) cole o config wg-quick: seções [Interface] e [Peer]";

  return (
    <div className="field">
      <span className="field-label">WireGuard (alcance por túnel)</span>
      <textarea
        className="script"
        rows={4}
        placeholder={placeholder}
        value={f.wgText}
        onChange={(e) => set({ wgText: e.target.value, wgRemove: false })}
      />
      {own && (
        <div className="row-buttons left">
          <button type="button" className="btn small" onClick={() => void reveal()}>
            Revelar/editar
          </button>
          <button type="button" className="btn small" onClick={remove}>
            Remover
          </button>
        </div>
      )}
      {host && wg.present && wg.enabled && (
        <label className="check">
          <input
            type="checkbox"
            checked={!wg.exclude.some((x) => Number(x) === host.id)}
            onChange={(e) => void tunnel.useDefault(e.target.checked)}
          />
          Usar a VPN padrão (geral) neste host
          {own && <span className="muted small"> · a config própria acima sobrepõe</span>}
        </label>
      )}
      <div className="muted small">
        🔒 A chave é cifrada no cofre (zero-knowledge) e nunca aparece em log. Fail-closed: sem o túnel, a conexão não
        cai para acesso direto.
      </div>
    </div>
  );
}
