// The request form of "Get help" and the short dialog forms (contact,
// feedback, diagnostics) that other places open.
import { useEffect, useState } from "react";
import { chipRegistry } from "../../sdk/chip-registry";
import { useCell, useCloudSession } from "../../sdk/kit/use-store";
import { addFiles, screenshotName } from "./attachments";
import { RequestsList, RequestThread } from "./requests";
import { asRows, type TicketRow } from "./support";
import { base64Of, deskInfo, diagnosticsPayload, installId, orgCall, supportCall, supportCompany } from "./support";
import { sizeText, supportErrorText, targetFor, topics, urgencies, validWhatsApp, type DeskInfo } from "./texts";

function useDesk(): DeskInfo | null {
  const [desk, setDesk] = useState<DeskInfo | null>(null);
  useEffect(() => {
    let live = true;
    void deskInfo().then((d) => live && setDesk(d));
    return () => {
      live = false;
    };
  }, []);
  return desk;
}

function useChipNames(): { id: string; label: string }[] {
  const chips = useCell(chipRegistry);
  return chips.filter((c) => !c.entry).map((c) => ({ id: c.id, label: c.label }));
}

// Uploads each file to a created request; answers the names that failed.
async function attachAll(ticketId: string, files: File[], progress: (n: number) => void): Promise<string[]> {
  const failed: string[] = [];
  for (let i = 0; i < files.length; i++) {
    progress(i + 1);
    const f = files[i];
    try {
      const data = base64Of(new Uint8Array(await f.arrayBuffer()));
      await supportCall("support_attach", { p_id: ticketId, p_name: f.name, p_mime: f.type || "application/octet-stream", p_data: data });
    } catch {
      failed.push(f.name);
    }
  }
  return failed;
}

export function FileList(p: { files: File[]; onRemove(i: number): void }) {
  if (!p.files.length) return null;
  return (
    <ul className="help-files" aria-label="Files">
      {p.files.map((f, i) => (
        <li key={`${f.name}-${i}`}>
          {f.name} <span className="help-muted">{sizeText(f.size)}</span>{" "}
          <button type="button" className="btn btn--link" aria-label={`Remove ${f.name}`} onClick={() => p.onRemove(i)}>
            Remove
          </button>
        </li>
      ))}
    </ul>
  );
}

// A file picker and paste handling that keep to the attachment rules.
export function useFiles() {
  const [files, setFiles] = useState<File[]>([]);
  const [errors, setErrors] = useState<string[]>([]);
  const add = (incoming: File[]) => {
    setFiles((now) => {
      const r = addFiles(now, incoming);
      setErrors(r.errors);
      return r.files;
    });
  };
  const onPaste = (e: React.ClipboardEvent) => {
    const images = Array.from(e.clipboardData.items)
      .filter((i) => i.kind === "file" && i.type.startsWith("image/"))
      .map((i) => i.getAsFile())
      .filter((f): f is File => !!f);
    if (!images.length) return;
    e.preventDefault();
    const at = new Date();
    add(images.map((f, i) => new File([f], screenshotName(at, i + 1), { type: "image/png" })));
  };
  return {
    files,
    errors,
    add,
    onPaste,
    remove: (i: number) => setFiles((now) => now.filter((_, j) => j !== i)),
    clear: () => (setFiles([]), setErrors([])),
  };
}

