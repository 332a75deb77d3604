// The hosts view's banners: the opening pull while it runs, its failure, and the last change's
// outcome with "↻ Tentar novamente" while a change waits for the cloud.
import type { Banner } from "./useHostRecords";

export type SyncBannersProps = {
  syncing: boolean;
  syncError: string | null;
  banner: Banner | null;
  retrying: boolean;
  onRetry: () => void;
};

export function SyncBanners(p: SyncBannersProps) {
  return (
    <>
      {p.syncing && (
        <div className="banner info sync-banner">
          <span className="spinner" /> Sincronizando com a nuvem…
        </div>
      )}
      {p.syncError && <div className="banner warning">{`Sincronização falhou: ${p.syncError}`}</div>}
      {p.banner && (
        <div className={`banner pending-sync${p.banner.warning ? " warning" : ""}`} data-banner>
          {p.retrying ? (
            <span className="banner-busy">
              <span className="spinner" /> Sincronizando…
            </span>
          ) : (
            <span>{p.banner.text}</span>
          )}
          {p.banner.retry && (
            <button className="btn small" disabled={p.retrying} onClick={p.onRetry}>
              ↻ Tentar novamente
            </button>
          )}
        </div>
      )}
    </>
  );
}
