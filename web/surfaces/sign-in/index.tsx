// The sign-in screen: an e-mail code for the cloud (the normal road) or a
// user name and password for the studio's own team server.
import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { server } from "../../shell/cloud-adapters";
import { defaultServerUrl, productName } from "../../shell/config";
import { friendlyError } from "../../shell/friendly-error";
import { cloudWebConfig } from "../../shell/cloud-web";
import { hasEngine } from "../../shell/engine";
import { publicSettingsAt, ServerHttpError, serverHost, serverUrl, setServerUrl, vpnNotConnectedText } from "../../shell/server-client";
import { vpnState } from "../../shell/cells";
import { cloudSession } from "../../shell/session";
import { moveRecord, writeMoveRecord } from "../../shell/startup";
import "./sign-in.css";

export interface SignInProps {
  chip?: string;
  onSuccess?: () => void;
  onClose?: () => void;
  hideCancel?: boolean;
  kicker?: string;
  title?: string;
}

export const emailShape = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const digitsOf = (s: string) => s.replace(/\D/g, "");

function useCountdown(): [number, (s: number) => void] {
  const [left, setLeft] = useState(0);
  useEffect(() => {
    if (left <= 0) return;
    const t = setTimeout(() => setLeft((n) => n - 1), 1000);
    return () => clearTimeout(t);
  }, [left]);
  return [left, setLeft];
}

// The server a sign-in goes to, named on the screen: a link may have
// chosen it, and the person should know whom they give their password or
// code to.
function SignInHost({ url }: { url: string | undefined }) {
  const host = url ? serverHost(url) : "";
  return host ? <p className="signin__hint signin__host">Signing in to {host}</p> : null;
}

function CloudPane({ onSuccess, onStudio, onCancel }: { onSuccess?: () => void; onStudio: () => void; onCancel?: () => void }) {
  const move = moveRecord();
  const [step, setStep] = useState<"email" | "code">("email");
  const [email, setEmail] = useState(move?.email ?? "");
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [banner, setBanner] = useState<string | null>(null);
  const [wait, setWait] = useCountdown();
  const codeRef = useRef<HTMLInputElement>(null);
  const trimmed = email.trim();

  async function send(e?: FormEvent) {
    e?.preventDefault();
    if (busy || !emailShape.test(trimmed)) return;
    setBusy(true);
    setBanner(null);
    try {
      await cloudSession.sendCode(trimmed);
      setStep("code");
      setWait(60);
    } catch (err) {
      setBanner(friendlyError(err, "send"));
    } finally {
      setBusy(false);
    }
  }

  async function verify(e?: FormEvent) {
    e?.preventDefault();
    const digits = digitsOf(code);
    if (busy || digits.length < 6 || digits.length > 10) return;
    setBusy(true);
    setBanner(null);
    try {
      const info = await cloudSession.verifyCode(trimmed, digits);
      if (info?.signedIn) {
        const m = moveRecord();
        if (m?.email) writeMoveRecord({ ...m, email: null });
        onSuccess?.();
      }
    } catch (err) {
      setBanner(friendlyError(err, "verify"));
      setTimeout(() => codeRef.current?.select(), 0);
    } finally {
      setBusy(false);
    }
  }

  const lead = move?.email
    ? "Your company has moved online, so you now sign in here instead of to the studio server. Check your work email below and we'll email you a sign-in code."
    : "We'll email you a sign-in code. Use the work email you signed up with.";
  const digits = digitsOf(code);
  return (
    <div className="signin__pane">
      {banner && (
        <div className="signin__banner" role="alert">
          {banner}
        </div>
      )}
      {!hasEngine() && <SignInHost url={cloudWebConfig()?.url} />}
      {step === "email" ? (
        <form onSubmit={send}>
          <p className="signin__lead">{lead}</p>
          <label className="field">
            <span>Work email</span>
            <input type="email" autoComplete="email" value={email} onChange={(e) => setEmail(e.target.value)} autoFocus />
          </label>
          <button type="submit" className="btn btn--primary" disabled={busy || !emailShape.test(trimmed)} data-usage="signin.sendCode">
            {busy ? "Sending code…" : "Email me a code"}
          </button>
        </form>
      ) : (
        <form onSubmit={verify}>
          <p className="signin__lead">We sent a code to {trimmed}. It expires in an hour.</p>
          <label className="field">
            <span>Code</span>
            <input
              ref={codeRef}
              inputMode="numeric"
              autoComplete="one-time-code"
              maxLength={14}
              placeholder="12345678"
              value={code}
              onChange={(e) => setCode(e.target.value)}
              autoFocus
            />
          </label>
          <button type="submit" className="btn btn--primary" disabled={busy || digits.length < 6 || digits.length > 10} data-usage="signin.verify">
            {busy ? "Checking…" : "Sign in"}
          </button>
          <div className="signin__links">
            <button type="button" className="btn btn--link" disabled={wait > 0 || busy} onClick={() => void send()}>
              {wait > 0 ? `Send a new code in 0:${String(wait).padStart(2, "0")}` : "Send a new code"}
            </button>
            <button
              type="button"
              className="btn btn--link"
              onClick={() => {
                setStep("email");
                setCode("");
                setBanner(null);
              }}
            >
              Use a different email
            </button>
          </div>
        </form>
      )}
      <button type="button" className="btn btn--link" onClick={onStudio} data-usage="signin.studio">
        Sign in to a company server instead
      </button>
      {/* Opened over a page, the screen can be left without signing in. */}
      {onCancel && (
        <button type="button" className="btn" onClick={onCancel}>
          Cancel
        </button>
      )}
    </div>
  );
}

