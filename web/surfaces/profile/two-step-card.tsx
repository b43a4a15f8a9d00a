// The profile's two-step sign-in card: turning it on with an authenticator
// app (QR code or key), recovery codes, turning it off.
import { useCallback, useEffect, useState } from "react";
import { formatDate } from "../../sdk/kit/dates";
import { server } from "../../shell/cloud-adapters";
import { refreshIdentity } from "../../shell/cloud-adapters";
import { qrSvg } from "../../sdk/kit/qr";
import { isCloudMode, ServerHttpError } from "../../shell/server-client";
import { openStepUp } from "../../shell/step-up";
import { deliverBlob } from "../../shell/transfers";

interface Status {
  enrolled?: boolean;
  // Times come as milliseconds (or, from older servers, as ISO text).
  enrolledAt?: number | string | null;
  required?: boolean;
  graceEndsAt?: number | string | null;
  recoveryCodesLeft?: number | null;
}

const day = (t: number | string) => formatDate(t);
const later = (t: number | string | null | undefined) => t !== null && t !== undefined && new Date(t).getTime() > Date.now();
export const groupSecret = (secret: string) => secret.replace(/\s+/g, "").replace(/(.{4})(?=.)/g, "$1 ");
export const recoveryFile = (codes: string[]) => `Recovery codes — each works once.\n\n${codes.join("\n")}\n`;

function RecoveryCodes({ codes, onDone }: { codes: string[]; onDone(): void }) {
  return (
    <div className="two-step__codes">
      <p>Save these recovery codes now. Each one signs you in once if you lose your phone. They won't be shown again.</p>
      <ul>
        {codes.map((c) => (
          <li key={c}>
            <code>{c}</code>
          </li>
        ))}
      </ul>
      <div className="dialog__actions">
        <button type="button" className="btn" onClick={() => void navigator.clipboard?.writeText(codes.join("\n")).catch(() => {})}>
          Copy
        </button>
        <button
          type="button"
          className="btn"
          onClick={() => deliverBlob(new Blob([recoveryFile(codes)], { type: "text/plain" }), { mode: "save" }, "tovel-recovery-codes.txt")}
        >
          Download
        </button>
        <button type="button" className="btn btn--primary" onClick={onDone}>
          I've saved them
        </button>
      </div>
    </div>
  );
}

