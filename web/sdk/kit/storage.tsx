// Signing in to the company file server for chips that keep their storage
// there, and the gate that asks for a session before showing a surface.
import { useState, useSyncExternalStore, type ReactNode } from "react";
import { pairedFileServerUrl } from "../../shell/cells";
import { currentUser, fileServerChangePassword, fileServerSignIn, hasDataServer, onDataServer, onLogin, onLogout } from "../../shell/server-client";
import { SurfaceSignInGate } from "./surface-gate";

export function StorageSignIn(props: { onDone?: () => void; url?: string }) {
  const paired = useSyncExternalStore(pairedFileServerUrl.subscribe, pairedFileServerUrl.get);
  const [url, setUrl] = useState(props.url ?? paired ?? "");
  const [password, setPassword] = useState("");
  const [next, setNext] = useState("");
  const [change, setChange] = useState<{ token: string; username: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    setBusy(true);
    setError(null);
    try {
      if (change) {
        await fileServerChangePassword(url, change.token, change.username, password, next);
        props.onDone?.();
        return;
      }
      const r = await fileServerSignIn(url, currentUser() ?? "", password);
      if (r.ok) props.onDone?.();
      else setChange({ token: r.token, username: r.username });
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form
      className="kit-storage-sign-in"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <label className="field">
        <span>File server</span>
        <input value={url} onChange={(e) => setUrl(e.target.value)} disabled={busy || !!change} />
      </label>
      <label className="field">
        <span>{change ? "Current password" : "Password"}</span>
        <input type="password" value={password} onChange={(e) => setPassword(e.target.value)} disabled={busy} />
      </label>
      {change ? (
        <label className="field">
          <span>New password</span>
          <input type="password" value={next} onChange={(e) => setNext(e.target.value)} disabled={busy} />
        </label>
      ) : null}
      {error ? <div className="signin__banner" role="alert">{error}</div> : null}
      <button type="submit" className="btn btn--primary" disabled={busy || !url.trim() || !password || (!!change && !next)}>
        {busy ? "Connecting…" : change ? "Change password" : "Connect"}
      </button>
    </form>
  );
}

export function AuthGate(props: { chip: string; children: ReactNode; onBack?: () => void }) {
  const ok = useSyncExternalStore((l) => {
    const offs = [onDataServer(l), onLogout(l), onLogin(l)];
    return () => offs.forEach((off) => off());
  }, hasDataServer);
  if (ok) return <>{props.children}</>;
  return <SurfaceSignInGate chip={props.chip} onBack={props.onBack} />;
}