// Wrong passwords: three, then a five-minute hold. Kept per page only; the
// server makes its own decisions.
const holdSeconds = 300;
let wrongAttempts = 0;
let holdUntil = 0;

function StudioPane(props: SignInProps & { onCloud: () => void; onBusy: (busy: boolean) => void }) {
  const [name, setName] = useState("");
  const [password, setPassword] = useState("");
  const [show, setShow] = useState(false);
  const [keep, setKeep] = useState(true);
  const [options, setOptions] = useState(false);
  const [address, setAddress] = useState(() => serverUrl());
  const [firstRun, setFirstRun] = useState(false);
  const [displayName, setDisplayName] = useState("");
  const [busy, setBusy] = useState(false);
  const { onBusy } = props;
  useEffect(() => {
    onBusy(busy);
  }, [busy, onBusy]);
  const [banner, setBanner] = useState<{ text: string; retry?: boolean } | null>(null);
  const [domain, setDomain] = useState<string | null>(null);
  const [now, setNow] = useState(Date.now());

  // The public settings of the server that the sign-in will reach: the
  // address typed under "Server options", else the stored one.
  const target = address.trim() || serverUrl();
  useEffect(() => {
    let live = true;
    const t = setTimeout(() => {
      publicSettingsAt(target)
        .then((s: unknown) => {
          const d = (s as { approvedEmailDomain?: unknown } | null)?.approvedEmailDomain;
          if (live) setDomain(typeof d === "string" && d ? d.replace(/^@/, "") : null);
        })
        .catch(() => live && setDomain(null));
    }, 300);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [target]);
  const onHold = holdUntil > now;
  useEffect(() => {
    if (!onHold) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [onHold]);

  const trimmed = name.trim();
  const domainBad = !!domain && trimmed.includes("@") && !trimmed.toLowerCase().endsWith(`@${domain.toLowerCase()}`);
  const ready = !busy && !onHold && !domainBad && trimmed.length >= 2 && password.length >= 6;

  async function submit(e?: FormEvent) {
    e?.preventDefault();
    if (!ready) return;
    setBusy(true);
    setBanner(null);
    try {
      if (address.trim()) setServerUrl(address);
      if (firstRun) await server.register(trimmed, password, displayName.trim() || (null as unknown as string));
      await server.login(trimmed, password, keep);
      wrongAttempts = 0;
      props.onSuccess?.();
      props.onClose?.();
    } catch (err) {
      if (!(err instanceof ServerHttpError)) {
        // With the company VPN on, the request never left for want of the
        // VPN, and its text says what to do about it.
        const v = vpnState.get();
        const said = err instanceof Error ? err.message : "";
        const vpn = v.vpnOn && (said === vpnNotConnectedText || said === v.blockedReason) ? said : null;
        setBanner({ text: vpn ?? "Company server unreachable.", retry: !vpn || said !== v.blockedReason });
      } else if (/invalid credentials/i.test(err.message) || err.status === 401) {
        wrongAttempts += 1;
        const left = 3 - wrongAttempts;
        if (left <= 0) {
          wrongAttempts = 0;
          holdUntil = Date.now() + holdSeconds * 1000;
          setNow(Date.now());
          setBanner(null);
        } else {
          setBanner({
            text: `That email and password don't match. ${left} ${left === 1 ? "attempt" : "attempts"} left before a 5-minute hold.`,
          });
        }
      } else {
        setBanner({ text: err.message });
      }
    } finally {
      setBusy(false);
    }
  }

  const holdLeft = Math.max(0, Math.ceil((holdUntil - now) / 1000));
  return (
    <form className="signin__pane" onSubmit={submit}>
      {onHold && (
        <div className="signin__banner" role="alert">
          Too many attempts. Try again in {Math.floor(holdLeft / 60)}:{String(holdLeft % 60).padStart(2, "0")}.
        </div>
      )}
      {banner && !onHold && (
        <div className="signin__banner" role="alert">
          {banner.text}
          {banner.retry && (
            <button type="button" className="btn btn--link" onClick={() => void submit()}>
              Retry
            </button>
          )}
        </div>
      )}
      <SignInHost url={target} />
      <label className="field">
        <span>Work email</span>
        <input
          autoComplete="username"
          placeholder={`you@${domain ?? "example.com"}`}
          value={name}
          aria-invalid={domainBad || undefined}
          onChange={(e) => setName(e.target.value)}
          autoFocus
        />
      </label>
      {domainBad && <div className="field__error">Only @{domain} accounts are approved.</div>}
      <label className="field">
        <span>Password</span>
        <span className="field__row">
          <input
            type={show ? "text" : "password"}
            autoComplete="current-password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
            aria-describedby={password.length > 0 && password.length < 6 ? "signin-password-short" : undefined}
          />
          <button type="button" className="btn btn--link" onClick={() => setShow(!show)}>
            {show ? "Hide password" : "Show password"}
          </button>
        </span>
      </label>
      {/* Why "Sign in" stays off while the password is too short. */}
      {password.length > 0 && password.length < 6 && (
        <div id="signin-password-short" className="signin__hint">
          Use at least 6 characters.
        </div>
      )}
      <label className="check">
        <input type="checkbox" checked={keep} onChange={(e) => setKeep(e.target.checked)} /> Keep me signed in
      </label>
      <span className="signin__hint" title="Password resets are handled by your team admin.">
        Forgot? Ask your admin
      </span>
      <button type="button" className="btn btn--link" onClick={() => setOptions(!options)}>
        Server options
      </button>
      {options && (
        <div className="signin__options">
          <label className="field">
            <span>Server</span>
            <input placeholder={defaultServerUrl} value={address} onChange={(e) => setAddress(e.target.value)} />
          </label>
          <label className="check">
            <input type="checkbox" checked={firstRun} onChange={(e) => setFirstRun(e.target.checked)} /> First run — create the
            first account (becomes the team admin)
          </label>
          {firstRun && (
            <label className="field">
              <span>Display name</span>
              <input placeholder="Your name" value={displayName} onChange={(e) => setDisplayName(e.target.value)} />
            </label>
          )}
        </div>
      )}
      <button type="submit" className="btn btn--primary" disabled={!ready} data-usage="signin.studioSubmit">
        {busy ? "Signing in…" : firstRun ? "Create account & sign in" : "Sign in"}
      </button>
      {busy && <div className="signin__busy">Checking with the company server</div>}
      {props.chip ? (
        <p className="signin__lead">You'll return to {props.chip} after signing in.</p>
      ) : (
        <button type="button" className="btn btn--link" onClick={props.onCloud}>
          Sign in with your work email
        </button>
      )}
      {!props.hideCancel && (
        <button type="button" className="btn" onClick={props.onClose}>
          Cancel
        </button>
      )}
    </form>
  );
}

export function SignInScreen(props: SignInProps) {
  const [pane, setPane] = useState<"cloud" | "studio">(props.chip ? "studio" : "cloud");
  // A sign-in under way is not cut short by Escape.
  const studioBusy = useRef(false);
  const onBusy = useCallback((b: boolean) => {
    studioBusy.current = b;
  }, []);
  useEffect(() => {
    if (props.hideCancel) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !studioBusy.current) props.onClose?.();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [props.hideCancel, props.onClose]);
  const kicker = pane === "cloud" ? "WELCOME" : (props.kicker ?? "WELCOME BACK");
  const title = pane === "cloud" ? "Sign in" : (props.title ?? "Sign in");
  return (
    <div className="signin">
      <aside className="signin__brand">
        <div className="signin__mark">{productName.toUpperCase()}</div>
        <h2>
          Your work,
          <br />
          wherever you are.
        </h2>
        <p>People, payroll, projects and files in one place. Your account keeps your own records private to you.</p>
      </aside>
      <main className="signin__main">
        <div className="signin__kicker">{kicker}</div>
        <h1>{title}</h1>
        {pane === "cloud" ? (
          <CloudPane
            onSuccess={props.onSuccess}
            onStudio={() => setPane("studio")}
            onCancel={props.hideCancel || !props.onClose ? undefined : props.onClose}
          />
        ) : (
          <StudioPane {...props} onCloud={() => setPane("cloud")} onBusy={onBusy} />
        )}
      </main>
    </div>
  );
}
