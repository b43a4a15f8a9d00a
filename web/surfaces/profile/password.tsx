// Changing the team-server password. A new password under 4 characters is
// refused here and never sent.
import { friendlyError } from "../../shell/friendly-error";
import { useState } from "react";
import { server } from "../../shell/cloud-adapters";
import { passwordProblem } from "./record";

export function PasswordCard() {
  const [open, setOpen] = useState(false);
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<{ ok: boolean; text: string } | null>(null);
  async function save() {
    const problem = passwordProblem(next);
    if (problem) {
      setMessage({ ok: false, text: problem });
      return;
    }
    setBusy(true);
    setMessage(null);
    try {
      await server.changePassword(current, next);
      setMessage({ ok: true, text: "Password changed." });
      setOpen(false);
      setCurrent("");
      setNext("");
    } catch (e) {
      setMessage({ ok: false, text: e instanceof Error && e.message ? friendlyError(e) : "Couldn't change password." });
    } finally {
      setBusy(false);
    }
  }
  return (
    <section className="profile-card" aria-label="Password">
      <h3>Password</h3>
      {open ? (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <label className="field">
            <span>Current password</span>
            <input type="password" autoComplete="current-password" value={current} onChange={(e) => setCurrent(e.target.value)} />
          </label>
          <label className="field">
            <span>New password</span>
            <input type="password" autoComplete="new-password" value={next} onChange={(e) => setNext(e.target.value)} />
          </label>
          <div className="dialog__actions">
            <button type="button" className="btn" onClick={() => (setOpen(false), setMessage(null))}>
              Cancel
            </button>
            <button type="submit" className="btn btn--primary" disabled={busy || !current || !next}>
              Save
            </button>
          </div>
        </form>
      ) : (
        <button type="button" className="btn" onClick={() => setOpen(true)}>
          Change password
        </button>
      )}
      {message && (
        <p className={message.ok ? "profile-ok" : "profile-error"} role={message.ok ? "status" : "alert"}>
          {message.text}
        </p>
      )}
    </section>
  );
}
