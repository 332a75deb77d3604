import { useCallback, useEffect, useState } from "react";
import { useSidecarCall } from "../../PrefsProvider";
import { errorMessage, inUseText, pendingNote, type SyncStatus } from "../common";
import { useRecords } from "../records";
import { IdentityEditor } from "./IdentityEditor";
import { KeyDialog } from "./KeyDialog";
import { dedupDone, dedupQuestion, identityLine, identityName, type DedupSummary } from "./logic";
import { askConfirm } from "../../ask/ask";
import type { IdentityRecord, KeyRecord } from "../../model/records";

/** The failure text of a delete: who uses the record, else the message. */
const deleteFailure = (e: unknown) => (errorMessage(e) === "in_use" ? inUseText(e) : `Erro: ${errorMessage(e)}`);

/** Identities (user, saved password, key) and SSH keys. */
export function KeychainView() {
  const call = useSidecarCall();
  const records = useRecords();
  const [identities, setIdentities] = useState<IdentityRecord[]>(() => records.get("identity_set"));
  const [keys, setKeys] = useState<KeyRecord[]>(() => records.get("keys"));
  const [loading, setLoading] = useState(true);
  const [banner, setBanner] = useState<string | null>(null);
  const [editing, setEditing] = useState<{ identity: IdentityRecord | null } | null>(null);
  const [keyDialog, setKeyDialog] = useState(false);

  const load = useCallback(async () => {
    const [i, k] = await Promise.all([records.loadOrEmpty("identity_set"), records.loadOrEmpty("keys")]);
    setIdentities(i);
    setKeys(k);
    setLoading(false);
  }, [records]);
  useEffect(() => {
    void load();
  }, [load]);

  const remove = async (method: string, id: number, question: string) => {
    if (!(await askConfirm(question))) return;
    try {
      const r = await call<{ sync?: SyncStatus }>(method, { id });
      setBanner(pendingNote(r?.sync, "Excluído"));
    } catch (e) {
      setBanner(deleteFailure(e));
    }
    await load();
  };

  const copyPublic = async (k: KeyRecord) => {
    if (!navigator.clipboard?.writeText) {
      setBanner("Clipboard indisponível.");
      return;
    }
    try {
      await navigator.clipboard.writeText(k.public_key);
      setBanner("Chave pública copiada.");
    } catch {
      setBanner("Não foi possível copiar.");
    }
  };

  const dedup = async () => {
    try {
      const dry = await call<DedupSummary>("vault.dedup_identities", { dry_run: true });
      const q = dedupQuestion(dry ?? {});
      if (q === null) setBanner("Nada a mesclar — sem duplicatas.");
      else {
        if (!(await askConfirm(q))) return;
        const done = await call<DedupSummary>("vault.dedup_identities", {});
        setBanner(dedupDone(done ?? {}));
      }
    } catch (e) {
      setBanner(`Erro: ${errorMessage(e)}`);
    }
    await load();
  };

  const saved = (sync: SyncStatus) => {
    setEditing(null);
    setKeyDialog(false);
    setBanner(pendingNote(sync, "Salvo"));
    void load();
  };

  if (loading)
    return (
      <div className="view">
        <h2>Keychain</h2>
        <div className="muted">Carregando…</div>
      </div>
    );

  return (
    <div className="view keychain-view">
      <div className="view-header">
        <h2>Keychain</h2>
      </div>
      {banner && <div className="banner" data-banner>{banner}</div>}
      <div className="view-body">
        <section className="list-section" aria-label="Identidades">
          <div className="section-header">
            <h3>Identidades</h3>
            <button className="btn small" onClick={() => void dedup()}>
              Mesclar Duplicatas
            </button>
            <button className="btn small primary" onClick={() => setEditing({ identity: null })}>
              + Nova identidade
            </button>
          </div>
          {identities.length === 0 && <div className="muted">Nenhuma identidade.</div>}
          {identities.map((i) => (
            <div className="record-row" key={i.id} data-identity={identityName(i)}>
              <div className="record-main">
                <div>{identityName(i)}</div>
                <div className="muted small">{identityLine(i)}</div>
              </div>
              <button className="btn small" onClick={() => setEditing({ identity: i })}>
                Editar
              </button>
              <button
                className="btn small"
                onClick={() => void remove("vault.delete_identity", i.id, `Excluir a identidade "${identityName(i)}"?`)}
              >
                Excluir
              </button>
            </div>
          ))}
        </section>
        <section className="list-section" aria-label="Chaves SSH">
          <div className="section-header">
            <h3>Chaves SSH</h3>
            <button className="btn small primary" onClick={() => setKeyDialog(true)}>
              + Nova chave
            </button>
          </div>
          {keys.length === 0 && <div className="muted">Nenhuma chave.</div>}
          {keys.map((k) => (
            <div className="record-row" key={k.id} data-key={k.label}>
              <div className="record-main">
                <div>
                  {k.label} <span className="muted small">{`(${k.type})`}</span>
                </div>
                <div className="muted small mono">{k.fingerprint}</div>
              </div>
              <button className="btn small" onClick={() => void copyPublic(k)}>
                Copiar pública
              </button>
              <button className="btn small" onClick={() => void remove("keys.delete", k.id, `Excluir a chave "${k.label}"?`)}>
                Excluir
              </button>
            </div>
          ))}
        </section>
      </div>
      {editing && <IdentityEditor identity={editing.identity} onCancel={() => setEditing(null)} onSaved={saved} />}
      {keyDialog && <KeyDialog onCancel={() => setKeyDialog(false)} onSaved={saved} />}
    </div>
  );
}
