import { useCallback, useRef, useState } from "react";
import {
  INITIAL_AUTH,
  UNSUPPORTED_CREDS,
  loginFailed,
  loginSucceeded,
  offlineFailed,
  offlineSucceeded,
  reconnected,
  type AuthState,
  type SavedCreds,
} from "./auth";

export type Call = <T = unknown>(method: string, params?: Record<string, unknown>) => Promise<T>;

export function useAuth(call: Call) {
  const [state, setState] = useState<AuthState>(INITIAL_AUTH);
  const [savedCreds, setSavedCreds] = useState<SavedCreds | null>(null);
  const lastEmail = useRef("");
  // The password typed at a sign-in that ended with a forced password change; memory only.
  const keptPassword = useRef<string | null>(null);

  const loadSavedCreds = useCallback(async (): Promise<SavedCreds> => {
    let creds: SavedCreds;
    try {
      creds = await call<SavedCreds>("auth.credentials_get", {});
    } catch {
      creds = UNSUPPORTED_CREDS;
    }
    setSavedCreds(creds);
    return creds;
  }, [call]);

  const login = useCallback(
    async (email: string, password: string, code?: string, remember?: boolean) => {
      setState((s) => ({ ...s, loading: true, error: null, provisionalExpired: false, offlineAvailable: false }));
      lastEmail.current = email;
      const params: Record<string, unknown> = { email, password };
      if (code) params.authy_token = code;
      let reply: unknown;
      try {
        reply = await call("auth.login", params);
      } catch (err) {
        setState((s) => loginFailed(s, err));
        return;
      }
      const r = reply as { must_change_password?: unknown };
      keptPassword.current = r?.must_change_password === true ? password : null;
      if (remember !== undefined) {
        try {
          if (remember) await call("auth.credentials_set", { email, password });
          else await call("auth.credentials_clear", {});
        } catch {
          /* the sign-in stands without the remembered credentials */
        }
      }
      setState(loginSucceeded(reply));
    },
    [call],
  );

  const loginOffline = useCallback(
    async (password: string) => {
      setState((s) => ({ ...s, loading: true, error: null }));
      try {
        const reply = await call("auth.login_offline", { password });
        setState(offlineSucceeded(reply));
      } catch (err) {
        setState((s) => offlineFailed(s, err));
      }
    },
    [call],
  );

  const reconnect = useCallback(async () => {
    try {
      const reply = await call<{ online?: boolean }>("auth.reconnect", {});
      setState((s) => reconnected(s, reply));
      return reply;
    } catch {
      return { online: false };
    }
  }, [call]);

  const changePassword = useCallback(
    async (newPassword: string) => {
      const reply = await call<{ must_change_password?: boolean; is_admin?: boolean }>("account.change_password", {
        current: keptPassword.current ?? "",
        new: newPassword,
      });
      try {
        await call("auth.credentials_clear", {});
      } catch {
        /* ignored */
      }
      keptPassword.current = null;
      setState((s) => ({ ...s, mustChangePassword: reply?.must_change_password === true, isAdmin: reply?.is_admin === true }));
      return reply;
    },
    [call],
  );

  const resend = useCallback(async () => {
    if (!lastEmail.current) return;
    await call("account.signup", { email: lastEmail.current });
    setState((s) => ({ ...s, provisionalExpired: false, error: null }));
  }, [call]);

  const testConnection = useCallback(() => call("auth.test_connection", {}), [call]);

  const logout = useCallback(async () => {
    try {
      await call("auth.logout", {});
    } catch {
      /* ignored */
    }
    keptPassword.current = null;
    setState(INITIAL_AUTH);
  }, [call]);

  return {
    ...state,
    savedCreds,
    loadSavedCreds,
    login,
    loginOffline,
    reconnect,
    changePassword,
    resend,
    testConnection,
    logout,
  };
}
