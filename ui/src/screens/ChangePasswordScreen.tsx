import { useState, type FormEvent } from "react";
import { MIN_PASSWORD_LEN, errorMessage, passwordChecks } from "../auth";
import { useSave } from "../hooks/useSave";

export type ChangePasswordProps = {
  username: string;
  onSubmit: (newPassword: string) => Promise<unknown>;
  onLogout: () => void;
};

export function ChangePasswordScreen(p: ChangePasswordProps) {
  const [pw, setPw] = useState("");
  const [repeat, setRepeat] = useState("");
  const { saving, error, save } = useSave((err) => errorMessage(err, "Não foi possível trocar a senha"));
  const chk = passwordChecks(pw, repeat);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (chk.canSubmit) void save(() => p.onSubmit(pw));
  };

  return (
    <div className="auth-screen">
      <form className="auth-card" onSubmit={submit}>
        <img className="auth-logo" src="assets/logo.svg" alt="" />
        <h1>Defina sua senha</h1>
        <p className="muted">
          Você entrou com uma senha provisória. Defina a senha definitiva de <b>{p.username}</b> para continuar.
        </p>
        <p className="muted small">
          Essa senha protege seus dados de ponta a ponta (zero-knowledge): nós não conseguimos recuperá-la. Guarde-a com
          cuidado.
        </p>
        <label>
          Nova senha
          <input type="password" autoFocus value={pw} disabled={saving} onChange={(e) => setPw(e.target.value)} />
        </label>
        <label>
          Repita a nova senha
          <input type="password" value={repeat} disabled={saving} onChange={(e) => setRepeat(e.target.value)} />
        </label>
        {chk.tooShort && <div className="warn-line">Use ao menos {MIN_PASSWORD_LEN} caracteres.</div>}
        {chk.mismatch && <div className="warn-line">As senhas não coincidem.</div>}
        {error && <div className="error-line">{error}</div>}
        <button type="submit" className="btn primary block" disabled={saving || !chk.canSubmit}>
          {saving ? "Salvando…" : "Definir senha e entrar"}
        </button>
        <button type="button" className="btn block" disabled={saving} onClick={p.onLogout}>
          Cancelar e sair
        </button>
      </form>
    </div>
  );
}