export function TwoStepCard() {
  const [status, setStatus] = useState<Status | null>(null);
  const [hidden, setHidden] = useState(false);
  const [enrol, setEnrol] = useState<{ otpauthUri: string; secret: string } | null>(null);
  const [code, setCode] = useState("");
  const [codes, setCodes] = useState<string[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const cloud = isCloudMode();

  const load = useCallback(async () => {
    try {
      setStatus((await server.mfa.status()) as Status);
    } catch (e) {
      if (e instanceof ServerHttpError && e.status === 404) setHidden(true);
      else setError(e instanceof Error ? e.message : String(e));
    }
  }, []);
  useEffect(() => void load(), [load]);
  if (hidden) return null;
  // A status that could not be read is said so, not left out.
  if (!status) {
    return error ? (
      <section className="two-step" id="profile-security" aria-label="Two-step sign-in">
        <h3>Two-step sign-in</h3>
        <div className="signin__banner" role="alert">
          {error}
        </div>
      </section>
    ) : null;
  }

  const banner =
    status.required && !status.enrolled
      ? status.graceEndsAt != null && later(status.graceEndsAt)
        ? `Your roles need two-step sign-in. Set it up by ${day(status.graceEndsAt)} — after that, approvals and payments wait until it's on.`
        : "Your roles need two-step sign-in. Approvals and payments are paused until you set it up."
      : null;

  async function start() {
    setError(null);
    try {
      const r = (await server.mfa.enroll()) as { otpauthUri: string; secret: string };
      setEnrol(r);
      setCode("");
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    }
  }
  async function turnOn() {
    setError(null);
    try {
      const r = (await server.mfa.confirm(code.replace(/\s/g, ""))) as { recoveryCodes?: string[] };
      setEnrol(null);
      await load();
      await refreshIdentity().catch(() => {});
      if (r?.recoveryCodes?.length) setCodes(r.recoveryCodes);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    }
  }
  async function newCodes() {
    let fresh: string[] = [];
    const ok = await openStepUp({
      title: "New recovery codes",
      reason: "Your old recovery codes will stop working.",
      confirmLabel: "Make new codes",
      submit: async (p) => {
        const r = (await server.mfa.regenerateRecoveryCodes(p.code ?? p.recoveryCode ?? "")) as { recoveryCodes?: string[] };
        fresh = r?.recoveryCodes ?? [];
      },
    });
    if (ok) {
      setCodes(fresh);
      await load();
    }
  }
  async function turnOff() {
    const ok = await openStepUp({
      title: "Turn off two-step sign-in",
      confirmLabel: "Turn off",
      submit: async (p) => {
        try {
          await server.mfa.disable(p.code ?? p.recoveryCode ?? "");
        } catch (e) {
          if (e instanceof ServerHttpError && (e.status === 404 || e.status === 405)) {
            throw new Error("This server can't turn it off yet — ask an admin to reset your two-step sign-in.");
          }
          throw e;
        }
      },
    });
    if (ok) {
      await load();
      await refreshIdentity().catch(() => {});
    }
  }

  const digits = code.replace(/\s/g, "");
  return (
    <section className="two-step" id="profile-security" aria-label="Two-step sign-in">
      <h3>Two-step sign-in</h3>
      {banner && <div className="signin__banner">{banner}</div>}
      {error && (
        <div className="signin__banner" role="alert">
          {error}
        </div>
      )}
      {codes ? (
        <RecoveryCodes codes={codes} onDone={() => setCodes(null)} />
      ) : enrol ? (
        <div>
          <p>
            Scan this with an authenticator app (Google Authenticator, 1Password, Microsoft Authenticator…), then enter the
            6-digit code it shows.
          </p>
          <div role="img" aria-label="Two-step sign-in QR code" dangerouslySetInnerHTML={{ __html: qrSvg(enrol.otpauthUri) }} />
          <p>
            Can't scan? Enter this key by hand: <code>{groupSecret(enrol.secret)}</code>
          </p>
          <label className="field">
            <span>Code</span>
            <input inputMode="numeric" maxLength={7} value={code} onChange={(e) => setCode(e.target.value)} />
          </label>
          <div className="dialog__actions">
            <button type="button" className="btn" onClick={() => setEnrol(null)}>
              Cancel
            </button>
            <button type="button" className="btn btn--primary" disabled={!/^\d{6}$/.test(digits)} onClick={() => void turnOn()}>
              Turn on
            </button>
          </div>
        </div>
      ) : status.enrolled ? (
        <div>
          <p>
            {"On"}
            {status.enrolledAt ? ` since ${day(status.enrolledAt)}` : ""}
            {!cloud && typeof status.recoveryCodesLeft === "number"
              ? ` · ${status.recoveryCodesLeft} ${status.recoveryCodesLeft === 1 ? "recovery code" : "recovery codes"} left`
              : ""}
          </p>
          {status.required && (
            <p>
              Your roles need two-step sign-in, so it stays on.{" "}
              {cloud ? "Lost your phone? Contact support to reset it." : "Lost your phone? Ask an admin to reset it."}
            </p>
          )}
          <div className="dialog__actions">
            {!cloud && (
              <button type="button" className="btn" onClick={() => void newCodes()}>
                New recovery codes
              </button>
            )}
            {!status.required && (
              <button type="button" className="btn" onClick={() => void turnOff()}>
                Turn off
              </button>
            )}
          </div>
        </div>
      ) : (
        <div>
          <p>Adds a 6-digit code from your phone when you approve payslips or move money.</p>
          <button type="button" className="btn btn--primary" onClick={() => void start()}>
            Set up two-step sign-in
          </button>
        </div>
      )}
    </section>
  );
}
