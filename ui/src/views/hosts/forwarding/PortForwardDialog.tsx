import { useCallback, useEffect, useState } from "react";
import { useSidecarCall } from "../../../PrefsProvider";
import { Field, Modal, FormFooter, EditForm } from "../../parts";
import { useRecords } from "../../records";
import { NEW_RULE, pfErrorText, pfSummary, portFields, ruleForm, rulePayload, type RuleForm } from "./logic";
import { askConfirm } from "../../../ask/ask";
import type { HostRecord, PFRuleRecord } from "../../../model/records";
import { useSave } from "../../../hooks/useSave";

/** The local (-L) and remote (-R) forwarding rules of one host. */
export function PortForwardDialog({ host, onClose }: { host: HostRecord; onClose: () => void }) {
  const call = useSidecarCall();
  const records = useRecords();
  const [rules, setRules] = useState<PFRuleRecord[]>(() => records.get("pfrule_set").filter((r) => r.host_id === host.id));
  const [form, setForm] = useState<{ id: number | null; f: RuleForm } | null>(null);
  const { saving, error, setError, save } = useSave(pfErrorText);

  const load = useCallback(async () => {
    const all = await records.loadOrEmpty("pfrule_set");
    setRules(all.filter((r) => r.host_id === host.id));
  }, [records, host.id]);
  useEffect(() => {
    void load();
  }, [load]);

  const open = (id: number | null, f: RuleForm) => {
    setError(null);
    setForm({ id, f });
  };
  const set = (patch: Partial<RuleForm>) => setForm((x) => (x ? { ...x, f: { ...x.f, ...patch } } : x));

  const submit = () =>
    form &&
    save(async () => {
      const payload = rulePayload(host.id, form.f);
      const r = await call<PFRuleRecord>(
        form.id !== null ? "vault.update_pfrule" : "vault.create_pfrule",
        form.id !== null ? { id: form.id, ...payload } : payload,
      );
      records.upsert("pfrule_set", r);
      setForm(null);
      await load();
    });

  const remove = async (r: PFRuleRecord) => {
    if (!(await askConfirm(`Excluir a regra "${r.label}"?`))) return;
    try {
      await call("vault.delete_pfrule", { id: r.id });
    } catch {
      /* the reload shows what is stored */
    }
    await load();
  };

  const ports = form ? portFields(form.f.pf_type) : null;

  return (
    <Modal title={`Port forwarding — ${host.label || host.address}`} className="port-forward">
      {rules.map((r) => (
        <div className="record-row rule-row" key={r.id}>
          <span className="chip">{r.pf_type === "R" ? "Remote" : "Local"}</span>
          <div className="record-main">
            <div>{r.label}</div>
            <div className="muted small mono">{pfSummary(r)}</div>
          </div>
          <button className="btn small" onClick={() => open(r.id, ruleForm(r))}>
            Editar
          </button>
          <button className="btn small" onClick={() => void remove(r)}>
            Excluir
          </button>
        </div>
      ))}
      {rules.length === 0 && !form && <div className="muted">Nenhuma regra.</div>}
      {form && ports ? (
        <EditForm saving={saving} onSubmit={submit} className="rule-form">
          <Field label="Tipo">
            <select value={form.f.pf_type} onChange={(e) => set({ pf_type: e.target.value })}>
              <option value="L">Local (-L)</option>
              <option value="R">Remote (-R)</option>
            </select>
          </Field>
          <div className="muted small">
            {form.f.pf_type === "R"
              ? "O servidor escuta uma porta e encaminha para um destino no seu lado."
              : "Escuta uma porta local e encaminha para o destino via o servidor."}
          </div>
          <Field label="Nome">
            <input value={form.f.label} onChange={(e) => set({ label: e.target.value })} />
          </Field>
          <Field label="Bind (opcional, padrão 127.0.0.1)">
            <input placeholder="127.0.0.1" value={form.f.bound_address} onChange={(e) => set({ bound_address: e.target.value })} />
          </Field>
          <div className="field-row">
            <Field label={form.f.pf_type === "R" ? "Porta no servidor" : "Porta local"}>
              <input
                type="number"
                min={1}
                max={65535}
                value={form.f[ports.listen]}
                onChange={(e) => set({ [ports.listen]: e.target.value })}
              />
            </Field>
            <Field label="Destino (host)">
              <input value={form.f.hostname} onChange={(e) => set({ hostname: e.target.value })} />
            </Field>
            <Field label="Porta destino">
              <input
                type="number"
                min={1}
                max={65535}
                value={form.f[ports.dest]}
                onChange={(e) => set({ [ports.dest]: e.target.value })}
              />
            </Field>
          </div>
          <FormFooter error={error} saving={saving} submit={form.id !== null ? "Salvar" : "Adicionar"} onCancel={() => setForm(null)} />
        </EditForm>
      ) : (
        <div className="row-buttons">
          <button className="btn" onClick={onClose}>
            Fechar
          </button>
          <button className="btn primary" onClick={() => open(null, { ...NEW_RULE })}>
            + Nova regra
          </button>
        </div>
      )}
    </Modal>
  );
}