export function RequestForm(p: { companyId?: string | null; onOpenRequest(id: string): void }) {
  const session = useCloudSession();
  const desk = useDesk();
  const chips = useChipNames();
  const [topic, setTopic] = useState("not_working");
  const [chip, setChip] = useState("");
  const [subject, setSubject] = useState("");
  const [body, setBody] = useState("");
  const [urgency, setUrgency] = useState("normal");
  const [method, setMethod] = useState<"email" | "whatsapp">("email");
  const [number, setNumber] = useState("");
  const [consent, setConsent] = useState(false);
  const [diagnostics, setDiagnostics] = useState(true);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<{ id: string; number: string; code: string | null; failed: string[] } | null>(null);
  const files = useFiles();
  const numberOk = method === "email" || validWhatsApp(number);
  const ready = !!subject.trim() && !!body.trim() && numberOk && (method === "email" || consent) && !busy;
  const target = targetFor(desk, urgency);
  const urgencyHint = urgencies.find((u) => u.id === urgency)?.hint;

  async function send() {
    setError(null);
    setBusy("Sending…");
    try {
      const answer = ((await orgCall(
        "support_create_ticket",
        {
          p_ticket: {
            subject: subject.trim(),
            body: body.trim(),
            chip: chip || null,
            priority: urgency,
            kind: topic === "feature" ? "feedback" : "support",
            install_id: installId(),
            diagnostics: diagnostics ? diagnosticsPayload(null) : null,
            topic,
            contact: { method, whatsapp: method === "whatsapp" ? number.trim() : null },
          },
        },
        p.companyId,
      )) ?? {}) as { id?: unknown; number?: unknown; diagnostics_code?: unknown };
      const id = String(answer.id ?? "");
      if (method === "whatsapp") await supportCall("support_whatsapp_consent", { p_id: id, p_consent: true }).catch(() => {});
      const failed = await attachAll(id, files.files, (n) => setBusy(`Uploading ${n} of ${files.files.length}…`));
      setDone({ id, number: String(answer.number ?? ""), code: typeof answer.diagnostics_code === "string" ? answer.diagnostics_code : null, failed });
    } catch (e) {
      setError(supportErrorText(e));
    } finally {
      setBusy(null);
    }
  }

  if (done) {
    const how =
      method === "email"
        ? "We'll reply here and by email."
        : desk?.whatsapp?.connected
          ? "We'll reply here, and on WhatsApp where we can."
          : "We'll reply here and by email until WhatsApp is connected.";
    return (
      <div className="help-done" role="status">
        <h3>Thanks, we've got it.</h3>
        <p>
          Your request number is #{done.number}. {how}
          {done.code ? ` Diagnostics ${done.code} are attached.` : ""}
        </p>
        {done.failed.length > 0 && <p>These files did not attach: {done.failed.join(", ")}. You can add them from the request.</p>}
        <div className="dialog__actions">
          <button
            type="button"
            className="btn"
            onClick={() => {
              setDone(null);
              setSubject("");
              setBody("");
              files.clear();
            }}
          >
            Start another
          </button>
          <button type="button" className="btn btn--primary" onClick={() => p.onOpenRequest(done.id)}>
            Open request #{done.number}
          </button>
        </div>
      </div>
    );
  }

  const email = session.email ?? "";
  return (
    <form
      className="help-form"
      aria-label="Start a request"
      onSubmit={(e) => {
        e.preventDefault();
        if (ready) void send();
      }}
    >
      <h3>Start a request</h3>
      <label className="field">
        <span>What is it about?</span>
        <select value={topic} onChange={(e) => setTopic(e.target.value)}>
          {topics.map((t) => (
            <option key={t.id} value={t.id}>
              {t.label}
            </option>
          ))}
        </select>
      </label>
      <label className="field">
        <span>Chip or area</span>
        <select value={chip} onChange={(e) => setChip(e.target.value)}>
          <option value="">General / not about one chip</option>
          {chips.map((c) => (
            <option key={c.id} value={c.id}>
              {c.label}
            </option>
          ))}
        </select>
      </label>
      <label className="field">
        <span>Subject</span>
        <input maxLength={300} placeholder="A few words, e.g. Invoice won't send" value={subject} onChange={(e) => setSubject(e.target.value)} />
      </label>
      <label className="field">
        <span>What happened?</span>
        <textarea
          maxLength={20000}
          placeholder="What you were doing, what you expected, and what you saw. You can paste a screenshot here."
          value={body}
          onChange={(e) => setBody(e.target.value)}
          onPaste={files.onPaste}
        />
      </label>
      <div className="field">
        <span>Screenshots or files (optional, up to 4 MB each)</span>
        <label className={`btn${files.files.length >= 10 ? " btn--disabled" : ""}`}>
          Add files
          <input
            type="file"
            multiple
            hidden
            disabled={files.files.length >= 10}
            onChange={(e) => {
              files.add(Array.from(e.target.files ?? []));
              e.target.value = "";
            }}
          />
        </label>
        <FileList files={files.files} onRemove={files.remove} />
        {files.errors.map((t) => (
          <p key={t} className="help-error">
            {t}
          </p>
        ))}
      </div>
      <fieldset className="field">
        <legend>How urgent?</legend>
        {urgencies.map((u) => (
          <label key={u.id} className="check">
            <input type="radio" name="urgency" checked={urgency === u.id} onChange={() => setUrgency(u.id)} /> {u.label}
          </label>
        ))}
        <p className="help-muted">
          {urgencyHint}
          {target ? ` We usually reply within ${target}.` : ""}
        </p>
      </fieldset>
      <fieldset className="field">
        <legend>How should we reach you?</legend>
        <label className="check">
          <input type="radio" name="contact" checked={method === "email"} onChange={() => setMethod("email")} /> Email ({email})
        </label>
        <label className="check">
          <input type="radio" name="contact" checked={method === "whatsapp"} onChange={() => setMethod("whatsapp")} /> WhatsApp
        </label>
        {method === "whatsapp" && (
          <>
            <label className="field">
              <span>WhatsApp number</span>
              <input placeholder="+1 868 555 0100" value={number} aria-invalid={!!number && !numberOk} onChange={(e) => setNumber(e.target.value)} />
            </label>
            {number && !numberOk && <p className="help-error">Use the full number, e.g. +1 868 555 0100.</p>}
            <label className="check">
              <input type="checkbox" checked={consent} onChange={(e) => setConsent(e.target.checked)} /> I agree to get replies about this
              request on WhatsApp. Reply STOP there to opt out.
            </label>
            {desk && !desk.whatsapp?.connected && (
              <p className="help-muted">WhatsApp replies aren't switched on yet: until they are, we'll answer by email and here.</p>
            )}
          </>
        )}
      </fieldset>
      <label className="check">
        <input type="checkbox" checked={diagnostics} onChange={(e) => setDiagnostics(e.target.checked)} /> Include diagnostics (versions and
        recent error details only, never your company's data)
      </label>
      {error && <p className="help-error">{error}</p>}
      {busy && busy !== "Sending…" && <p role="status">{busy}</p>}
      <button type="submit" className="btn btn--primary" disabled={!ready}>
        {busy === "Sending…" ? "Sending…" : "Send request"}
      </button>
    </form>
  );
}

export type DialogMode = "contact" | "feedback" | "diagnostics" | "requests";

// The dialog forms opened from elsewhere; without a cloud session they
// only say where to sign in.
export function SupportDialog(p: { mode: DialogMode; companyId?: string | null; onClose(): void; onMyRequests?: () => void }) {
  const session = useCloudSession();
  const chips = useChipNames();
  const feedback = p.mode === "feedback";
  const [subject, setSubject] = useState("");
  const [body, setBody] = useState("");
  const [chip, setChip] = useState("");
  const [urgency, setUrgency] = useState("normal");
  const [attach, setAttach] = useState(!feedback);
  const [note, setNote] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const [code, setCode] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  // Opened from a place without a Help surface of its own (the
  // company-unavailable screen), "My requests" shows them in the dialog.
  const [mode, setMode] = useState<DialogMode>(p.mode);
  const myRequests = p.onMyRequests ?? (() => setMode("requests"));
  const title = mode === "feedback" ? "Send feedback" : mode === "diagnostics" ? "Send diagnostics" : mode === "requests" ? "My requests" : "Contact support";
  const signedIn = session.status === "signedIn" && !!supportCompany(p.companyId);

  async function send() {
    setBusy(true);
    setError(null);
    try {
      if (p.mode === "diagnostics") {
        const a = ((await orgCall(
          "support_send_diagnostics",
          { p_install_id: installId(), p_payload: diagnosticsPayload(note.trim() || null), p_ticket: null },
          p.companyId,
        )) ?? {}) as { code?: unknown };
        setCode(String(a.code ?? ""));
        return;
      }
      const a = ((await orgCall(
        "support_create_ticket",
        {
          p_ticket: {
            subject: subject.trim(),
            body: body.trim(),
            chip: chip || null,
            priority: feedback ? "normal" : urgency,
            kind: feedback ? "feedback" : "support",
            install_id: installId(),
            diagnostics: attach ? diagnosticsPayload(null) : null,
            topic: feedback ? "feature" : "not_working",
            contact: { method: "email", whatsapp: null },
          },
        },
        p.companyId,
      )) ?? {}) as { number?: unknown; diagnostics_code?: unknown };
      let text = feedback ? "Thanks for the feedback." : "Thanks, we've got it.";
      text += ` Your request number is #${String(a.number ?? "")}.`;
      if (!feedback) text += " We'll reply here and by email.";
      if (typeof a.diagnostics_code === "string" && a.diagnostics_code) text += ` Diagnostics ${a.diagnostics_code} are attached.`;
      setDone(text);
    } catch (e) {
      setError(supportErrorText(e));
    } finally {
      setBusy(false);
    }
  }

  let content: React.ReactNode;
  if (signedIn && mode === "requests") {
    content = <DialogRequests companyId={p.companyId} onOpen={p.onMyRequests} onClose={p.onClose} />;
  } else if (!signedIn) {
    content = (
      <>
        <p>Sign in to reach support from here.</p>
        <div className="dialog__actions">
          <button type="button" className="btn" onClick={p.onClose}>
            Close
          </button>
        </div>
      </>
    );
  } else if (done) {
    content = (
      <>
        <p role="status">{done}</p>
        <div className="dialog__actions">
          <button type="button" className="btn" onClick={myRequests}>
            My requests
          </button>
          <button type="button" className="btn btn--primary" onClick={p.onClose}>
            Done
          </button>
        </div>
      </>
    );
  } else if (p.mode === "diagnostics") {
    content = code ? (
      <>
        <p>Sent. Quote this code to support:</p>
        <p className="help-code">{code}</p>
        <div className="dialog__actions">
          <button
            type="button"
            className="btn"
            onClick={() => void navigator.clipboard?.writeText(code).then(() => setCopied(true), () => {})}
          >
            {copied ? "Copied" : "Copy"}
          </button>
          <button type="button" className="btn btn--primary" onClick={p.onClose}>
            Done
          </button>
        </div>
      </>
    ) : (
      <>
        <p>
          This sends the app version, your chips and their versions, connection details and recent error messages, so support can see what went
          wrong. It never includes your company's data.
        </p>
        <label className="field">
          <span>Note (optional)</span>
          <textarea maxLength={500} value={note} onChange={(e) => setNote(e.target.value)} />
        </label>
        {error && <p className="help-error">{error}</p>}
        <div className="dialog__actions">
          <button type="button" className="btn" onClick={p.onClose}>
            Cancel
          </button>
          <button type="button" className="btn btn--primary" disabled={busy} onClick={() => void send()}>
            Send diagnostics
          </button>
        </div>
      </>
    );
  } else {
    content = (
      <>
        <label className="field">
          <span>{feedback ? "What's it about?" : "Subject"}</span>
          <input maxLength={300} value={subject} onChange={(e) => setSubject(e.target.value)} />
        </label>
        <label className="field">
          <span>{feedback ? "Your feedback" : "What happened?"}</span>
          <textarea
            maxLength={20000}
            placeholder={feedback ? "What would make this better?" : undefined}
            value={body}
            onChange={(e) => setBody(e.target.value)}
          />
        </label>
        <label className="field">
          <span>Chip</span>
          <select value={chip} onChange={(e) => setChip(e.target.value)}>
            <option value="">None</option>
            {chips.map((c) => (
              <option key={c.id} value={c.id}>
                {c.label}
              </option>
            ))}
          </select>
        </label>
        {!feedback && (
          <label className="field">
            <span>How urgent?</span>
            <select value={urgency} onChange={(e) => setUrgency(e.target.value)}>
              <option value="low">Low: a question, no rush</option>
              <option value="normal">Normal</option>
              <option value="high">High: work is blocked</option>
            </select>
          </label>
        )}
        <label className="check">
          <input type="checkbox" checked={attach} onChange={(e) => setAttach(e.target.checked)} /> Attach diagnostics (versions and error details only,
          never your company's data)
        </label>
        {error && <p className="help-error">{error}</p>}
        <div className="dialog__actions">
          <button type="button" className="btn" onClick={p.onClose}>
            Cancel
          </button>
          <button type="button" className="btn btn--primary" disabled={busy || !subject.trim() || !body.trim()} onClick={() => void send()}>
            {feedback ? "Send feedback" : "Send to support"}
          </button>
        </div>
      </>
    );
  }
  return (
    <div className="overlay overlay--top" role="presentation">
      <div className="dialog" role="dialog" aria-modal="true" aria-label={title}>
        <h2>{title}</h2>
        {content}
      </div>
    </div>
  );
}

function DialogRequests(p: { companyId?: string | null; onOpen?: () => void; onClose(): void }) {
  const [rows, setRows] = useState<TicketRow[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const read = () =>
    orgCall("my_support_tickets", {}, p.companyId).then(
      (v) => (setRows(asRows(v ?? []).filter((r) => r.mine)), setError(null)),
      (e) => setError(supportErrorText(e)),
    );
  useEffect(() => {
    void read();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const list = open ? (
    <RequestThread id={open} backLabel="My requests" onBack={() => setOpen(null)} onChanged={() => void read()} />
  ) : (
    <RequestsList company={false} rows={rows} error={error} hint="" onRefresh={() => void read()} onOpen={(id) => (p.onOpen ? p.onOpen() : setOpen(id))} />
  );
  return (
    <>
      {list}
      <div className="dialog__actions">
        <button type="button" className="btn" onClick={p.onClose}>
          Close
        </button>
      </div>
    </>
  );
}
