import { Suspense, useEffect, useRef } from "react";
import { wantsAutoLogin } from "./auth";
import type { ControlChannel } from "./controlChannel";
import { onDemand } from "./onDemand";
import { ChangePasswordScreen } from "./screens/ChangePasswordScreen";
import { LoginScreen } from "./screens/LoginScreen";
import { ConnectingScreen, ConnectionErrorScreen } from "./screens/StatusScreens";
import { useAuth } from "./useAuth";
import { useSidecar } from "./useSidecar";

// The signed-in frame (terminals, views) is its own bundle chunk, fetched at the first sign-in: the
// sign-in card alone never parses it.
const MainFrame = onDemand(() => import("./MainFrame"), "MainFrame");

/** The page's root: `channel` is the control channel the entry opened early (else App opens one). */
export function App({ channel = null }: { channel?: ControlChannel | null }) {
  const { status, call, reconnect } = useSidecar(channel);
  const auth = useAuth(call);
  const credsLoaded = useRef(false);
  const autoDone = useRef(false);
  const loggedInRef = useRef(auth.loggedIn);
  loggedInRef.current = auth.loggedIn;

  // Saved credentials are read once, when the channel is first connected; an automatic sign-in
  // happens at most once per page life.
  useEffect(() => {
    if (status !== "connected" || credsLoaded.current) return;
    credsLoaded.current = true;
    void auth.loadSavedCreds().then((c) => {
      if (wantsAutoLogin(c) && !loggedInRef.current && !autoDone.current) {
        autoDone.current = true;
        void auth.login(c.email, c.password);
      }
    });
  }, [status, auth]);

  if (status === "connecting") return <ConnectingScreen />;
  if (status === "error") return <ConnectionErrorScreen onRetry={reconnect} />;
  if (!auth.loggedIn)
    return (
      <LoginScreen
        loading={auth.loading}
        error={auth.error}
        needs2fa={auth.needs2fa}
        provisionalExpired={auth.provisionalExpired}
        offlineAvailable={auth.offlineAvailable}
        savedCreds={auth.savedCreds}
        onLogin={auth.login}
        onLoginOffline={auth.loginOffline}
        onResend={auth.resend}
        onTestConnection={auth.testConnection}
      />
    );
  if (auth.mustChangePassword)
    return <ChangePasswordScreen username={auth.username} onSubmit={auth.changePassword} onLogout={auth.logout} />;
  return (
    <Suspense fallback={null}>
      <MainFrame
        call={call}
        username={auth.username}
        offline={auth.offline}
        credentialsChanged={auth.credentialsChanged}
        onLogout={auth.logout}
        isAdmin={auth.isAdmin}
        onReconnect={auth.reconnect}
      />
    </Suspense>
  );
}
