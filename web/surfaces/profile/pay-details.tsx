// The person's bank, NIS and BIR numbers for pay (cloud companies): the
// request HR is checking, and a form that sends new ones behind the
// second factor.
import { useEffect, useState } from "react";
import { orgRpc } from "../../shell/cloud";
import { readEnvelope } from "../../shell/cloud-adapters";
import { errorKind, stepUpFailure, withStepUp } from "../../shell/step-up";
import { emptyPay, payBody, payCheck, payLine, type PayFields, type PayRequest } from "./record";

async function payCall(args: Record<string, unknown>): Promise<unknown> {
  const a = await orgRpc("pay_details_call", args);
  const env = a as { status?: unknown; body?: unknown } | null;
  return env && typeof env === "object" && typeof env.status === "number" && "body" in env ? readEnvelope(env) : a;
}
const requestOf = (v: unknown): PayRequest | null => {
  const r = (v as { request?: unknown } | null)?.request;
  return r && typeof r === "object" ? (r as PayRequest) : null;
};

const fields: { key: keyof PayFields; label: string; max: number; placeholder?: string }[] = [
  { key: "bankName", label: "Bank", max: 120, placeholder: "e.g. Republic Bank" },
  { key: "branch", label: "Branch (optional)", max: 60 },
  { key: "accountNumber", label: "Account number", max: 40 },
  { key: "nisNumber", label: "NIS number (optional)", max: 40 },
  { key: "birNumber", label: "BIR file number (optional)", max: 40 },
];

export function PayDetails() {
  const [request, setRequest] = useState<PayRequest | null>(null);
  const [open, setOpen] = useState(false);
  const [f, setF] = useState<PayFields>(emptyPay);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<{ ok: boolean; text: string } | null>(null);
  useEffect(() => {
    payCall({ p_op: "mine" }).then(
      (v) => setRequest(requestOf(v)),
      () => setRequest(null),
    );
  }, []);
  const check = payCheck(f);

  async function send() {
    setBusy(true);
    setMessage(null);
    try {
      const v = await withStepUp(() => payCall({ p_op: "send", p_body: payBody(f) }), { reason: "Send your new bank details" });
      setRequest(requestOf(v) ?? request);
      setF(emptyPay());
      setOpen(false);
      setMessage({ ok: true, text: "Sent to HR. You will hear when it is approved." });
    } catch (e) {
      setMessage({ ok: false, text: errorKind(e) === "mfa_required" ? "Confirm with your two-step code to send this." : stepUpFailure(e) });
    } finally {
      setBusy(false);
    }
  }

  return (
    <section className="profile-card" aria-label="My pay details">
      <h3>My pay details</h3>
      {request ? (
        <p>
          {payLine(request)}
          {request.status === "declined" && request.decisionNote ? ` ${request.decisionNote}` : ""}
        </p>
      ) : (
        <p className="profile-muted">Your bank account, NIS and BIR numbers for pay. Change them here; HR checks the change first.</p>
      )}
      {open ? (
        <form
          autoComplete="off"
          onSubmit={(e) => {
            e.preventDefault();
            if (check.ready && !busy) void send();
          }}
        >
          {fields.map((x) => (
            <label key={x.key} className="field">
              <span>{x.label}</span>
              <input
                autoComplete="off"
                maxLength={x.max}
                placeholder={x.placeholder}
                value={f[x.key]}
                onChange={(e) => setF({ ...f, [x.key]: e.target.value })}
              />
            </label>
          ))}
          {check.pairHint && <p className="profile-error">Fill in the bank and the account number together.</p>}
          <p className="profile-muted">Only HR and payroll see these numbers. After you send them you will see the last 4 digits only.</p>
          <div className="dialog__actions">
            <button type="button" className="btn" onClick={() => setOpen(false)}>
              Cancel
            </button>
            <button type="submit" className="btn btn--primary" disabled={!check.ready || busy}>
              {busy ? "Sending…" : "Send to HR"}
            </button>
          </div>
        </form>
      ) : (
        <button type="button" className="btn" onClick={() => setOpen(true)}>
          {request ? "Change my pay details" : "Add my pay details"}
        </button>
      )}
      {message && <p className={message.ok ? "profile-ok" : "profile-error"}>{message.text}</p>}
    </section>
  );
}
