import { useEffect, useState, type FormEvent } from "react";
import { testResultText, type SavedCreds, type TestResult } from "../auth";
import { getBridge } from "../bridge";
import { SIGNUP_URL } from "../settings";
import { START_MARKS, markStart } from "../startMarks";
import { APP_VERSION } from "../version";

export type LoginProps = {
  loading: boolean;
  error: string | null;
  needs2fa: boolean;
  provisionalExpired: boolean;
  offlineAvailable: boolean;
  savedCreds: SavedCreds | null;
  onLogin: (email: string, password: string, code?: string, remember?: boolean) => void;
  onLoginOffline: (password: string) => void;
  onResend: () => Promise<unknown> | void;
  onTestConnection: () => Promise<unknown>;
};

export function LoginScreen(p: LoginProps) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [remember, setRemember] = useState(false);
  const [test, setTest] = useState<TestResult | null>(null);
  const [testing, setTesting] = useState(false);
  const storeSupported = p.savedCreds?.supported !== false;

  useEffect(() => markStart(START_MARKS.signInCard), []);

  useEffect(() => {
    const c = p.savedCreds;
    if (c?.saved && email === "" && password === "") {
      setEmail(c.email ?? "");
      setPassword(c.password ?? "");
      setRemember(true);
    }
    // Only a new reply fills the form; typing never re-triggers it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [p.savedCreds]);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    p.onLogin(email, password, code === "" ? undefined : code, storeSupported ? remember : undefined);
  };

  const runTest = async () => {
    setTesting(true);
    try {
      setTest((await p.onTestConnection()) as TestResult);
    } catch {
      setTest(null);
    } finally {
      setTesting(false);
    }
  };

  const openSignup = (e: React.MouseEvent) => {
    // The desktop program's page script may already have handed the link to the system.
    if (e.nativeEvent.defaultPrevented) return;
    e.preventDefault();
    void getBridge().openUrl(SIGNUP_URL).catch(() => undefined);
  };

  const dis = p.loading;
  return (
    <div className="auth-screen">
      <form className="auth-card" onSubmit={submit}>
        <img className="auth-logo" src="assets/logo.svg" alt="" />
        <h1>Quorvane</h1>
        <p className="muted">Entre com sua conta quorvane</p>
        <label>
          E-mail
          <input type="email" required autoFocus value={email} disabled={dis} onChange={(e) => setEmail(e.target.value)} />
        </label>
        <label>
          Senha
          <input type="password" required value={password} disabled={dis} onChange={(e) => setPassword(e.target.value)} />
        </label>
        {storeSupported && (
          <label
            className="check"
            title="Guarda e-mail e senha no chaveiro do sistema (Keychain/Credential Manager) e preenche este formulário automaticamente"
          >
            <input type="checkbox" checked={remember} disabled={dis} onChange={(e) => setRemember(e.target.checked)} />
            Lembrar login e senha
          </label>
        )}
        {p.needs2fa && (
          <label>
            Código 2FA (Authy)
            <input
              type="text"
              inputMode="numeric"
              pattern="[0-9]{6,7}"
              placeholder="000000"
              autoFocus
              value={code}
              disabled={dis}
              onChange={(e) => setCode(e.target.value)}
            />
          </label>
        )}
        {p.provisionalExpired && (
          <div className="auth-note">
            <span>Sua senha provisória expirou.</span>{" "}
            <button type="button" className="btn small" disabled={dis} onClick={() => void Promise.resolve(p.onResend()).catch(() => undefined)}>
              Reenviar
            </button>
          </div>
        )}
        {p.error && <div className="error-line">{p.error}</div>}
        <button type="submit" className="btn primary block" disabled={dis}>
          {p.loading ? "Aguarde…" : p.needs2fa ? "Verificar 2FA" : "Entrar"}
        </button>
        {p.offlineAvailable && (
          <button
            type="button"
            className="btn block"
            title="Abrir o cofre local com sua senha, sem sincronizar"
            disabled={dis || password === ""}
            onClick={() => p.onLoginOffline(password)}
          >
            Entrar offline
          </button>
        )}
        <div className="auth-links">
          Não tem conta?{" "}
          <a href={SIGNUP_URL} onClick={openSignup}>
            Criar conta
          </a>
        </div>
        <div className="auth-links">
          <button type="button" className="link" disabled={dis || testing} onClick={runTest}>
            {testing ? "Testando conexão…" : "Testar conexão com o servidor"}
          </button>
        </div>
        {test && <div className={test.ok ? "test-line ok" : "test-line fail"}>{testResultText(test)}</div>}
        <div className="small dim">v{APP_VERSION}</div>
      </form>
    </div>
  );
}
